// The server's life apart from its requests: required parameters, keys, grammars, the stop
// deadline, shutdown and the plain HTTP listener.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commun/environnement.hpp"
#include "reseau/envoi_http.hpp"
#include "reseau/service_http.hpp"
#include "outils/outils_test.hpp"
#include "test_serveur_outils.hpp"

namespace olvex {
namespace {

using namespace test_serveur;

class ServeurGeneriqueTest : public ::testing::Test {
protected:
    // iConfig is taken by value, so a test can pass its own configuration and go on changing it.
    // Servers built here share the database of mEnv, so keys stored by one can be found by the
    // next.
    std::unique_ptr<ServeurGenerique> construire(bool iGeneration = true, Json iConfig = EnvironnementServeur::configuration(),
                                                 std::string_view iVersionMin = kIdVersionZeroCh) {
        return std::make_unique<ServeurGenerique>(std::string(kNomServeur), Role::cibleStockage, iGeneration,
                                                  mEnv.racine, iVersionMin, Configuration(std::move(iConfig)),
                                                  *mEnv.base);
    }

    // Servers hold on to this environment's database, so it must outlive them; they are locals of
    // the test bodies and are gone before the fixture is destroyed.
    EnvironnementServeur mEnv;
};

TEST_F(ServeurGeneriqueTest, ParametreObligatoireManquant) {
    // Going over membresPConf() includes new parameters automatically. Each pass starts from a
    // complete configuration, so exactly one parameter is missing and the error must name it.
    for (PConf p : membresPConf()) {
        SCOPED_TRACE(std::string(nom(p)));
        auto config = EnvironnementServeur::configuration();
        config.erase(std::string(nom(p)));
        const auto erreur = test::capturer<ErreurConfiguration>([&] { construire(true, config); });
        EXPECT_TRUE(erreur.correspondAuCode(CodeErreur::parametreManquant));
        EXPECT_EQ(erreur.accPrivees().at("parametre_manquant"), nom(p));
    }
    auto config = EnvironnementServeur::configuration();
    // Being present is not enough: a thread count of 0 is refused too.
    config["nbMaxThreads"] = 0;
    EXPECT_THROW(construire(true, config), ErreurConfiguration);
}

TEST_F(ServeurGeneriqueTest, ClesDuServeur) {
    // Reads the same database as the servers, to see from outside what they stored.
    RegistreSignatures registre(*mEnv.base);
    // Nothing has been stored for this server yet, and generation is forbidden, so construction
    // has to fail instead of making a pair.
    const auto erreur = test::capturer<ErreurConfiguration>([&] { construire(false); });
    EXPECT_EQ(erreur.accTitre(), "Couple de clé incomplet et génération interdite");
    EXPECT_EQ(erreur.accPrivees().at("performateur"), kNomServeur);
    EXPECT_EQ(erreur.accPrivees().at("cle_privee_manquante"), true);

    // Allowed, a pair is made and kept; the next server finds it, even when generation is forbidden.
    auto premier = construire(true);
    EXPECT_EQ(registre.accClePrivee(kNomServeur, Role::cibleStockage), premier->accClePrvServeur());
    EXPECT_TRUE(premier->accClePrvServeur().starts_with(kPrefixeClePrivee));
    const auto cleExp = premier->accCleSignExp().clePubSerSimple();
    const auto prive = premier->accClePrvServeur();
    // The first server is destroyed before the second is built, so equal keys can come from the
    // database alone and not from a live object.
    premier.reset();
    const auto second = construire(false);
    EXPECT_EQ(second->accClePrvServeur(), prive);
    EXPECT_EQ(second->accCleSignExp().clePubSerSimple(), cleExp);

    // Half a pair is incomplete: the message names the missing half and carries no key.
    registre.supprimerCoupleSignature(kNomServeur, Role::cibleStockage, false, true);
    const auto moitie = test::capturer<ErreurConfiguration>([&] { construire(false); });
    EXPECT_EQ(moitie.accPrivees().at("cle_privee_manquante"), false);
    EXPECT_EQ(moitie.accPrivees().at("cle_publique_manquante"), true);
    // The message is searched for the PEM marker because the private key is present in this case
    // and could have been carried into the error.
    EXPECT_EQ(moitie.versJson(true).find("PRIVATE KEY"), std::string::npos);
}

TEST_F(ServeurGeneriqueTest, CleExpediteurGenereeUneFois) {
    // The first call creates the key and stores it in the database; the second must find that one
    // and not make another.
    const auto premiere = genererCleExp(*mEnv.base).clePubSerSimple();
    EXPECT_EQ(genererCleExp(*mEnv.base).clePubSerSimple(), premiere);
}

class ServiceGrammaire : public InterfaceServiceHTTP {
public:
    // The request grammar is given as a plain name and will be found in the shared folder. The
    // response grammar is given as a pair and will be found in the server's own folder.
    explicit ServiceGrammaire(ServeurGenerique& ioServeur)
        : InterfaceServiceHTTP("/test/grammaire", "POST", true, ioServeur, "test_req_commune.json",
                               {Role::cibleStockage}, PaireGrammaire{std::nullopt, "test_rep_generique.json"}) {}
};

TEST_F(ServeurGeneriqueTest, GrammairesDesServices) {
    // A program root of the test's own, for the shared grammars.
    const auto racinePrecedente = cheminVersRacine();
    const auto racine = mEnv.dossier / "programme";
    std::filesystem::create_directories(racine / kDossierGrammairesCommunes);
    test::ecrireFichier(racine / kDossierGrammairesCommunes / "test_req_commune.json", R"({"type": "object"})");
    // The program root is global to the process, so changing it would affect later tests if it
    // were not put back.
    definirRacine(racine);
    // Restores the root from a destructor, so it happens even when an ASSERT leaves the test
    // early.
    struct Restauration {
        std::filesystem::path racine;
        ~Restauration() { definirRacine(racine); }
    } restauration{racinePrecedente};

    mEnv.ecrireGrammaire("test_rep_generique.json", R"({"type": "object"})");
    auto serveur = construire();
    serveur->_initialiserServeurHttp({ServeurGenerique::fabrique<ServiceGrammaire>()});
    // The names come from the registered services, so these must be initialised first. ASSERT is
    // used on the size because the next lines index the vector.
    const auto noms = serveur->genNomsGrammaires();
    ASSERT_EQ(noms.size(), 2u);
    EXPECT_EQ(std::get<std::string>(noms[0]), "test_req_commune.json");
    // A response grammar travels as a pair whose first element is empty; the second element is the
    // name the registry uses.
    EXPECT_EQ(std::get<1>(noms[1]), (std::pair<std::string, std::string>("", "test_rep_generique.json")));
    // The registry does not exist until chargerGrammaires has run, and asking for it earlier is an
    // error.
    EXPECT_THROW(serveur->accRegistreGrammaire(), ErreurTraitement);
    serveur->chargerGrammaires();
    EXPECT_NO_THROW(serveur->accRegistreGrammaire().verifier(Json::object(), "test_rep_generique.json"));

    // The same file name in the shared folder and in the server's own makes start-up fail.
    mEnv.ecrireGrammaire("test_req_commune.json", "{}");
    // Loading again builds from the files now on disk, where the name has a candidate in each
    // folder.
    EXPECT_THROW(serveur->chargerGrammaires(), Probleme);
}

TEST_F(ServeurGeneriqueTest, EcheanceDArret) {
    auto serveur = construire();
    // The nullopt that follows cancels this deadline, so the check then passes with no deadline at
    // all.
    serveur->definirStopTimeout(5.0);
    serveur->definirStopTimeout(std::nullopt);
    EXPECT_NO_THROW(serveur->assertTimeoutOk());

    // A negative delay puts the deadline in the past, which tests the overrun without sleeping.
    serveur->definirStopTimeout(-1.0);
    const auto depassee = test::capturer<ErreurTraitement>([&] { serveur->assertTimeoutOk(); });
    EXPECT_TRUE(depassee.correspondAuCode(CodeErreur::echeanceServeur));
    EXPECT_TRUE(depassee.accPrivees().contains("stop_timeout"));
    EXPECT_TRUE(depassee.accPrivees().contains("now"));

    // Nobody asks for the stop here, so the wait can end through the deadline alone, and it throws
    // the same code as the explicit check.
    serveur->definirStopTimeout(0.3);
    const auto attente = test::capturer<ErreurTraitement>([&] { serveur->attendreExtinction(); });
    EXPECT_TRUE(attente.correspondAuCode(CodeErreur::echeanceServeur));
}

TEST_F(ServeurGeneriqueTest, ExtinctionDemandee) {
    auto serveur = construire();
    EXPECT_FALSE(serveur->extinctionServeurDemandee());
    // The stop is asked for from another thread because attendreExtinction blocks this one. No
    // deadline is set, so the wait returns thanks to the signal handler.
    std::thread demande([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        serveur->termSignalHandler();
    });
    serveur->attendreExtinction();
    demande.join();
    EXPECT_TRUE(serveur->extinctionServeurDemandee());
    // The flag never goes back.
    serveur->attendreExtinction();
}

class ServiceSimple : public InterfaceServiceHTTP {
public:
    // With no version check and no grammar on either side, the server can be started without
    // calling chargerGrammaires.
    explicit ServiceSimple(ServeurGenerique& ioServeur)
        : InterfaceServiceHTTP("/test/simple", "POST", false, ioServeur, std::nullopt, {Role::cibleStockage}, {}) {}

protected:
    ResultatService _executer(const Json&, const std::string&, const std::string&, const Json&,
                              const Configuration&) override {
        return Json{{"ok", true}};
    }
};

TEST_F(ServeurGeneriqueTest, EcouteSansTlsPuisArret) {
    auto serveur = construire();
    // Starting before the HTTP side has been initialised is refused.
    EXPECT_THROW(serveur->lancerServeurHttp("127.0.0.1", 0), ErreurTraitement);
    serveur->_initialiserServeurHttp({ServeurGenerique::fabrique<ServiceSimple>()});
    // Port 0 lets the system choose a free port, and accPort() then tells which one. No
    // certificate is passed, so the listener speaks plain HTTP.
    serveur->lancerServeurHttp("127.0.0.1", 0);
    const auto url = "http://127.0.0.1:" + std::to_string(serveur->accPort()) + "/test/simple";
    // With nEssais at 0 the request is still sent once, but a failure is not retried. The token is
    // issued for this very path.
    const auto reponse = envoyer(url, {}, {.jetonSecurite = mEnv.jeton("/test/simple"), .nEssais = 0})
                             .versReponseHttp();
    EXPECT_EQ(reponse.status, 200);
    EXPECT_EQ(reponse.corps, R"({"ok": true})");
    serveur->arreterServeurHTTP();
    // Nothing listens on the port any more, so the failure is one of transport and not an HTTP
    // status.
    EXPECT_THROW(envoyer(url, {}, {.nEssais = 0, .echeance = 5.0}), EchecTransport);
}

TEST_F(ServeurGeneriqueTest, MaterielTlsInvalide) {
    auto serveur = construire();
    // An empty list of services is enough, since the certificate and key are examined when the
    // listener starts.
    serveur->_initialiserServeurHttp({});
    // A key that is not the certificate's.
    EXPECT_THROW(serveur->lancerServeurHttp("127.0.0.1", 0, mEnv.certServeur, mEnv.cleAC.privee), ErreurConfiguration);
    EXPECT_THROW(serveur->lancerServeurHttp("127.0.0.1", 0, "pas un certificat", mEnv.cleTls.privee),
                 ErreurConfiguration);
}

}  // namespace
}  // namespace olvex
