// The central server as real processes: administration commands, then its HTTPS services
// called with the project's HTTP client.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "commun/base_etat.hpp"
#include "commun/codec.hpp"
#include "commun/probleme.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/jeton.hpp"
#include "crypto/jeton_verification.hpp"
#include "crypto/registre_signatures.hpp"
#include "outils/outils_test.hpp"
#include "outils/serveur_sc_test.hpp"
#include "reseau/client_http.hpp"
#include "reseau/routes.hpp"

// Checks a central server from its command line to its services. The folder is initialised and the
// process launched once for the suite; tests then obtain link codes through admin and, where they
// need a caller, register a key with enregistrerAgent. appelAgent turns that key into the
// parameters of a signed call. Commands, running server and tests meet in the same database, so a
// rule or key written there takes effect on the next call. The tests cover the contents of tokens,
// merged settings and refusals.
extern char** environ;

namespace olvex {
namespace {

namespace fs = std::filesystem;

using test::binaireSC;

// The exit status must be 0, which is why the rule expected to be refused is run with
// test::executer instead. The command's error text goes into the report when the expectation
// fails.
Json admin(const fs::path& iDossier, std::vector<std::string> iArguments) {
    iArguments.insert(iArguments.begin(), {binaireSC(), "--dossier", iDossier.string()});
    const auto resultat = test::executer(iArguments);
    EXPECT_EQ(resultat.statut, 0) << resultat.erreur;
    return resultat.sortie.empty() ? Json() : Codec::decoder(resultat.sortie);
}

// One initialised server with an account, running on a free loopback port for the suite.
class ServeurCentral : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sDossier = std::make_unique<test::DossierTemp>("olvex-sc");
        const auto dossier = sDossier->chemin() / "sc";
        // 8443 is the port kept in the settings, and the one link codes announce in urlIlot. The
        // process launched below listens on another port, chosen by the system, so the two
        // addresses differ on purpose.
        const auto init = admin(dossier, {"init", "--hote", "localhost", "--port", "8443"});
        sIdSC = init.at("idSC").get<std::string>();
        sCompte = admin(dossier, {"creer-compte", "acme", "--quota", "1000000"}).at("id").get<std::string>();
        sCertAC = test::lireFichier(dossier / "ac.pem");

        ASSERT_NO_FATAL_FAILURE(test::lancerServeurSC(dossier, sPid, {"--port", "0"}));
        sUrl = Codec::decoder(test::lireFichier(dossier / "serveur.json")).at("url").get<std::string>();
    }

    static void TearDownTestSuite() {
        // There is no process to stop if the setup gave up before the launch. After a stop the
        // address file must be gone, since a leftover would give a dead address to its readers.
        if (sPid > 0) {
            test::arreterServeurSC(sPid);
            EXPECT_FALSE(fs::exists(sDossier->chemin() / "sc" / "serveur.json"));
        }
        sDossier.reset();
    }

    static fs::path dossier() { return sDossier->chemin() / "sc"; }

    // What linking will record for an agent: its account and its public key.
    static CoupleCles enregistrerAgent(const std::string& iIdAgent) {
        // The whole pair is returned because the test signs its calls with the private half, while
        // the registry gets only the public one.
        auto couple = genererCleAsymetrique();
        BaseEtat base(dossier() / "olvex-sc.sqlite", false);
        base.executeEtCharge(
            "INSERT INTO sc_agent (id, compte, nom_appareil, date_liaison) VALUES (?, ?, 'poste', datetime('now'))",
            {iIdAgent, sCompte});
        RegistreSignatures(base).enregisterCoupleSignature(iIdAgent, TexteJeton(Role::cibleStockage), std::nullopt,
                                                          couple.publique);
        return couple;
    }

    // iCle is the agent's private key, and has to match the public key registered for iIdAgent. No
    // token is set here, which lets JetonsRefuses supply its own.
    static ParametresAppel appelAgent(const std::string& iIdAgent, const std::string& iCle) {
        return {.expediteur = TexteJeton(iIdAgent),
                .signature = iCle,
                .role = TexteJeton(Role::cibleStockage),
                .destinataire = DestinataireJeton(TexteJeton(sIdSC)),
                .certAC = sCertAC,
                .nEssais = 1};
    }

    static inline std::unique_ptr<test::DossierTemp> sDossier;
    static inline pid_t sPid = -1;
    static inline std::string sIdSC, sCompte, sCertAC, sUrl;
};

TEST_F(ServeurCentral, CodeLiaisonSigneParLeServeurAvecSesRevendications) {
    const auto code = admin(dossier(), {"code-liaison", "acme", "--json", "--validite", "600"});
    const auto jeton = code.at("jeton").get<std::string>();
    BaseEtat base(dossier() / "olvex-sc.sqlite", false);
    const auto clePublique = RegistreSignatures(base).accClePublique(sIdSC, TexteJeton(Role::authoriteStockage));
    ASSERT_TRUE(clePublique);

    const auto revendications =
        verifierJetonVorlane(jeton, sIdSC, nullptr, {TexteJeton(Role::utilisateur)},
                             ressourcesJeton({AccesServeurCentral::lierAgent, AccesServeurCentral::enregistrerCleUt}),
                             kDefautAlgosVerif, *clePublique);
    // The account is named as issuer although the signature is the server's, so the verification
    // above uses the server's key and not one belonging to the account.
    EXPECT_EQ(revendications.at("iss"), sCompte);
    EXPECT_EQ(revendications.at("prn"), code.at("id_agent"));
    EXPECT_EQ(revendications.at("urlIlot"), "https://localhost:8443");
    EXPECT_EQ(revendications.at("role"), "Utilisateur");

    // Another key does not verify it.
    EXPECT_THROW(verifierJetonVorlane(jeton, sIdSC, nullptr, {TexteJeton(Role::utilisateur)}, {}, kDefautAlgosVerif,
                                      genererCleAsymetrique().publique),
                 ErreurSecurite);
    // The private keys on disk are for the owner only.
    for (const auto* fichier : {"ac.key", "https.key", "olvex-sc.sqlite"})
        EXPECT_EQ(fs::status(dossier() / fichier).permissions() & (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none)
            << fichier;
}

TEST_F(ServeurCentral, ServicesDeLAgentEnregistre) {
    const auto idAgent = admin(dossier(), {"code-liaison", "acme", "--json"}).at("id_agent").get<std::string>();
    const auto couple = enregistrerAgent(idAgent);

    const auto volumes = appelSecurise(sUrl, AccesServeurCentral::listerVolumes, TypeReponse::dictionnaire,
                                       appelAgent(idAgent, couple.privee));
    // An account without versions gives an empty array, not null. This holds as long as no test of
    // the suite records a version.
    EXPECT_EQ(std::get<Json>(volumes), Json::array());

    // For the same key the agent's rule wins over the account's, and the other keys are inherited:
    // 7 and 2 for the account, then 4 for the agent, must give 7 and 4.
    admin(dossier(), {"regle", "--compte", "acme", "nombreBlocs", "7"});
    admin(dossier(), {"regle", "--compte", "acme", "parite", "2"});
    admin(dossier(), {"regle", "--agent", idAgent, "parite", "4"});
    // A private entry is refused by the command line, and never sent even when the store holds one.
    auto refus = test::executer({binaireSC(), "--dossier", dossier().string(), "regle", "--compte", "acme",
                                 "serveurCentral", "\"https://ailleurs\""});
    EXPECT_NE(refus.statut, 0);
    {
        // The row is written without the command line, so that the filtering done on sending is
        // tested by itself.
        BaseEtat base(dossier() / "olvex-sc.sqlite", false);
        base.executeEtCharge("INSERT INTO sc_regle (portee, sujet, cle, valeur) VALUES ('agent', ?, 'idCible', '\"x\"')",
                             {idAgent});
    }
    const auto configuration = appelSecurise(sUrl, AccesServeurCentral::configurationClients,
                                             TypeReponse::dictionnaire, appelAgent(idAgent, couple.privee));
    // Equality on the whole object also proves that idCible was left out.
    EXPECT_EQ(std::get<Json>(configuration), (Json{{"nombreBlocs", 7}, {"parite", 4}}));
}

TEST_F(ServeurCentral, JetonsRefuses) {
    const auto idAgent = admin(dossier(), {"code-liaison", "acme", "--json"}).at("id_agent").get<std::string>();
    const auto couple = enregistrerAgent(idAgent);
    const auto ressource = ressourcesJeton({AccesServeurCentral::listerVolumes});

    struct Cas {
        std::string nom;
        std::string jeton;
        CodeErreur attendu;
    };
    // Each token differs from a valid one in a single respect, so the code received points to the
    // check being tested. The expired one is made with a validity of -60, which puts its end in
    // the past.
    const std::vector<Cas> cas{
        {"autre clé", construireJeton(genererCleAsymetrique().privee, idAgent, Role::cibleStockage, TexteJeton(sIdSC), ressource),
         CodeErreur::authSignatureInvalide},
        {"autre destinataire",
         construireJeton(couple.privee, idAgent, Role::cibleStockage, TexteJeton("sc-autre"), ressource),
         CodeErreur::authDestinataireInvalide},
        {"expiré", construireJeton(couple.privee, idAgent, Role::cibleStockage, TexteJeton(sIdSC), ressource, -60),
         CodeErreur::authJetonExpire},
        {"autre rôle", construireJeton(couple.privee, idAgent, Role::utilisateur, TexteJeton(sIdSC), ressource),
         CodeErreur::authRoleNonAutorise},
        {"autre service",
         construireJeton(couple.privee, idAgent, Role::cibleStockage, TexteJeton(sIdSC),
                         ressourcesJeton({AccesServeurCentral::configurationClients})),
         CodeErreur::authRessourceInvalide},
    };
    for (const auto& c : cas) {
        auto parametres = appelAgent(idAgent, couple.privee);
        // Takes the place of the token that would be made from the agent's valid key, with which
        // the call would be accepted.
        parametres.jetonSecurite = c.jeton;
        try {
            appelSecurise(sUrl, AccesServeurCentral::listerVolumes, TypeReponse::dictionnaire, parametres);
            ADD_FAILURE() << c.nom << " : accepté";
        } catch (const ErreurAppelExterne& e) {
            EXPECT_EQ(e.accCodeExterne(), c.attendu) << c.nom << " : " << e.versLog();
        }
    }
}

}  // namespace
}  // namespace olvex
