/*
 * Provides the fixture and the fake services on which the end-to-end backup tests run. The suite
 * set-up starts every server once and keeps them in static members, while tests and services
 * exchange data through one shared state, guarded by a mutex on the service side. A test first
 * installs an allocation function, usually built by the plan helper; the allocation service calls
 * it for each request, and the client then contacts the targets named in the reply. The
 * authorisations in that reply are signed with a key that the set-up registers beforehand, which
 * is what lets the targets check them.
 */
#pragma once
// A backup bench on loopback: four real storage targets over TLS, one target that forges its
// proofs, a port nobody listens on, and a central server of the test whose storage authority
// signs the block authorisations and which keeps the volumes it registers in memory.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <functional>
#include <map>
#include <mutex>

#include "cible/persistance_locale.hpp"
#include "cible/services_blocs_http.hpp"
#include "crypto/codec_box_nacl.hpp"
#include "crypto/condensat.hpp"
#include "crypto/jeton.hpp"
#include "crypto/trousseau.hpp"
#include "reseau/routes.hpp"
#include "reseau/service_http.hpp"
#include "sauvegarde/segment.hpp"
#include "unit/reseau/test_serveur_outils.hpp"

namespace olvex::banc_televersement {

using namespace test_serveur;

// Used both to register the authority's key and as issuer of the authorisations; the two must
// match for a signature to be found.
inline constexpr std::string_view kAutorite = "autorite-test";
// Names the central server, appears in the configuration of each server, and is the audience of
// the client's token, so these uses have to change together.
inline constexpr std::string_view kIdSC = "sc-test";
// The account on whose behalf blocks are sent, repeated in the authorisation's account claim.
inline constexpr std::string_view kCompte = "compte-1";
// One request grammar per service: a grammar name serves one service only.
inline std::string grammaire(AccesServeurCentral iRoute) {
    // The number of the route makes the name unique: a route whose value is 3 gives
    // schema_req_test_3.json. The set-up writes its grammars under the same names.
    return "schema_req_test_" + std::to_string(static_cast<int>(iRoute)) + ".json";
}

// One registration as received: the JSON request, and the binary parts that came with it, keyed by
// part name. A part that was not sent has no entry.
struct Enregistrement {
    Json requete;
    std::map<std::string, std::string> parties;
};

// What the central server of the test answers and what it received.
struct EtatSC {
    // Services run on the server's threads while the test runs on its own, hence the lock around
    // their accesses.
    std::mutex mutex;
    // Stays in place from one test to the next, so a test that sends blocks sets its own first.
    // Throwing from it makes the service answer with an error.
    std::function<Json(const Json&)> allocation;
    std::vector<Json> requetesPivot;
    // Entry i is the size of the segment that came with request i; both lists grow under the same
    // lock.
    std::vector<std::size_t> taillesPivot;
    Json volumes = Json::array();
    std::vector<Enregistrement> enregistrements;
    Json segmentsLibres = Json::array();
};
inline EtatSC& sc() {
    // Lives for the whole process, so volumes and recorded requests accumulate across tests and
    // suites.
    static EtatSC oEtat;
    return oEtat;
}

inline CoupleCles& cleAutorite() {
    // Generated on first use and then kept: the key registered during set-up has to be the one
    // that signs the authorisations later.
    static CoupleCles oCle = genererCleAsymetrique();
    return oCle;
}

// Copies a binary part of the current request into a string that owns its bytes, so the result can
// be kept after the request ends.
inline std::string partie(ServeurGenerique& ioServeur, std::string_view iNom) {
    const auto octets = ioServeur.assertChargeBinaire(iNom);
    return std::string(reinterpret_cast<const char*>(octets.data()), octets.size());
}

// A service of the test's central server, taking the agent's JSON request.
class ServiceSCTest : public InterfaceServiceHTTP {
public:
    // Without a request grammar the route expects no JSON body, as for the volume list. The
    // accepted role is the one that the client's token carries.
    ServiceSCTest(ServeurGenerique& ioServeur, AccesServeurCentral iRoute, bool iRequete)
        : InterfaceServiceHTTP(std::string(valeur(iRoute)), "POST", true, ioServeur,
                               iRequete ? std::optional<std::string>(grammaire(iRoute)) : std::nullopt,
                               {TexteJeton(Role::cibleStockage)}, GrammaireReponse{}) {}
};

class ServiceAllocationTest : public ServiceSCTest {
public:
    explicit ServiceAllocationTest(ServeurGenerique& ioServeur)
        : ServiceSCTest(ioServeur, AccesServeurCentral::obtenirCible, true) {}

protected:
    ResultatService _executer(const Json& iRequete, const std::string&, const std::string&, const Json&,
                              const Configuration&) override {
        // The function is copied under the lock and called after it is released. Signing a reply
        // thus does not block the other services, and an allocation function may itself lock the
        // state without deadlock.
        std::function<Json(const Json&)> allocation;
        {
            std::lock_guard verrou(sc().mutex);
            allocation = sc().allocation;
        }
        return allocation(iRequete);
    }
};

class ServicePivotTest : public ServiceSCTest {
public:
    explicit ServicePivotTest(ServeurGenerique& ioServeur)
        : ServiceSCTest(ioServeur, AccesServeurCentral::pivotEnvoiSegment, true) {}

protected:
    ResultatService _executer(const Json& iRequete, const std::string&, const std::string&, const Json&,
                              const Configuration&) override {
        // The part is fetched before the lock is taken, so a request without it records nothing.
        const auto segment = mServeur.assertChargeBinaire("Segment");
        std::lock_guard verrou(sc().mutex);
        sc().requetesPivot.push_back(iRequete);
        sc().taillesPivot.push_back(segment.size());
        // Numbered after the insertion, so the first segment is seg-pivot-1.
        return Json{{"id_segment", "seg-pivot-" + std::to_string(sc().requetesPivot.size())}};
    }
};

class ServiceListerVolumesTest : public ServiceSCTest {
public:
    explicit ServiceListerVolumesTest(ServeurGenerique& ioServeur)
        : ServiceSCTest(ioServeur, AccesServeurCentral::listerVolumes, false) {}

protected:
    ResultatService _executer(const Json&, const std::string&, const std::string&, const Json&,
                              const Configuration&) override {
        std::lock_guard verrou(sc().mutex);
        // The return value is built before the lock is released, so a registration in progress
        // cannot change the list while it is read.
        return sc().volumes;
    }
};

class ServiceSegmentsLibresTest : public ServiceSCTest {
public:
    explicit ServiceSegmentsLibresTest(ServeurGenerique& ioServeur)
        : ServiceSCTest(ioServeur, AccesServeurCentral::listerSegmentsLibres, true) {}

protected:
    ResultatService _executer(const Json&, const std::string&, const std::string&, const Json&,
                              const Configuration&) override {
        std::lock_guard verrou(sc().mutex);
        // The request is ignored; the answer is whatever the test placed in the state, an empty
        // array by default.
        return sc().segmentsLibres;
    }
};

// Registers the version: the volume gains one version, numbered from 0.
class ServiceEnregistrementTest : public ServiceSCTest {
public:
    explicit ServiceEnregistrementTest(ServeurGenerique& ioServeur)
        : ServiceSCTest(ioServeur, AccesServeurCentral::enregisterMetadonnees, true) {}

protected:
    ResultatService _executer(const Json& iRequete, const std::string&, const std::string&, const Json&,
                              const Configuration&) override {
        Enregistrement enregistrement{.requete = iRequete};
        // Both parts are optional, so their presence is tested before they are read.
        for (const char* nom : {"statistiques_sav", "compagnon_base"})
            if (mServeur.accChargeBinaire(nom)) enregistrement.parties[nom] = partie(mServeur, nom);
        std::lock_guard verrou(sc().mutex);
        // Recorded before the volume is looked up, so the request stays visible to the test even
        // if a required field turns out to be missing below.
        sc().enregistrements.push_back(std::move(enregistrement));
        const std::string nom = iRequete.at("nom_volume").get<std::string>();
        // Iterates by reference because the matching volume is updated in place. Volumes are
        // identified by name alone.
        for (auto& volume : sc().volumes)
            if (volume["nom"] == nom) {
                // The count before the increment is the new version's number: a volume holding one
                // version gives number 1 and then counts two.
                const auto numero = volume["nombre_fichiers"].get<std::int64_t>();
                volume["nombre_fichiers"] = numero + 1;
                volume["detail_versions"].push_back(Json{{"horodatage", "2026-01-01T00:00:00"}, {"taille", 1}});
                return Json{{"numero", numero}};
            }
        // First version of an unknown name: the volume starts with a count of 1 and one matching
        // detail entry, and the version gets number 0. A null operation identifier is stored as an
        // empty string, so the listing holds text there.
        sc().volumes.push_back(Json{{"nom", nom},
                                    {"horodatage", "2026-01-01T00:00:00"},
                                    {"mode_sauvegarde", iRequete.at("mode_sauvegarde")},
                                    {"id_op", iRequete.at("id_op").is_null() ? Json("") : iRequete.at("id_op")},
                                    {"nombre_fichiers", 1},
                                    {"detail_versions", Json::array({Json{{"horodatage", "2026-01-01T00:00:00"},
                                                                          {"taille", 1}}})}});
        return Json{{"numero", 0}};
    }
};

// A target that stores nothing and answers with a proof claiming one byte too many.
class ServiceStockageFaussaire : public InterfaceServiceHTTP {
public:
    // Answers on the same route as the real storage service and also requires a token with the
    // authority's role, so the client reaches it like any other target.
    explicit ServiceStockageFaussaire(ServeurGenerique& ioServeur)
        : InterfaceServiceHTTP(std::string(valeur(AccesServeurStockage::stockerBloc)), "POST", true, ioServeur,
                               std::nullopt, {TexteJeton(Role::authoriteStockage)}, GrammaireReponse{}) {}

    // Serves both for the forger's TLS certificate and for signing its proofs. The signature
    // therefore matches the certificate it presents, and the proof has to be rejected on its
    // content.
    static CoupleCles& cle() {
        static CoupleCles oCle = genererCleAsymetrique();
        return oCle;
    }

protected:
    ResultatService _executer(const Json&, const std::string&, const std::string&, const Json& iRevendications,
                              const Configuration&) override {
        const auto bloc = mServeur.assertChargeBinaire("Bloc");
        // Digest and account are copied from the authorisation; the size is the altered value. For
        // a block of 25000 bytes the proof claims 25001.
        return Json{{"preuve", construirePreuve(iRevendications.at("cBloc").get<std::string>(), bloc.size() + 1,
                                                cle().privee, TexteJeton(mServeur.accNom()), TexteJeton(kIdSC),
                                                TexteJeton(RessourcesJetons::preuve_stockage),
                                                iRevendications.at("prn").get<std::string>())}};
    }
};

// The storage is shared with the server that writes to it, which lets a test look directly at what
// was stored.
struct Cible {
    std::string id;
    std::unique_ptr<ServeurAvecStockage> serveur;
    std::shared_ptr<StockageBlocsLocal> stockage;
};

// The static members belong to this class, so fixtures derived from it share them. Each suite
// fills them in its set-up and must leave them empty in its tear-down, or the next one would start
// with leftover targets.
class BancTeleversement : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        namespace fs = std::filesystem;
        // Comes first: the servers below take references to its base and use its keys and folders.
        sEnv = std::make_unique<EnvironnementServeur>();
        RegistreSignatures registre(*sEnv->base);
        // The authority needs its public key and the CA certificate in the base before any server
        // has to check an authorisation.
        registre.enregisterCoupleSignature(kAutorite, Role::authoriteStockage, std::nullopt, cleAutorite().publique);
        registre.enregistrerCert(PSM::AC, TexteJeton(Role::authoriteStockage), sEnv->certAC);
        // These grammars accept any JSON object. They are written before the central server loads
        // its own, and the volume list is left out because that service declares none.
        for (auto route : {AccesServeurCentral::obtenirCible, AccesServeurCentral::pivotEnvoiSegment,
                           AccesServeurCentral::listerSegmentsLibres, AccesServeurCentral::enregisterMetadonnees})
            sEnv->ecrireGrammaire(grammaire(route), R"({"type": "object"})");
        const auto config = Configuration(EnvironnementServeur::configuration({{"idSC", kIdSC}}));

        for (const char* id : {"cible-a", "cible-b", "cible-c", "cible-d"}) {
            Cible cible{.id = id};
            // The real targets take their root from the source tree, whereas the forger and the
            // central server use the environment's.
            cible.serveur = std::make_unique<ServeurAvecStockage>(id, Role::cibleStockage, true,
                                                                  test::racineSources() / "Cible_Stockage",
                                                                  "0.0.0", config, *sEnv->base);
            cible.serveur->_initialiserServeurHttp({ServeurGenerique::fabrique<ServiceStockerBloc>()});
            cible.serveur->chargerGrammaires();
            // Each target has its own key and its own folder, so the four stores are independent.
            auto trousseau = std::make_shared<Trousseau>();
            trousseau->ajouterCleAleatoire();
            cible.stockage = std::make_shared<StockageBlocsLocal>(sEnv->dossier / id, std::move(trousseau));
            // The storage is attached before the server is launched, so that no request can arrive
            // without it.
            cible.serveur->definirInterfaceStockage(cible.stockage);
            // The four targets share one TLS key; their certificates differ by the identifier they
            // carry.
            lancer(*cible.serveur, id, sEnv->cleTls);
            // Moving the entry is harmless to the running server, which sits behind a pointer and
            // keeps its address.
            sCibles.push_back(std::move(cible));
        }

        sFaussaire = std::make_unique<ServeurAvecStockage>("cible-f", Role::cibleStockage, true, sEnv->racine,
                                                           "0.0.0", config, *sEnv->base);
        sFaussaire->_initialiserServeurHttp({ServeurGenerique::fabrique<ServiceStockageFaussaire>()});
        sFaussaire->chargerGrammaires();
        // No storage is attached, as its single service writes nothing. It is launched with its
        // own key instead of the one the real targets share.
        lancer(*sFaussaire, "cible-f", ServiceStockageFaussaire::cle());

        sSC = std::make_unique<ServeurGenerique>(std::string(kIdSC), Role::cibleStockage, true, sEnv->racine, "0.0.0",
                                                 config, *sEnv->base);
        sSC->_initialiserServeurHttp({ServeurGenerique::fabrique<ServiceAllocationTest>(),
                                      ServeurGenerique::fabrique<ServicePivotTest>(),
                                      ServeurGenerique::fabrique<ServiceListerVolumesTest>(),
                                      ServeurGenerique::fabrique<ServiceSegmentsLibresTest>(),
                                      ServeurGenerique::fabrique<ServiceEnregistrementTest>()});
        sSC->chargerGrammaires();
        // Launched without a certificate, hence the plain HTTP address given to clients. Port 0
        // lets the system choose a free one, read back later.
        sSC->lancerServeurHttp("127.0.0.1", 0);

        boost::asio::io_context ioc;
        // Binding to port 0 reserves a free port, whose number is noted. The acceptor closes when
        // the set-up returns, so later connections to that port are refused.
        boost::asio::ip::tcp::acceptor accepteur(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
        sPortFerme = accepteur.local_endpoint().port();
    }

    static void TearDownTestSuite() {
        // Every server is stopped before any is destroyed, and the environment goes last because
        // the servers still refer to its base.
        sSC->arreterServeurHTTP();
        sFaussaire->arreterServeurHTTP();
        for (auto& cible : sCibles) cible.serveur->arreterServeurHTTP();
        sSC.reset();
        sFaussaire.reset();
        sCibles.clear();
        sEnv.reset();
    }

    static void lancer(ServeurGenerique& ioServeur, const std::string& iId, const CoupleCles& iCle) {
        // The certificate is signed by the bench's CA and carries the target's identifier, which
        // ties the TLS identity to the name given in allocations.
        const auto cert = Certificats::feuilleCible(iCle.publique, iId, sEnv->cleAC.privee, 2, sEnv->certAC);
        ioServeur.lancerServeurHttp("127.0.0.1", 0, cert, iCle.privee, sEnv->certAC);
    }

    static std::string adresseSC() { return "http://127.0.0.1:" + std::to_string(sSC->accPort()); }

    // 'a' … 'd' the targets, 'f' the forger, 'x' the closed port.
    static Json cible(char iNom) {
        const auto description = [](const std::string& iId, std::uint16_t iPort) {
            return Json{{"id", iId}, {"adresse", "127.0.0.1"}, {"port_stockage", iPort}};
        };
        if (iNom == 'f') return description("cible-f", sFaussaire->accPort());
        if (iNom == 'x') return description("cible-x", sPortFerme);
        // The two special letters are handled above, so a maps to index 0 and d to 3. Any other
        // letter falls outside the list and throws.
        const auto& c = sCibles.at(static_cast<std::size_t>(iNom - 'a'));
        return description(c.id, c.serveur->accPort());
    }

    // Block i gets the targets named by iPlan[i % size], with the authority's authorisation for
    // all of them.
    static std::function<Json(const Json&)> plan(std::vector<std::string> iPlan) {
        // The plan is captured by value, since the function runs later on a server thread, after
        // the caller's strings are gone. It must hold at least one string, or the modulo below
        // would divide by zero.
        return [iPlan](const Json& iRequete) {
            Json oReponse{{"blocs", Json::array()}};
            for (std::size_t i = 0; i < iRequete.at("blocs").size(); ++i) {
                const Json& bloc = iRequete.at("blocs")[i];
                Json cibles = Json::array();
                std::vector<TexteJeton> ids;
                // Letters keep their order, which is the order of preference. A short plan wraps
                // around: with two strings, block 2 uses the first one again.
                for (char nom : iPlan.at(i % iPlan.size())) {
                    cibles.push_back(cible(nom));
                    ids.emplace_back(cibles.back().at("id").get<std::string>());
                }
                // A single token covers the main target and its alternatives, so the client can
                // move on without asking again. It is bound to one block through its digest and
                // size, and to the storing route.
                const std::string autorisation = construireJeton(
                    cleAutorite().privee, TexteJeton(kAutorite), TexteJeton(Role::authoriteStockage), ids,
                    {TexteJeton(valeur(AccesServeurStockage::stockerBloc))}, kValiditeJetonDefaut,
                    Json{{"cBloc", bloc.at("condensat")},
                         {"tBloc", bloc.at("taille")},
                         {"grpAlloc", "grp-" + bloc.at("condensat").get<std::string>()},
                         {"prn", kCompte}});
                // Entries follow the order of the request and repeat each digest, as the client
                // checks both.
                oReponse["blocs"].push_back(Json{{"condensat", bloc.at("condensat")},
                                                 {"cibles_autorisees", cibles},
                                                 {"autorisation", autorisation}});
            }
            return oReponse;
        };
    }

    // Signed with the client's key and addressed to the central server. It names the two routes
    // that sends use, so the listing and registration services are not covered.
    static std::string jetonSc() {
        return construireJeton(sEnv->cleClient.privee, TexteJeton(kClient), TexteJeton(Role::cibleStockage),
                               TexteJeton(kIdSC),
                               ressourcesJeton({AccesServeurCentral::obtenirCible, AccesServeurCentral::pivotEnvoiSegment}),
                               3600);
    }

    // Reads the target's store directly instead of querying its server. Just the letters a to d
    // are valid here; f would be index 5 and throws.
    static bool stocke(char iCible, std::string_view iCondensat) {
        const Json liste = sCibles.at(static_cast<std::size_t>(iCible - 'a')).stockage->listerBlocs();
        return std::any_of(liste.begin(), liste.end(),
                           [&](const Json& iEntree) { return iEntree.at("condensat") == iCondensat; });
    }

    static inline std::unique_ptr<EnvironnementServeur> sEnv;
    static inline std::vector<Cible> sCibles;
    static inline std::unique_ptr<ServeurAvecStockage> sFaussaire;
    static inline std::unique_ptr<ServeurGenerique> sSC;
    static inline std::uint16_t sPortFerme = 0;
};

}  // namespace olvex::banc_televersement
