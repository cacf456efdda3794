// Segments restored from real storage targets on loopback (HTTPS block services, blocks kept
// encrypted on disk), with the fetch authorisations of a test storage authority: any k blocks
// of m rebuild a segment, lost, altered and mis-described blocks are left aside. Then whole
// snapshots of incremental folder backups, made by the backup side's producer, restored by the
// orchestrator from a central server of the test that answers compositions, kept backup maps
// and pivot segments.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <clocale>

#include "cible/persistance_locale.hpp"
#include "cible/services_blocs_http.hpp"
#include "reseau/routes.hpp"
#include "reseau/service_http.hpp"
#include "crypto/adaptateur_chiffrement.hpp"
#include "crypto/condensat.hpp"
#include "restauration/commande_restauration.hpp"
#include "restauration/orchestrateur.hpp"
#include "restauration/restauration_incrementale.hpp"
#include "restauration/segment_restauration.hpp"
#include "sauvegarde/conditionnement.hpp"
#include "unit/reseau/test_serveur_outils.hpp"
// The backup side's producer driven as the upload loop drains it, shared with the unit tests.
#include "unit/restauration/aide_restauration.cpp"

namespace olvex {
namespace {

using namespace test_serveur;
namespace fs = std::filesystem;

// The fixture starts eight block services, each with its own store on disk, and one central
// server, all within the test process. stocker cuts bytes into blocks, spreads them over the
// stores and returns a JSON description, which the tests damage (closed port, wrong size) before
// handing it to the fetch classes. For whole snapshots, publier files such descriptions in the
// state returned by sc(), which the ServiceSC handlers read under its mutex when a restore calls
// them. A version must therefore be published before it is restored. That state lasts as long as
// the process, so the tests publish under different volume names.
constexpr std::string_view kAutorite = "autorite-test";
// Also fixes the erasure code: stocker makes kCibles - 3 = 5 data blocks and 3 parity blocks and
// puts one block on each target, so block, server and store share the same index. The block
// numbers and the count of 5 expected by the tests depend on it.
constexpr int kCibles = 8;

// Copies the bytes, so the result stays valid once iTexte is gone or changed. The map and pivot
// answers rely on this, since the text they come from is protected by the lock only until the
// handler returns.
Octets octetsDe(const std::string& iTexte) {
    const auto vue = vueOctets(iTexte);
    return Octets(vue.begin(), vue.end());
}

// A port nobody listens on: a stopped target.
std::uint16_t portFerme() {
    // Binding to port 0 makes the system pick a free port. The acceptor is destroyed on return,
    // which leaves the number without a listener; it is free then, not reserved.
    boost::asio::io_context contexte;
    boost::asio::ip::tcp::acceptor accepteur(contexte, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return accepteur.local_endpoint().port();
}

// The literal "sc-test" in the targets' configuration repeats this value, and jetonSC addresses
// its tokens to it, so a change has to be made in both places.
constexpr std::string_view kIdSC = "sc-test";
// One request grammar per service of the test's central server.
std::string grammaire(AccesServeurCentral iRoute) {
    // SetUpTestSuite writes the file under this name and the service's constructor asks for it, so
    // both must go through this function. A route whose enumerator is 7 gives
    // schema_req_restauration_test_7.json.
    return "schema_req_restauration_test_" + std::to_string(static_cast<int>(iRoute)) + ".json";
}

// What the central server of the test answers.
struct EtatSC {
    // Taken by the handlers for the length of a request and by the tests when they publish or
    // edit. It is not recursive: a test that kept it while starting a restore would block the
    // handlers that restore is waiting for.
    std::mutex mutex;
    // Keyed by volume name and version number. The tests also edit a published entry in place to
    // make its blocks unreachable, which the next request for that version then sees.
    std::map<std::pair<std::string, std::int64_t>, Json> compositions;
    // Encoded backup maps, under the id that a composition gives in compagnon_base.
    std::map<std::string, std::string> cartes;
    // Packaged segments of each binary, in order: the numero_seg of a pivot request is used
    // directly as an index into the vector, 0 for the first.
    std::map<std::string, std::vector<std::string>> pivots;
    Json volumes = Json::array();
};
// The services are built by factories that give them nothing but the server, so they reach the
// tests' data through this single object, created at the first call.
EtatSC& sc() {
    static EtatSC oEtat;
    return oEtat;
}

// One class answers on four routes: the route given at construction chooses the path, the request
// grammar and the branch taken in _executer.
class ServiceSCRestauration : public InterfaceServiceHTTP {
public:
    // listerVolumes is declared without a grammar; the other routes name one that has to exist on
    // disk before chargerGrammaires runs. The role passed here is the one jetonSC signs under and
    // the one the linked agent of the command test is registered with.
    ServiceSCRestauration(ServeurGenerique& ioServeur, AccesServeurCentral iRoute)
        : InterfaceServiceHTTP(std::string(valeur(iRoute)), "POST", true, ioServeur,
                               iRoute == AccesServeurCentral::listerVolumes ? std::nullopt
                                                                            : std::optional(grammaire(iRoute)),
                               {TexteJeton(Role::cibleStockage)}, GrammaireReponse{}),
          mRoute(iRoute) {}

protected:
    // Compositions and volumes go out as JSON, maps and segments as raw bytes. The lookups use
    // at(), so a request for something that was not published throws instead of passing for an
    // empty answer.
    ResultatService _executer(const Json& iRequete, const std::string&, const std::string&, const Json&,
                              const Configuration&) override {
        // Held until the return value has been built, so an answer cannot mix the states before
        // and after a test's edit.
        std::lock_guard verrou(sc().mutex);
        switch (mRoute) {
            case AccesServeurCentral::obtenirCompositionInstantane:
                return sc().compositions.at({iRequete.at("nom_volume").get<std::string>(), iRequete.at("numero").get<std::int64_t>()});
            case AccesServeurCentral::obtenirCompagnonBase: return octetsDe(sc().cartes.at(iRequete.at("id").get<std::string>()));
            case AccesServeurCentral::listerVolumes: return sc().volumes;
            // Reached for pivotRecupSegment, the one registered route without a case of its own.
            // The segment is found by its binary's id and its rank in that binary.
            default:
                return octetsDe(sc().pivots.at(iRequete.at("id_binaire").get<std::string>())
                                    .at(iRequete.at("numero_seg").get<std::size_t>()));
        }
    }

private:
    AccesServeurCentral mRoute;
};

// fabrique is given a type and no argument, so the route has to be part of the type. Each
// instantiation is a separate service with a constructor that takes just the server.
template <AccesServeurCentral Route>
class ServiceSC final : public ServiceSCRestauration {
public:
    explicit ServiceSC(ServeurGenerique& ioServeur) : ServiceSCRestauration(ioServeur, Route) {}
};

// The servers are static members and start once for the suite, so the stores keep the blocks of
// earlier tests. A test that alters a store does so on a segment it stored itself, which leaves
// the others' blocks intact.
class RestaurationSegments : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sEnv = std::make_unique<EnvironnementServeur>();
        // The targets check fetch authorisations against this registry, so the authority's public
        // key and certificate go in before they start. The private key is left out with nullopt:
        // stocker signs directly with sCleAutorite.
        RegistreSignatures registre(*sEnv->base);
        registre.enregisterCoupleSignature(kAutorite, Role::authoriteStockage, std::nullopt, sCleAutorite.publique);
        registre.enregistrerCert(PSM::AC, Role::authoriteStockage, sEnv->certAC);
        for (int i = 0; i < kCibles; ++i) {
            // The eight targets bear the same name, kNomServeur, and differ by port and store. One
            // certificate and one token audience therefore suit them all, and a failure recorded
            // under that name may come from any of them.
            auto serveur = std::make_unique<ServeurAvecStockage>(
                std::string(kNomServeur), Role::cibleStockage, true, test::racineSources() / "Cible_Stockage",
                "0.0.0", Configuration(EnvironnementServeur::configuration({{"idSC", "sc-test"}})), *sEnv->base);
            // The order matters: services are registered, their grammars loaded and the store
            // attached before the listener opens, so no request can reach a server that is half
            // prepared.
            serveur->_initialiserServeurHttp({ServeurGenerique::fabrique<ServiceObtenirBloc>()});
            serveur->chargerGrammaires();
            // Each store encrypts its files under a random key of its own, unrelated to
            // sTrousseau, which encrypts the segments before they are cut into blocks.
            auto trousseau = std::make_shared<Trousseau>();
            trousseau->ajouterCleAleatoire();
            auto stockage = std::make_shared<StockageBlocsLocal>(sEnv->dossier / ("stockage" + std::to_string(i)),
                                                                 std::move(trousseau));
            // The store is shared between the server, which reads blocks from it, and sStockages,
            // through which the tests write blocks directly without an upload request.
            serveur->definirInterfaceStockage(stockage);
            // Port 0 lets the system choose, so the eight servers cannot clash; stocker asks
            // accPort for the real number.
            serveur->lancerServeurHttp("127.0.0.1", 0, sEnv->certServeur, sEnv->cleTls.privee, sEnv->certAC);
            sServeurs.push_back(std::move(serveur));
            sStockages.push_back(std::move(stockage));
        }
        // One key serves for the segments of the whole suite, so a test that wants a decryption
        // failure has to bring another keyring.
        sTrousseau.ajouterCleAleatoire();

        // The schema accepts any JSON object, so a request that lacks a field gets past the
        // grammar and fails at the handler's at() calls. listerVolumes is absent because it has no
        // grammar.
        for (const auto route : {AccesServeurCentral::obtenirCompositionInstantane, AccesServeurCentral::obtenirCompagnonBase,
                                 AccesServeurCentral::pivotRecupSegment})
            sEnv->ecrireGrammaire(grammaire(route), R"({"type": "object"})");
        sSC = std::make_unique<ServeurGenerique>(std::string(kIdSC), Role::cibleStockage, true, sEnv->racine, "0.0.0",
                                                 Configuration(EnvironnementServeur::configuration({{"idSC", kIdSC}})),
                                                 *sEnv->base);
        sSC->_initialiserServeurHttp({ServeurGenerique::fabrique<ServiceSC<AccesServeurCentral::obtenirCompositionInstantane>>(),
                                      ServeurGenerique::fabrique<ServiceSC<AccesServeurCentral::obtenirCompagnonBase>>(),
                                      ServeurGenerique::fabrique<ServiceSC<AccesServeurCentral::pivotRecupSegment>>(),
                                      ServeurGenerique::fabrique<ServiceSC<AccesServeurCentral::listerVolumes>>()});
        sSC->chargerGrammaires();
        sSC->lancerServeurHttp("127.0.0.1", 0);
    }

    static void TearDownTestSuite() {
        // The servers were built on the database owned by sEnv, so they are stopped and destroyed
        // before it is released.
        sSC->arreterServeurHTTP();
        sSC.reset();
        for (auto& serveur : sServeurs) serveur->arreterServeurHTTP();
        sServeurs.clear();
        sStockages.clear();
        sEnv.reset();
    }

    // Packages the bytes (5 data and 3 parity blocks), stores block i on target i and returns the
    // segment's description as the central server gives it.
    static Json stocker(const std::string& iBrut, bool iCompression = true) {
        Segment segment(octetsDe(iBrut));
        // Fernet draws a random initialisation vector for each encryption, so packaging the same
        // text twice gives different blocks with different digests.
        Conditionnement::executer(segment, kCibles - 3, 3, AdaptateurFernet(sTrousseau), iCompression);
        // Packaging supplies the fields about the segment itself, among them taille and
        // quantite_parite, which emballe reads back. The id and the list of blocks are added here.
        Json oMeta = segment.accMetadonnees();
        oMeta["id"] = "seg-" + segment.accCondensat();
        oMeta["blocs"] = Json::array();
        for (std::size_t i = 0; i < segment.accBlocs().size(); ++i) {
            const auto& bloc = segment.accBlocs()[i];
            // The last argument combines the digest and the rank, so two blocks of one segment
            // never share it.
            sStockages[i]->stockerBloc(bloc.accCondensat(), bloc.accBinaire(), "grp-" + bloc.accCondensat() + std::to_string(i));
            oMeta["blocs"].push_back(
                Json{{"adresse", "127.0.0.1"},
                     {"port_stockage", sServeurs[i]->accPort()},
                     {"id_cible", kNomServeur},
                     {"autorisation", construireJeton(sCleAutorite.privee, kAutorite, Role::authoriteStockage,
                                                      TexteJeton(kNomServeur),
                                                      {TexteJeton(valeur(AccesServeurStockage::obtenirBloc))},
                                                      kValiditeJetonDefaut, Json{{"cBloc", bloc.accCondensat()}})},
                     {"condensat", bloc.accCondensat()},
                     {"taille", bloc.accTaille()}});
        }
        return oMeta;
    }

    // The packaged segment (compressed and encrypted, before the erasure code), as the central
    // server relays it in pivot mode.
    static std::string emballe(const Json& iMeta) {
        std::string oEmballe;
        // The number of data blocks, here 8 - 3 = 5. The code leaves the packaged bytes as they
        // are in its first k blocks, so joining those in order is enough and the parity blocks are
        // not read.
        const std::size_t k = iMeta["blocs"].size() - iMeta["quantite_parite"].get<std::size_t>();
        for (std::size_t i = 0; i < k; ++i) {
            oEmballe += texte(sStockages[i]->obtenirBloc(iMeta["blocs"][i]["condensat"].get<std::string>()));
        }
        // Blocks have equal length, so the last data block may end in padding. A packaged size of
        // 1001 bytes gives five blocks of 201, thus 1005 bytes joined, of which the last 4 are cut
        // here.
        oEmballe.resize(iMeta["taille"].get<std::size_t>());
        return oEmballe;
    }

    // Publishes a version of an incremental backup at the central server: its binaries' segments
    // on the targets, its map kept by the server.
    static void publier(const std::string& iVolume, std::int64_t iNumero, const test::VersionProduite& iVersion) {
        // The id under compagnon_base must be the very key under which the map is stored at the
        // end of this method, or the map could not be found from the composition.
        Json composition{{"mode_sauvegarde", "Tar_Incremental"},
                         {"principaux", Json::array()},
                         {"compagnons", Json::array()},
                         {"compagnon_base", iVolume + "-carte-" + std::to_string(iNumero)}};
        // Kept through the whole publication. stocker and emballe, called below, must not take
        // this mutex themselves.
        std::lock_guard verrou(sc().mutex);
        for (std::size_t b = 0; b < iVersion.binaires.size(); ++b) {
            // The version and the rank make the id unique within a volume: inc-bin-1-0 is the
            // first binary of version 1.
            const std::string id = iVolume + "-bin-" + std::to_string(iNumero) + "-" + std::to_string(b);
            Json binaire{{"id", id}, {"source", "test"}, {"taille", 0}, {"segments", Json::array()},
                         {"signature_exp", nullptr}, {"meta_chiffrement", nullptr}};
            std::size_t taille = 0;
            for (const auto& segment : iVersion.binaires[b]) {
                // The same segment is offered in two ways: as blocks on the targets, and as
                // packaged bytes for pivot mode. Both lists grow together, so the rank in segments
                // equals numero_seg. Publishing a version twice would break that, since pivots is
                // appended to and not replaced.
                binaire["segments"].push_back(stocker(segment));
                sc().pivots[id].push_back(emballe(binaire["segments"].back()));
                // Adds up raw sizes. The taille inside each segment's description is the packaged
                // size, after compression and encryption, and the two are not interchangeable.
                taille += segment.size();
            }
            binaire["taille"] = taille;
            composition["principaux"].push_back(std::move(binaire));
        }
        sc().compositions[{iVolume, iNumero}] = std::move(composition);
        sc().cartes[iVolume + "-carte-" + std::to_string(iNumero)] = Codec::encoder(iVersion.carte);
    }

    // One token names every service of K_LISTE_RESSOURCES_RESTAURATION, so a restore can use it
    // for compositions, maps and relayed segments alike. A new one is made at each call, signed
    // with the client's private key.
    static std::string jetonSC() {
        std::vector<TexteJeton> ressources;
        for (const auto service : K_LISTE_RESSOURCES_RESTAURATION) ressources.emplace_back(valeur(service));
        return construireJeton(sEnv->cleClient.privee, kClient, Role::cibleStockage, TexteJeton(kIdSC), ressources,
                               kValiditeJetonDefaut, Json{{"vers", "1.0.0"}}, kDefautAlgoEnc, true);
    }

    static ParametresRecuperation parametresSC(bool iPivot) {
        // Static because the returned structure holds just their addresses, which must outlive the
        // orchestrator built from it. The registry uses the database of sEnv, so this can be
        // called only while the suite is set up.
        static CanalLog canal;
        static RegistreSignatures registre(*sEnv->base);
        return {.serveurCentral = "http://127.0.0.1:" + std::to_string(sSC->accPort()),
                .registre = &registre,
                .pivot = iPivot,
                .canal = &canal,
                .nombreEssaisMax = 1,
                .jetonSc = jetonSC(),
                .concurrenceSeg = 3,
                .indexationSegParBinaire = true};
    }

    static std::string texte(const Octets& iOctets) { return std::string(vueTexte(iOctets)); }

    // The server address and token stay empty because pivot is off: the description of a segment
    // already carries each block's address, port and authorisation. The single attempt by default
    // keeps a closed port from being tried again.
    static RecuperateurBinSeg recuperateur(int iEssais = 1) {
        static CanalLog canal;
        static RegistreSignatures registre(*sEnv->base);
        return RecuperateurBinSeg({.serveurCentral = "",
                                   .registre = &registre,
                                   .pivot = false,
                                   .canal = &canal,
                                   .nombreEssaisMax = iEssais,
                                   .jetonSc = "",
                                   .concurrenceSeg = 3,
                                   .indexationSegParBinaire = true});
    }

    static inline std::unique_ptr<EnvironnementServeur> sEnv;
    // The public half goes into the targets' registry, the private half signs the fetch
    // authorisations made by stocker. Both must come from this one pair.
    static inline CoupleCles sCleAutorite = genererCleAsymetrique();
    // Filled in step with sStockages: index i is the same target in both, and the port written in
    // a description relies on it.
    static inline std::vector<std::unique_ptr<ServeurAvecStockage>> sServeurs;
    static inline std::vector<std::shared_ptr<StockageBlocsLocal>> sStockages;
    static inline Trousseau sTrousseau;
    static inline std::unique_ptr<ServeurGenerique> sSC;
};

TEST_F(RestaurationSegments, TroisCiblesArreteesSurHuitPuisQuatre) {
    const std::string brut = std::string(300000, 'r') + "fin du segment";
    const Json meta = stocker(brut);
    struct Cas {
        std::vector<int> arretees;
        bool reussit;
    };
    // Five blocks are needed. Without 0, 2 and 4, data blocks 1 and 3 join parity blocks 5, 6 and
    // 7, which makes five. Without 5, 6 and 7 the data blocks suffice. Without 0 to 3, blocks 4 to
    // 7 make four, one too few.
    for (const auto& c : std::vector<Cas>{{{0, 2, 4}, true}, {{5, 6, 7}, true}, {{0, 1, 2, 3}, false}}) {
        Json description = meta;
        // Works on the case's own copy of the description, so closed ports do not add up from one
        // case to the next.
        for (const int i : c.arretees) description["blocs"][static_cast<std::size_t>(i)]["port_stockage"] = portFerme();
        SegmentRestauration segment(description);
        if (c.reussit) {
            recuperateur().recupererSegment(Json::object(), segment, 0, sTrousseau);
            EXPECT_EQ(texte(segment.accBinaire()), brut);
            continue;
        }
        const auto erreur = test::capturer<ErreurTraitement>(
            [&] { recuperateur().recupererSegment(Json::object(), segment, 0, sTrousseau); });
        EXPECT_TRUE(erreur.correspondAuCode(CodeErreur::restaurationPasAssezDeBlocs));
        // numeros lists the blocks that did arrive and codants the number required, so the error
        // shows how far the segment was from being rebuilt.
        EXPECT_EQ(erreur.accPrivees().at("numeros"), Json::parse("[4, 5, 6, 7]"));
        EXPECT_EQ(erreur.accPrivees().at("codants"), 5);
    }
}

TEST_F(RestaurationSegments, BlocAltereSurLeDisqueOuMalDecritEcarte) {
    const std::string brut = "segment dont un bloc est altéré sur le disque de sa cible";
    const Json meta = stocker(brut, false);
    // Block 0 altered in its target's store, block 1 described with a wrong size, target 2 stopped.
    const std::string nom = CondensatDonnees.TxtVersNomFichier(meta["blocs"][0]["condensat"].get<std::string>());
    bool altere = false;
    // The file is looked for by the start of its name in every subfolder of the store, which keeps
    // the test independent of how the store arranges its folders.
    for (const auto& entree : fs::recursive_directory_iterator(sStockages[0]->accDossier()))
        if (entree.is_regular_file() && entree.path().filename().string().starts_with(nom)) {
            std::string contenu = test::lireFichier(entree.path());
            // An exclusive or with a nonzero value is certain to change the byte and keeps the
            // file's length, so the damage cannot be told from the size.
            contenu[contenu.size() / 2] ^= 0x5a;
            test::ecrireFichier(entree.path(), contenu);
            altere = true;
        }
    // If no file matched, the test stops here rather than at the list of present blocks, where the
    // cause would be harder to see.
    ASSERT_TRUE(altere);
    Json description = meta;
    // Block 1 is intact on its target; its announced size is one byte too large, which is enough
    // for it to be set aside.
    description["blocs"][1]["taille"] = description["blocs"][1]["taille"].get<std::int64_t>() + 1;
    description["blocs"][2]["port_stockage"] = portFerme();

    SegmentRestauration segment(description);
    // The two stages are called one by one: between download and unpacking the segment still holds
    // its optional blocks, so the test can see which ones were kept.
    TelechargementSegment::executer(segment, RegistreSignatures(*sEnv->base));
    ASSERT_TRUE(segment.accBlocs());
    std::vector<bool> presents;
    for (const auto& bloc : *segment.accBlocs()) presents.push_back(bloc.has_value());
    // Three blocks out is the most that three parity blocks can make up for: the five left, 3 to
    // 7, are exactly the number needed.
    EXPECT_EQ(presents, (std::vector<bool>{false, false, false, true, true, true, true, true}));
    DeconditionnementSegment::executer(Json::object(), segment, sTrousseau);
    EXPECT_EQ(texte(segment.accBinaire()), brut);
}

TEST_F(RestaurationSegments, BlocsDeDonneesDemandesDAbordPariteSeulementSurEchec) {
    // The parity blocks' targets refuse every connection: while the data blocks come they are
    // never asked (no failure is recorded), and a data block that fails has them asked.
    const std::string brut = std::string(200000, 'k') + "blocs de données d'abord";
    const Json meta = stocker(brut);
    // fermes replaces ports by closed ones, malDecrits adds one byte to the announced size of
    // blocks whose targets still answer, and echecVu tells whether a failure must have been
    // recorded.
    struct Cas {
        std::vector<int> fermes;
        std::vector<int> malDecrits;
        std::vector<bool> presents;
        bool echecVu;
    };
    // In the first case the five data blocks come and the closed parity ports go unnoticed. In the
    // second, block 1 is rejected, so parity is asked: block 5 completes 0, 2, 3 and 4, while 6
    // and 7 cannot be reached.
    const std::vector<Cas> cas{
        {{5, 6, 7}, {}, {true, true, true, true, true, false, false, false}, false},
        {{6, 7}, {1}, {true, false, true, true, true, true, false, false}, true},
    };
    for (const auto& c : cas) {
        Json description = meta;
        for (const int i : c.fermes) description["blocs"][static_cast<std::size_t>(i)]["port_stockage"] = portFerme();
        for (const int i : c.malDecrits) {
            auto& taille = description["blocs"][static_cast<std::size_t>(i)]["taille"];
            taille = taille.get<std::int64_t>() + 1;
        }
        // A new record for each case, so a failure seen in one cannot appear in the next.
        EtatCibles cibles;
        SegmentRestauration segment(description);
        TelechargementSegment::executer(segment, RegistreSignatures(*sEnv->base), &cibles);
        ASSERT_TRUE(segment.accBlocs());
        std::vector<bool> presents;
        for (const auto& bloc : *segment.accBlocs()) presents.push_back(bloc.has_value());
        EXPECT_EQ(presents, c.presents);
        // The eight targets share this name, so one query covers a failure of any of them.
        EXPECT_EQ(cibles.defaillante(std::string(kNomServeur)), c.echecVu);
        DeconditionnementSegment::executer(Json::object(), segment, sTrousseau);
        EXPECT_EQ(texte(segment.accBinaire()), brut);
    }
}

TEST_F(RestaurationSegments, BinaireDeSeptSegmentsEcritDansLOrdre) {
    BinaireRestauration binaire{.meta = Json{{"id", "bin-1"}, {"source", "test"}}, .segments = {}};
    std::string attendu;
    for (int i = 0; i < 7; ++i) {
        // Segments differ in letter and in length, from 20000 to 20006 letters, so a swap, a
        // repeat or a shifted write would change the joined result.
        const std::string brut = "segment " + std::to_string(i) + " " + std::string(20000 + i, static_cast<char>('a' + i));
        attendu += brut;
        binaire.segments.emplace_back(stocker(brut));
    }
    SortieMemoire sortie;
    // Three segments may be fetched at once and can finish out of order, while the output must
    // follow the order of the binary. The size passed in and the size returned are both the raw
    // total.
    EXPECT_EQ(recuperateur().recupererBinaire(binaire, sortie, 0, static_cast<std::int64_t>(attendu.size()), nullptr,
                                              sTrousseau),
              static_cast<std::int64_t>(attendu.size()));
    EXPECT_EQ(texte(sortie.accOctets()), attendu);

    // A segment whose key is not the keyring's fails the binary, without retry.
    Trousseau autre;
    // The blocks still arrive and can be joined; it is Fernet's authentication that rejects the
    // other key.
    autre.ajouterCleAleatoire();
    SortieMemoire rejet;
    EXPECT_THROW(recuperateur().recupererBinaire(binaire, rejet, 0, 0, nullptr, autre), Probleme);
}

TEST_F(RestaurationSegments, VersionsIncrementalesRestaureesParLOrchestrateur) {
    // The tree contains names such as gardé.txt, which need a UTF-8 character locale. setlocale
    // returns null when the system lacks this one, and the test stops there.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    test::DossierTemp temp;
    const fs::path source = temp / "source";
    // Between the two versions a.txt changes, gardé.txt moves, efface.txt disappears and
    // nouveau.txt is added, so replaying has to overwrite, move, delete and create.
    test::ecrire(source / "a.txt", "A0");
    test::ecrire(source / "sous/gardé.txt", std::string(2621440, 'g'));
    test::ecrire(source / "efface.txt", "E");
    const auto v0 = test::sauvegarderVersion(source, test::carteVide());
    test::ecrire(source / "a.txt", "A1");
    // The content does not change with the move, so version 1 records the new path while the bytes
    // stay in version 0. This is what makes the selection below span two increments.
    fs::rename(source / "sous/gardé.txt", source / "déplacé.txt");
    fs::remove(source / "efface.txt");
    test::ecrire(source / "nouveau.txt", "N");
    // Passing the map of version 0 is what makes this backup an increment; the first one started
    // from an empty map.
    const auto v1 = test::sauvegarderVersion(source, Codec::encoder(v0.carte));
    publier("inc", 0, v0);
    publier("inc", 1, v1);
    const auto attendu = test::contenus(source);
    const auto carte = CarteSauvegarde::chargerDict(v1.carte);
    const auto selection = calculFichiersRestauration(carte, std::nullopt);
    // One group per increment that holds contents: version 0 for déplacé.txt, version 1 for a.txt
    // and nouveau.txt.
    ASSERT_EQ(selection.groupes.size(), 2u);

    // Both transports must give the same tree: blocks taken from the targets, then packaged
    // segments relayed by the central server.
    for (const bool pivot : {false, true}) {
        // File by file from the increments that hold the contents.
        const fs::path selectif = temp / ("selectif" + std::to_string(pivot));
        fs::create_directories(selectif);
        ExtractionSecurisee extracteur;
        for (const auto& [increment, groupe] : selection.groupes) {
            // An orchestrator handles one increment, so a selective restore takes one per group,
            // all writing into the same folder. The extractor is passed by address and has to
            // outlive them.
            Orchestrateur orchestrateur(parametresSC(pivot), sTrousseau,
                                        {.nomVolume = "inc", .idVolume = "", .numeroInstantane = increment,
                                         .destination = selectif, .verification = false, .selection = groupe,
                                         .extracteur = &extracteur});
            EXPECT_TRUE(orchestrateur.executer().empty());
        }
        EXPECT_EQ(test::contenus(selectif), attendu) << "pivot " << pivot;
    }

    // Increments replayed in order, with verification.
    const fs::path rejeu = temp / "rejeu";
    fs::create_directories(rejeu);
    ExtractionSecurisee extracteur;
    // The order is part of the result: playing version 1 before version 0 would bring back the old
    // a.txt and efface.txt.
    for (std::int64_t n = 0; n <= 1; ++n) {
        Orchestrateur orchestrateur(parametresSC(false), sTrousseau,
                                    {.nomVolume = "inc", .idVolume = "", .numeroInstantane = n, .destination = rejeu,
                                     .verification = true, .selection = std::nullopt, .extracteur = &extracteur});
        EXPECT_TRUE(orchestrateur.executer().empty());
    }
    EXPECT_EQ(test::contenus(rejeu), attendu);

    // A binary whose blocks are all lost: its selected files are reported with its segment, the
    // others restored.
    {
        // The braces around this lock release it before the restore below, whose requests make the
        // handlers take the same mutex.
        std::lock_guard verrou(sc().mutex);
        for (auto& segment : sc().compositions[{"inc", 1}]["principaux"][0]["segments"])
            for (auto& bloc : segment["blocs"]) bloc["port_stockage"] = portFerme();
    }
    const fs::path partiel = temp / "partiel";
    fs::create_directories(partiel);
    // Gathers the reports of both increments, because the failures of version 1 must not stop the
    // restore of what version 0 holds.
    std::vector<ErreurRestFichier> erreurs;
    for (const auto& [increment, groupe] : selection.groupes) {
        Orchestrateur orchestrateur(parametresSC(false), sTrousseau,
                                    {.nomVolume = "inc", .idVolume = "", .numeroInstantane = increment,
                                     .destination = partiel, .verification = false, .selection = groupe,
                                     .extracteur = &extracteur});
        for (auto& erreur : orchestrateur.executer()) erreurs.push_back(std::move(erreur));
    }
    std::set<std::string> enErreur;
    for (const auto& erreur : erreurs) {
        EXPECT_EQ(erreur.cat_erreur, "segmentPerdu");
        // The report names the lost segment by its rank in the binary and lists its eight blocks,
        // since every port of that segment was closed.
        EXPECT_EQ(erreur.erreur.at("segments_perdus").at(0).at("numero_segment"), 0);
        EXPECT_EQ(erreur.erreur["segments_perdus"][0].at("blocs_manquants").size(), 8u);
        enErreur.insert(erreur.fichier.generic_string());
    }
    EXPECT_EQ(enErreur, (std::set<std::string>{"a.txt", "nouveau.txt"}));
    // The moved file survives the loss of version 1's binary because its bytes are in version 0.
    // The two failed files leave nothing behind in the folder.
    EXPECT_EQ(test::contenus(partiel), (std::map<std::string, std::string>{{"déplacé.txt", std::string(2621440, 'g')}}));

    // Destinations that do not suit the volume.
    for (const std::string& destination : std::vector<std::string>{"-", (temp / "fichier").string()}) {
        Orchestrateur orchestrateur(parametresSC(false), sTrousseau,
                                    {.nomVolume = "inc", .idVolume = "", .numeroInstantane = 0,
                                     .destination = destination, .verification = false, .selection = std::nullopt,
                                     .extracteur = &extracteur});
        // The orchestrator is built outside the captured call, so the refusal is expected from
        // executer and not from the constructor.
        EXPECT_TRUE(test::capturer<ErreurTraitement>([&] { orchestrateur.executer(); })
                        .correspondAuCode(CodeErreur::restDestIncompatibleVolume))
            << destination;
    }
}

TEST_F(RestaurationSegments, CommandeRestauration) {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    test::DossierTemp temp;
    const fs::path source = temp / "source";
    test::ecrire(source / "gardé.txt", "G");
    test::ecrire(source / "a.txt", "A0");
    const auto v0 = test::sauvegarderVersion(source, test::carteVide());
    test::ecrire(source / "a.txt", "A1");
    test::ecrire(source / "nouveau.txt", "N");
    const auto v1 = test::sauvegarderVersion(source, Codec::encoder(v0.carte));
    publier("cmd", 0, v0);
    publier("cmd", 1, v1);
    {
        std::lock_guard verrou(sc().mutex);
        // nombre_fichiers counts versions, so 2 makes version 1 the last one. The first date is
        // the one that names the default folder of version 0 further down.
        sc().volumes = Json::array({Json{{"nom", "cmd"}, {"id", "vol-cmd"}, {"mode_sauvegarde", "Tar_Incremental"},
                                         {"nombre_fichiers", 2},
                                         {"detail_versions", Json::array({Json{{"horodatage", "2024-03-05T10:00:00.5+01:00"}},
                                                                          Json{{"horodatage", "2024-03-06T14:07:09.123456+01:00"}}})}}});
    }
    // A linked agent: parameters, its signing key and the user's keyring in the state database.
    Configuration::enregistrerValeursParams(*sEnv->base, {{P::serveurCentral, "http://127.0.0.1:" + std::to_string(sSC->accPort())},
                                                          {P::confCentrale, "off"},
                                                          {P::idSC, std::string(kIdSC)},
                                                          {P::compte, "compte-1"},
                                                          {P::idCible, std::string(kClient)},
                                                          {P::urlWS, "wss://127.0.0.1:1"}});
    // The command receives no key as an argument: it has to find the private key of kClient, the
    // name stored as idCible, in this database.
    RegistreSignatures(*sEnv->base).enregisterCoupleSignature(kClient, Role::cibleStockage, sEnv->cleClient.privee,
                                                              sEnv->cleClient.publique);
    // This must be the keyring that encrypted the published segments, otherwise the restore could
    // fetch them but not decrypt them.
    sTrousseau.enregistrerDansBase(*sEnv->base);
    const fs::path prefixe = temp / "prefixe";
    const auto restaurer = [&](Json iOptions) {
        // The catalogue's defaults of the command's options, as the command line gives them.
        Json valeurs = EnvironnementServeur::configuration();
        // A parameter without a default in the catalogue becomes an explicit null, so its key is
        // present whichever options a case passes.
        for (const auto p : {P::sortieRest, P::idVolume, P::numeroInstantane, P::verification, P::pivot,
                             P::selectionFichiers, P::concurrenceSegments, P::forcerRestComplete,
                             P::indexationSegParBinaire, P::gestionCle, P::surchargeJeton, P::guiLiaison,
                             P::timeoutGuiLocale, P::testRest, P::json})
            valeurs[std::string(nom(p))] = parametre(p).defaut.value_or(Json(nullptr));
        // Values are laid in three layers: catalogue defaults, then these common values, then the
        // case's own options, which win. That is how a refusal case can replace the volume name.
        valeurs.update(Json{{"nomVolumeRest", "cmd"}, {"restPrefix", prefixe.string()}, {"nbEssaisRest", 1}});
        for (auto& [cle, valeur] : iOptions.items()) valeurs[cle] = valeur;
        CanalLog canal;
        return CommandeRestauration::restaurer(Configuration(valeurs), *sEnv->base, false, canal);
    };

    // The last version by default, file by file; then a test restore that leaves nothing behind.
    const fs::path complet = temp / "complet";
    fs::create_directories(complet);
    // An empty object means that no file failed; refusals and partial restores come out as
    // exceptions instead.
    EXPECT_EQ(restaurer({{"sortieRest", complet.string()}}), Json::object());
    EXPECT_EQ(test::contenus(complet), test::contenus(source));
    EXPECT_EQ(restaurer({{"testRest", "on"}}), Json::object());
    // is_empty throws on a missing path, so this also requires the command to have created the
    // prefix folder, which the test itself did not do.
    EXPECT_TRUE(fs::is_empty(prefixe));

    struct Refus {
        std::string nom;
        Json options;
        CodeErreur code;
    };
    // Every entry changes a call that is otherwise valid, so the refusal has one cause. The last
    // one relies on the folder filled by the first restore above.
    const std::vector<Refus> refus = {
        {"version au-delà de la dernière", {{"numeroInstantane", 2}, {"sortieRest", (temp / "vide").string()}},
         CodeErreur::volumeVersionInexistante},
        {"volume inconnu", {{"nomVolumeRest", "autre"}}, CodeErreur::volumeInconnu},
        {"identifiant d'un autre volume", {{"idVolume", "vol-autre"}}, CodeErreur::volumeInconnu},
        {"clé master interactive", {{"gestionCle", "cle_master_interactive"}}, CodeErreur::actionNonAutorisee},
        {"dossier non vide", {{"sortieRest", complet.string()}}, CodeErreur::restaurationIncDestinationNonVide},
    };
    // Exists and stays empty, so the folder cannot be the reason for the refusal of version 2.
    fs::create_directories(temp / "vide");
    for (const auto& r : refus) {
        // Written out instead of using the capture helper, so an accepted call is reported under
        // the case's name and the remaining cases still run.
        try {
            restaurer(r.options);
            ADD_FAILURE() << r.nom;
        } catch (const Probleme& e) {
            EXPECT_TRUE(e.correspondAuCode(r.code)) << r.nom << " : " << e.versTexte();
            if (r.code == CodeErreur::volumeVersionInexistante) {
                // The error tells the highest number that can be asked for: two versions numbered
                // from 0 give 1.
                EXPECT_EQ(e.accPubliques().at("version_max"), 1);
            }
        }
    }

    // Version 0 into the default folder, named after the version's date.
    EXPECT_EQ(restaurer({{"numeroInstantane", 0}}), Json::object());
    // No output folder was given, so one is made under the prefix from the volume name and the
    // date; the half second of the timestamp is not part of it. nouveau.txt is absent and a.txt
    // holds A0, as they were at version 0.
    EXPECT_EQ(test::contenus(prefixe / "cmd-version-05-03-2024-10-00-00"),
              (std::map<std::string, std::string>{{"gardé.txt", "G"}, {"a.txt", "A0"}}));

    // The binary of version 1 lost: two of three selected files fail, all of them when only those are asked.
    {
        // Released before the restores below, for the same reason as in the orchestrator's test.
        // Version 0 is left alone, so gardé.txt remains within reach.
        std::lock_guard verrou(sc().mutex);
        for (auto& segment : sc().compositions[{"cmd", 1}]["principaux"][0]["segments"])
            for (auto& bloc : segment["blocs"]) bloc["port_stockage"] = portFerme();
    }
    const fs::path partiel = temp / "partiel";
    fs::create_directories(partiel);
    // A partial restore is a failure whose public details are the report.
    const auto incomplete = test::capturer<ErreurTraitement>([&] {
        restaurer({{"sortieRest", partiel.string()}, {"selectionFichiers", Json::array({"a.txt", "nouveau.txt", "gardé.txt"})}});
    });
    EXPECT_TRUE(incomplete.correspondAuCode(CodeErreur::restaurationIncomplete));
    const Json& rapport = incomplete.accPubliques();
    EXPECT_EQ(rapport.at("nb_fichiers_ko"), 2);
    EXPECT_EQ(rapport.at("nb_fichiers_ok"), 1);
    EXPECT_EQ(rapport.at("fichiers_err").size(), 2u);
    // The failure does not undo what worked: the file that could be restored stays in place.
    EXPECT_EQ(test::contenus(partiel), (std::map<std::string, std::string>{{"gardé.txt", "G"}}));
    const fs::path echec = temp / "echec";
    fs::create_directories(echec);
    // With no file restored at all, the code differs from that of a partial restore, so a caller
    // can tell the two apart without reading the report.
    EXPECT_TRUE(test::capturer<ErreurTraitement>([&] {
                    restaurer({{"sortieRest", echec.string()}, {"selectionFichiers", Json::array({"a.txt", "nouveau.txt"})}});
                }).correspondAuCode(CodeErreur::restaurationEchecTotal));
}

}  // namespace
}  // namespace olvex
