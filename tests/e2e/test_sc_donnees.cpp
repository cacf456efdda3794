// The central server's data services as a real process beside storage targets served in this
// process over HTTPS: allocation of targets, registration of versions with their proofs of
// storage, free segments, compositions read back, and segments relayed through the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "cible/persistance_locale.hpp"
#include "cible/serveur_avec_stockage.hpp"
#include "cible/services_blocs_http.hpp"
#include "commun/base_etat.hpp"
#include "commun/codec.hpp"
#include "commun/probleme.hpp"
#include "crypto/certificats.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/condensat.hpp"
#include "crypto/jeton.hpp"
#include "crypto/jeton_verification.hpp"
#include "crypto/registre_signatures.hpp"
#include "crypto/trousseau.hpp"
#include "outils/outils_test.hpp"
#include "outils/serveur_sc_test.hpp"
#include "reseau/client_http.hpp"
#include "reseau/routes.hpp"

// The suite reaches the server by three ways: admin commands run as processes, signed calls to its
// running process, and direct reads and writes in its SQLite file. The direct writes take the
// place of what linking and allocation record, so a version can be registered from rows and signed
// proofs, without any block being sent. Six targets served here sign with keys the tests hold and
// give real storage when a segment is relayed. The tests share one account, one agent and one
// database, so each uses its own volume names and seeds, and allocations lower the targets' room
// from one test to the next.
extern char** environ;

namespace olvex {
namespace {

namespace fs = std::filesystem;
using A = AccesServeurCentral;

using test::binaireSC;

Json admin(const fs::path& iDossier, std::vector<std::string> iArguments) {
    // The program and its folder go in front of the caller's arguments, so callers give just the
    // subcommand and its options.
    iArguments.insert(iArguments.begin(), {binaireSC(), "--dossier", iDossier.string()});
    const auto resultat = test::executer(iArguments);
    EXPECT_EQ(resultat.statut, 0) << resultat.erreur;
    // A command that prints nothing gives a null value. A caller that then reads a field with at()
    // gets an exception, which follows the failed check on the exit status.
    return resultat.sortie.empty() ? Json() : Codec::decoder(resultat.sortie);
}

// A storage target: its own state database, block store and HTTPS listener with a certificate
// of the server's authority; or only a record for the two that may never be allocated.
struct Cible {
    // The agent is held in this type as well, with its id and keys alone.
    std::string id;
    // For a live target, a copy of the pair its own server signs with; for the two others and the
    // agent, a pair made during setup.
    CoupleCles cles;
    std::int64_t port = 0;
    // Members are destroyed in reverse order: the server first, then the store and the database it
    // was built on, and last the folder that contains their files. Reordering them would break
    // this.
    std::unique_ptr<test::DossierTemp> dossier;
    std::unique_ptr<BaseEtat> base;
    std::shared_ptr<StockageBlocsLocal> stockage;
    std::unique_ptr<ServeurAvecStockage> serveur;
};

// One server with an account, its agent and six targets able to take blocks, plus one
// disconnected target and one without room: neither may ever be allocated.
class DonneesSC : public ::testing::Test {
protected:
    // Counted in bytes and given to the account at creation. A block of kQuota + 1 = 1000001 bytes
    // is what the refusal test uses to exceed it.
    static constexpr std::int64_t kQuota = 1'000'000;

    static void SetUpTestSuite() {
        test::initialiserDossiers();
        sDossier = std::make_unique<test::DossierTemp>("olvex-sc-donnees");
        const auto dossier = sDossier->chemin() / "sc";
        // init comes first: it creates the folder's identity, keys and database, on which the
        // account commands and the server's start depend.
        sIdSC = admin(dossier, {"init", "--hote", "localhost", "--port", "8443"}).at("idSC").get<std::string>();
        sCompte = admin(dossier, {"creer-compte", "acme", "--quota", std::to_string(kQuota)}).at("id").get<std::string>();
        // Exists so that a proof can name a real account that is not the agent's.
        sAutreCompte = admin(dossier, {"creer-compte", "autre", "--quota", "1000"}).at("id").get<std::string>();
        sCertAC = test::lireFichier(dossier / "ac.pem");

        // A fatal failure inside the helper would only leave the helper. This wrapper ends the
        // setup as well, before anything is built on a server that did not start.
        ASSERT_NO_FATAL_FAILURE(test::lancerServeurSC(dossier, sPid, {"--port", "0"}));
        // Port 0 leaves the choice to the system, so the port given to init is not the one in use,
        // and the address can be read only after the start.
        sUrl = Codec::decoder(test::lireFichier(dossier / "serveur.json")).at("url").get<std::string>();

        const auto idAgent = "agent-" + std::to_string(::getpid());
        sAgent.id = idAgent;
        sAgent.cles = genererCleAsymetrique();
        enregistrerAgent(idAgent, sCompte, sAgent.cles.publique);
        std::string clePubliqueSC;
        {
            BaseEtat bd(base(), false);
            // The key with which the server signs block orders. The targets need it to check them,
            // so it is read from the server's own registry before the first target starts.
            clePubliqueSC = *RegistreSignatures(bd).accClePublique(sIdSC, TexteJeton(Role::authoriteStockage));
        }
        // The authority's private key, with which setup issues two certificates for a live target:
        // one for its HTTPS listener, one for the key that signs proofs.
        const auto cleAC = test::lireFichier(dossier / "ac.key");
        for (int i = 0; i < 8; ++i) {
            Cible c{.id = "cible-" + std::to_string(i)};
            // This has to come before the target is registered: demarrerCible fills in the keys
            // and the port that the two insertions below use.
            if (i < 6) demarrerCible(c, clePubliqueSC, cleAC);
            else c.cles = genererCleAsymetrique();
            enregistrerAgent(c.id, sCompte, c.cles.publique);
            // Each excluded target fails one condition only: cible-6 has plenty of room but is
            // disconnected, cible-7 is connected but has 10 bytes. If either filter were dropped,
            // one of them could be allocated.
            const bool connectee = i != 6;
            const std::int64_t espace = i == 7 ? 10 : 1'000'000'000;
            // The share granted at linking: its certificate is for the key that signs the proofs.
            const auto partage =
                Json{{"cert_cible", Certificats::feuilleCible(c.cles.publique, c.id, cleAC, 2, sCertAC)}};
            BaseEtat bd(base(), false);
            bd.executeEtCharge(
                "INSERT OR REPLACE INTO sc_cible (id_agent, hote, port, espace_libre, connectee, parametres_partage) "
                "VALUES (?, '127.0.0.1', ?, ?, ?, ?)",
                {c.id, i < 6 ? c.port : std::int64_t{1}, espace, static_cast<std::int64_t>(connectee),
                 Codec::encoder(partage)});
            // The target's server refers to the database behind a smart pointer. Moving the
            // structure moves the pointer and not the database, so the reference held by the
            // running server stays valid.
            sCibles.push_back(std::move(c));
        }
    }

    // A target as linking and share activation leave it: the authority's key in its registry,
    // its certificate, its store.
    static void demarrerCible(Cible& ioCible, const std::string& iClePubliqueSC, const std::string& iCleAC) {
        ioCible.dossier = std::make_unique<test::DossierTemp>("olvex-cible");
        ioCible.base = std::make_unique<BaseEtat>(ioCible.dossier->chemin() / "vorlane.sqlite");
        // Only the public key is given: the target checks the server's orders and cannot sign any
        // in its place.
        RegistreSignatures(*ioCible.base)
            .enregisterCoupleSignature(sIdSC, TexteJeton(Role::authoriteStockage), std::nullopt, iClePubliqueSC);
        // Starts from the defaults and sets idSC to the id created by init, the same id under
        // which the authority's key was just registered.
        Json config = defautsPConf();
        config["nbMaxThreads"] = 4;
        config["idSC"] = sIdSC;
        ioCible.serveur = std::make_unique<ServeurAvecStockage>(
            ioCible.id, Role::cibleStockage, true, test::racineSources() / "Cible_Stockage", "0.0.0",
            Configuration(config), *ioCible.base);
        // Two services are enough: store and fetch. When a test loses a block, it deletes it
        // through the store object and not through a request.
        ioCible.serveur->_initialiserServeurHttp(
            {ServeurGenerique::fabrique<ServiceStockerBloc>(), ServeurGenerique::fabrique<ServiceObtenirBloc>()});
        ioCible.serveur->chargerGrammaires();
        auto trousseau = std::make_shared<Trousseau>();
        trousseau->ajouterCleAleatoire();
        ioCible.stockage = std::make_shared<StockageBlocsLocal>(ioCible.dossier->chemin() / "stockage", std::move(trousseau));
        ioCible.serveur->definirInterfaceStockage(ioCible.stockage);
        // This pair serves the HTTPS listener alone. Proofs are signed with the server's own pair,
        // copied below, so the two certificates of a target cover different keys under the same id
        // and authority.
        const auto tls = genererCleAsymetrique();
        ioCible.serveur->lancerServeurHttp("127.0.0.1", 0,
                                           Certificats::feuilleCible(tls.publique, ioCible.id, iCleAC, 2, sCertAC),
                                           tls.privee, sCertAC);
        // The port is known only once the listener is open.
        ioCible.port = ioCible.serveur->accPort();
        // Copied so that segmentStocke can sign a proof exactly as the target itself would.
        ioCible.cles = {.privee = ioCible.serveur->accClePrvServeur(), .publique = ioCible.serveur->accClePubServeur()};
    }

    static void TearDownTestSuite() {
        // The server process stops before the targets it may call, and the folder with its
        // database is removed last.
        test::arreterServeurSC(sPid);
        // The two targets that are mere records have no server, hence the test on the pointer.
        for (auto& c : sCibles)
            if (c.serveur) c.serveur->arreterServeurHTTP();
        sCibles.clear();
        sDossier.reset();
    }

    // The running server works on this same file, so what a test writes here is seen by its next
    // request, and what a request changes can be read back here.
    static fs::path base() { return sDossier->chemin() / "sc" / "olvex-sc.sqlite"; }

    // What linking records for an agent: its account and its public key.
    static void enregistrerAgent(const std::string& iIdAgent, const std::string& iCompte, const std::string& iCle) {
        // The connection lasts for this call. Inserting is not repeatable for the same id, unlike
        // the rows of targets, which are replaced.
        BaseEtat bd(base(), false);
        bd.executeEtCharge(
            "INSERT INTO sc_agent (id, compte, nom_appareil, date_liaison) VALUES (?, ?, 'poste', datetime('now'))",
            {iIdAgent, iCompte});
        // Targets and the agent are registered under the same role; what makes a target is its row
        // in sc_cible with a granted share.
        RegistreSignatures(bd).enregisterCoupleSignature(iIdAgent, TexteJeton(Role::cibleStockage), std::nullopt, iCle);
    }

    static ParametresAppel appel(Json iRequete = Json()) {
        // Calls are signed by the agent and addressed to this server's id. A single attempt means
        // that a refusal comes back at once.
        ParametresAppel oParametres{.expediteur = TexteJeton(sAgent.id),
                                    .signature = sAgent.cles.privee,
                                    .role = TexteJeton(Role::cibleStockage),
                                    .destinataire = DestinataireJeton(TexteJeton(sIdSC)),
                                    .certAC = sCertAC,
                                    .nEssais = 1};
        // A null value leaves the request unset, which is how listerVolumes is called; an empty
        // object would be sent as a request.
        if (!iRequete.is_null()) oParametres.requete = std::move(iRequete);
        return oParametres;
    }

    static Json appelJson(const CheminService& iService, Json iRequete, ChampsRequete iChamps = {}) {
        // iChamps travels beside the JSON request, for contents such as the backup map that are
        // sent as fields of their own.
        auto parametres = appel(std::move(iRequete));
        parametres.autresChamps = std::move(iChamps);
        return std::get<Json>(appelSecurise(sUrl, iService, TypeReponse::dictionnaire, parametres));
    }

    // The refusal's code as the server detected it.
    static std::optional<CodeErreur> codeRefus(const CheminService& iService, Json iRequete, ChampsRequete iChamps = {},
                                               Json* oPubliques = nullptr) {
        // Only errors reported by the server are caught. Any other exception, such as one raised
        // on the client's side, goes through and fails the test.
        try {
            appelJson(iService, std::move(iRequete), std::move(iChamps));
        } catch (const ErreurAppelExterne& e) {
            if (oPubliques != nullptr) *oPubliques = e.accPubliques();
            return e.accCodeExterne();
        }
        // Reached when the server accepts the call. The failure is recorded here with the
        // service's name, and the empty result also fails the caller's comparison.
        ADD_FAILURE() << iService.texte() << " : accepté";
        return std::nullopt;
    }

    static Json demandeBlocs(const std::vector<std::pair<std::string, std::int64_t>>& iBlocs, int iK) {
        // The first iK blocks are data and the rest parity: four blocks with iK = 3 mark rank 3
        // alone as parity.
        Json blocs = Json::array();
        for (std::size_t i = 0; i < iBlocs.size(); ++i)
            blocs.push_back(Json{{"condensat", iBlocs[i].first},
                                 {"taille", iBlocs[i].second},
                                 {"parite", static_cast<int>(i) >= iK}});
        return Json{{"source", sAgent.id}, {"blocs", std::move(blocs)}};
    }

    // The room recorded for each target.
    static std::map<std::string, std::int64_t> espacesLibres() {
        // Reads the eight targets, the two excluded ones too, so comparing two readings also shows
        // room taken from a target that should not have been touched.
        BaseEtat bd(base(), false);
        std::map<std::string, std::int64_t> oEspaces;
        for (const auto& ligne : bd.executeEtCharge("SELECT id_agent, espace_libre FROM sc_cible"))
            oEspaces[ligne.texte("id_agent")] = ligne.entier("espace_libre");
        return oEspaces;
    }

    // iId has to be one of the eight ids. The reference stays valid through the tests because the
    // vector is not changed after setup.
    static const Cible& cible(const std::string& iId) {
        return *std::find_if(sCibles.begin(), sCibles.end(), [&](const Cible& c) { return c.id == iId; });
    }

    // A segment of m blocks allocated to and stored on the first m targets, described as the
    // agent registers it.
    static Json segmentStocke(const std::string& iGraine, int iK, int iParite, const Json& iRemplacementPreuve = {}) {
        // The size depends on the length of the seed. The block size is rounded up so that iK
        // blocks can hold it all: the seed "faux" gives 1004 bytes, and with iK = 3 blocks of
        // (1004 + 2) / 3 = 335 bytes, 1005 in total.
        const std::int64_t taille = 1000 + static_cast<std::int64_t>(iGraine.size());
        const auto tailleBloc = (taille + iK - 1) / iK;
        Json preuves = Json::array();
        BaseEtat bd(base(), false);
        for (int i = 0; i < iK + iParite; ++i) {
            // No bytes are sent to a target here: a block exists as its digest, its two rows in
            // the database and its proof, which is what registration is judged on.
            const auto condensat = CondensatDonnees.condensatTxt(iGraine + "-bloc-" + std::to_string(i));
            // Block i goes to target i. The largest segments here have five blocks, which leaves
            // cible-5 free to play the target that was not allocated.
            const auto& c = sCibles[static_cast<std::size_t>(i)];
            // Replacing instead of inserting lets a test build the same seed several times. The
            // lease runs for an hour, longer than a test needs.
            bd.executeEtCharge(
                "INSERT OR REPLACE INTO sc_placement (compte, condensat, id_cible, expiration) VALUES (?, ?, ?, ?)",
                {sCompte, condensat, c.id, static_cast<std::int64_t>(std::time(nullptr)) + 3600});
            // The group name is built from the seed, which lets a test find these rows again, as
            // with test-abandonne or test-supplante. One target is named for each block.
            bd.executeEtCharge(
                "INSERT OR REPLACE INTO sc_allocation (grp_alloc, rang, compte, condensat, taille, expiration, cibles) "
                "VALUES (?, ?, ?, ?, ?, strftime('%s', 'now') + 3600, ?)",
                {"test-" + iGraine, static_cast<std::int64_t>(i), sCompte, condensat, tailleBloc,
                 Codec::encoder(Json::array({c.id}))});
            // These values make a valid proof: the target's key and id, the server as audience,
            // the agent's account and the allocated size.
            std::string cle = c.cles.privee, compte = sCompte, destinataire = sIdSC, emetteur = c.id;
            std::int64_t tBloc = tailleBloc;
            // A replacement spoils block 1 alone, and just the fields it names, so the other
            // proofs stay valid and the refusal has one cause. Without a replacement the parameter
            // is null and this is skipped.
            if (i == 1 && !iRemplacementPreuve.is_null()) {
                cle = iRemplacementPreuve.value("cle", cle);
                compte = iRemplacementPreuve.value("prn", compte);
                destinataire = iRemplacementPreuve.value("aud", destinataire);
                tBloc = iRemplacementPreuve.value("tBloc", tBloc);
                emetteur = iRemplacementPreuve.value("iss", emetteur);
            }
            preuves.push_back(construirePreuve(condensat, static_cast<std::uint64_t>(tBloc), cle, emetteur, destinataire,
                                               RessourcesJetons::preuve_stockage, compte, 259200));
        }
        // The digest is that of the seed, so a test can compare what it reads back. The proofs are
        // listed in block order, data first and parity last, and they alone say where the blocks
        // are.
        return Json{{"condensat", CondensatDonnees.condensatTxt(iGraine)},
                    {"format_parite", "Zfec"},
                    {"format_chiffrement", "Cryptography.Fernet.Bin"},
                    {"format_compression", nullptr},
                    {"taille", taille},
                    {"quantite_parite", iParite},
                    {"preuves_blocs", std::move(preuves)}};
    }

    static Json version(const std::string& iVolume, Json iSegments, Json iCompagnons = Json::array()) {
        // num_dernier_instantane is the version the backup was built on, -1 for none. A second
        // version of a volume must set it to 0, or it is refused as concurrent. The size 4242 is
        // arbitrary and serves to recognise the binary when read back.
        return Json{{"source", sAgent.id},
                    {"nom_volume", iVolume},
                    {"mode_sauvegarde", "Tar_Incremental"},
                    {"principaux", Json::array({Json{{"taille", 4242}, {"meta_chiffrement", nullptr}, {"segments", std::move(iSegments)}}})},
                    {"compagnons", std::move(iCompagnons)},
                    {"erreurs_partielles", false},
                    {"id_op", nullptr},
                    {"num_dernier_instantane", -1}};
    }

    static Json volume(const std::string& iNom) {
        // Asks the server rather than the database, so it sees a volume as a client would.
        for (const auto& v : appelJson(A::listerVolumes, Json()))
            if (v["nom"] == iNom) return v;
        // Null means the volume does not exist, which the tests use to show that refused versions
        // left nothing behind.
        return Json();
    }

    static inline std::unique_ptr<test::DossierTemp> sDossier;
    static inline pid_t sPid = -1;
    static inline std::string sIdSC, sCompte, sAutreCompte, sCertAC, sUrl;
    static inline Cible sAgent;
    static inline std::vector<Cible> sCibles;
};

TEST_F(DonneesSC, AllocationDeCiblesDistinctesAvecAlternativesEtAutorisations) {
    std::vector<std::pair<std::string, std::int64_t>> blocs;
    // The sizes run from 300 to 303. As they all differ, a size taken from the wrong target would
    // show in the comparison of rooms.
    for (int i = 0; i < 4; ++i) blocs.emplace_back(CondensatDonnees.condensatTxt("alloc-" + std::to_string(i)), 300 + i);
    // Read before the request: the expected rooms are worked out from this reading by subtracting
    // each block's size.
    auto espaces = espacesLibres();
    const auto reponse = appelJson(A::obtenirCible, demandeBlocs(blocs, 3));
    ASSERT_EQ(reponse["blocs"].size(), 4u);
    // Each block's size is taken from the room of its primary target, and from nobody else's.
    for (std::size_t i = 0; i < blocs.size(); ++i)
        espaces[reponse["blocs"][i]["cibles_autorisees"][0]["id"].get<std::string>()] -= blocs[i].second;
    // Compares the whole map, so it also proves that the alternatives and the two excluded targets
    // kept their room.
    EXPECT_EQ(espacesLibres(), espaces);

    BaseEtat bd(base(), false);
    const auto clePubliqueSC = RegistreSignatures(bd).accClePublique(sIdSC, TexteJeton(Role::authoriteStockage));
    ASSERT_TRUE(clePubliqueSC);
    std::set<std::string> primaires, groupes;
    for (std::size_t i = 0; i < blocs.size(); ++i) {
        const auto& bloc = reponse["blocs"][i];
        EXPECT_EQ(bloc["condensat"], blocs[i].first);
        const auto& cibles = bloc["cibles_autorisees"];
        // Six targets can take blocks: four primaries, the two others as alternatives.
        ASSERT_EQ(cibles.size(), 3u) << bloc;
        // The first entry is the primary target; the others are alternatives for the same block.
        primaires.insert(cibles[0]["id"].get<std::string>());
        for (const auto& c : cibles) {
            EXPECT_NE(c["id"], "cible-6");
            EXPECT_NE(c["id"], "cible-7");
            EXPECT_EQ(c["adresse"], "127.0.0.1");
            EXPECT_EQ(c["port_stockage"], cible(c["id"].get<std::string>()).port);
            // Every allowed target accepts the block's order.
            const auto revendications = verifierJetonVorlane(
                bloc["autorisation"].get<std::string>(), c["id"].get<std::string>(), nullptr,
                {TexteJeton(Role::authoriteStockage)}, ressourcesJeton({AccesServeurStockage::stockerBloc}),
                kDefautAlgosVerif, *clePubliqueSC);
            // The order is bound to the server that issued it, to the block's digest and size and
            // to the account, so it cannot serve for another block.
            EXPECT_EQ(revendications["iss"], sIdSC);
            EXPECT_EQ(revendications["cBloc"], blocs[i].first);
            EXPECT_EQ(revendications["tBloc"], blocs[i].second);
            EXPECT_EQ(revendications["prn"], sCompte);
            groupes.insert(revendications["grpAlloc"].get<std::string>());
        }
    }
    // Four different ids for four blocks: no target is the primary of two blocks, so losing one
    // costs a single primary copy.
    EXPECT_EQ(primaires.size(), 4u);
    for (const auto& bloc : reponse["blocs"])
        for (std::size_t j = 1; j < bloc["cibles_autorisees"].size(); ++j)
            EXPECT_EQ(primaires.count(bloc["cibles_autorisees"][j]["id"].get<std::string>()), 0u);
    // Twelve tokens were read, three for each of four blocks, and they carry one and the same
    // group.
    EXPECT_EQ(groupes.size(), 1u);
    // Each segment gets a fresh group.
    const auto suivante = appelJson(A::obtenirCible, demandeBlocs(blocs, 3));
    // The same request was sent again, so only the group can tell the two allocations apart. The
    // token is decoded without a check because signatures were verified above.
    EXPECT_NE(decodageSansVerification(suivante["blocs"][0]["autorisation"].get<std::string>())["grpAlloc"],
              *groupes.begin());
}

TEST_F(DonneesSC, AllocationRefusee) {
    const auto condensat = CondensatDonnees.condensatTxt("refus");
    // Seven targets are connected, six of them with room for these blocks.
    std::vector<std::pair<std::string, std::int64_t>> sept(7, {condensat, 100}), huit(8, {condensat, 1});
    std::vector<std::pair<std::string, std::int64_t>> unSeul{{condensat, 100}};
    // The source must be the agent that signs the call; here it names a target that exists, so the
    // mismatch is the sole reason to refuse.
    auto autreSource = demandeBlocs(unSeul, 1);
    autreSource["source"] = "cible-0";

    // Seven blocks of 100 bytes: seven targets are connected, but cible-7 has room for 10 bytes,
    // so the count is right and the size is the obstacle.
    EXPECT_EQ(codeRefus(A::obtenirCible, demandeBlocs(sept, 5)), CodeErreur::allocationBlocTropGros);
    // Eight blocks of one byte fit anywhere, even on cible-7, but there are seven connected
    // targets. The two codes let a client tell lack of room from lack of targets.
    EXPECT_EQ(codeRefus(A::obtenirCible, demandeBlocs(huit, 5)), CodeErreur::allocationPasAssezDeCibles);
    EXPECT_EQ(codeRefus(A::obtenirCible, autreSource), CodeErreur::authIdentifiantInvalide);
    // The digest does not have the form the grammar demands, so the request is turned down before
    // the allocation is considered.
    EXPECT_EQ(codeRefus(A::obtenirCible, Json{{"source", sAgent.id}, {"blocs", Json::array({Json{{"condensat", "court"}, {"taille", 1}, {"parite", false}}})}}),
              CodeErreur::verificationReqRejetGrammaireEntree);

    Json publiques;
    // One byte above the quota, yet far below the 1000000000 bytes recorded for the live targets,
    // so it is the quota that refuses and not the room.
    std::vector<std::pair<std::string, std::int64_t>> tropGros{{condensat, kQuota + 1}};
    EXPECT_EQ(codeRefus(A::obtenirCible, demandeBlocs(tropGros, 1), {}, &publiques), CodeErreur::allocationCibleDepasseQuotas);
    EXPECT_EQ(publiques["infos_ut"]["quota"], kQuota);
    // A lower bound, not an equality: the demand may also count what other tests already hold for
    // the account.
    EXPECT_GE(publiques["infos_ut"]["demande"].get<std::int64_t>(), kQuota + 1);
}

TEST_F(DonneesSC, VersionEnregistreeRelueEtListee) {
    // Contains a letter outside ASCII, so a change of encoding on the way would show when the
    // bytes are compared.
    const std::string carte = R"({"racine": {"é": 1}})";
    // Two segments of three data and two parity blocks, both on the first five targets. They are
    // kept to be compared with what the server gives back.
    const auto segments = Json::array({segmentStocke("photos-0", 3, 2), segmentStocke("photos-1", 3, 2)});
    const auto reponse = appelJson(A::enregisterMetadonnees, version("Photos", segments),
                                   {{"statistiques_sav", std::string(R"({"fichiers": 12})")}, {"compagnon_base", carte}});
    // Numbering starts at 0, so the number of the last version is one less than the count of
    // versions.
    EXPECT_EQ(reponse["numero"], 0);
    EXPECT_EQ(reponse["nom_volume"], "Photos");

    const auto composition = appelJson(A::obtenirCompositionInstantane,
                                       Json{{"nom_volume", "Photos"}, {"numero", 0}, {"id_volume", ""}});
    EXPECT_EQ(composition["mode_sauvegarde"], "Tar_Incremental");
    EXPECT_EQ(composition["id_volume"], reponse["id_volume"]);
    ASSERT_EQ(composition["principaux"].size(), 1u);
    EXPECT_TRUE(composition["compagnons"].empty());
    const auto& binaire = composition["principaux"][0];
    EXPECT_EQ(binaire["taille"], 4242);
    EXPECT_EQ(binaire["source"], sAgent.id);
    ASSERT_EQ(binaire["segments"].size(), 2u);
    BaseEtat bd(base(), false);
    const auto clePubliqueSC = RegistreSignatures(bd).accClePublique(sIdSC, TexteJeton(Role::authoriteStockage));
    for (std::size_t s = 0; s < 2; ++s) {
        const auto& lu = binaire["segments"][s];
        // These fields must come back as sent. The digests differ between the two segments, so
        // this also checks their order.
        for (const char* cle : {"condensat", "taille", "quantite_parite", "format_chiffrement", "format_parite"})
            EXPECT_EQ(lu[cle], segments[s][cle]) << cle;
        ASSERT_EQ(lu["blocs"].size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            const auto& bloc = lu["blocs"][i];
            // The proof is the reference: the digest and size returned for block i have to be
            // those its target signed, which also shows that the order of the blocks was kept.
            const auto preuve = decodageSansVerification(segments[s]["preuves_blocs"][i].get<std::string>());
            // Target i holds block i because segmentStocke placed them so; the server learned it
            // from the proofs.
            EXPECT_EQ(bloc["id_cible"], sCibles[i].id);
            EXPECT_EQ(bloc["adresse"], "127.0.0.1");
            EXPECT_EQ(bloc["port_stockage"], sCibles[i].port);
            EXPECT_EQ(bloc["condensat"], preuve["cBloc"]);
            EXPECT_EQ(bloc["taille"], preuve["tBloc"]);
            // The order to hand the block out is meant for its target alone.
            const auto autorisation = verifierJetonVorlane(
                bloc["autorisation"].get<std::string>(), sCibles[i].id, nullptr, {TexteJeton(Role::authoriteStockage)},
                ressourcesJeton({AccesServeurStockage::obtenirBloc}), kDefautAlgosVerif, *clePubliqueSC);
            EXPECT_EQ(autorisation["cBloc"], preuve["cBloc"]);
            // The same token is presented as if at the next target, with block 4 wrapping round to
            // cible-0. It must fail, although the signature and the issuer are good.
            EXPECT_THROW(verifierJetonVorlane(bloc["autorisation"].get<std::string>(), sCibles[(i + 1) % 5].id, nullptr,
                                              {TexteJeton(Role::authoriteStockage)}, {}, kDefautAlgosVerif,
                                              *clePubliqueSC),
                         ErreurSecurite);
        }
    }
    // The composition holds only the id of the map; the map itself is fetched by a second call, as
    // raw bytes.
    auto parametres = appel(Json{{"id", composition["compagnon_base"]}});
    const auto octets = std::get<Octets>(appelSecurise(sUrl, A::obtenirCompagnonBase, TypeReponse::binaire, parametres));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(octets.data()), octets.size()), carte);

    // A second version takes the next number; the volume list shows both, newest first.
    auto deuxieme = version("Photos", Json::array({segmentStocke("photos-2", 2, 1)}));
    // States that this backup was built on version 0. With the default of -1 it would be refused
    // as concurrent.
    deuxieme["num_dernier_instantane"] = 0;
    const auto suivante = appelJson(A::enregisterMetadonnees, deuxieme);
    EXPECT_EQ(suivante["numero"], 1);
    const auto liste = volume("Photos");
    // This field counts versions, not the files inside them.
    EXPECT_EQ(liste["nombre_fichiers"], 2);
    // Restores tell apart volumes of the same name by this identifier.
    EXPECT_FALSE(liste["id"].get<std::string>().empty());
    EXPECT_TRUE(liste["id_op"].is_null());
    EXPECT_EQ(liste["detail_versions"].size(), 2u);
    EXPECT_EQ(liste["detail_versions"][0]["taille"], 4242);
    // Without a number, the last version.
    const auto derniere = appelJson(A::obtenirCompositionInstantane, Json{{"nom_volume", "Photos"}, {"numero", nullptr}});
    EXPECT_EQ(derniere["numero"], 1);
    // Version 1 was registered without a map, and the composition then leaves the field out
    // instead of giving a null.
    EXPECT_FALSE(derniere.contains("compagnon_base"));
    // Versions 0 and 1 exist, so 2 is one too far. A missing version and an unknown volume give
    // different codes.
    EXPECT_EQ(codeRefus(A::obtenirCompositionInstantane, Json{{"nom_volume", "Photos"}, {"numero", 2}}),
              CodeErreur::volumeVersionInexistante);
    EXPECT_EQ(codeRefus(A::obtenirCompositionInstantane, Json{{"nom_volume", "Inconnu"}, {"numero", 0}}),
              CodeErreur::volumeInconnu);
}

TEST_F(DonneesSC, PreuvesFalsifieesEtVersionsIncoherentesRefusees) {
    struct Cas {
        std::string nom;
        Json requete;
        ChampsRequete champs;
        CodeErreur attendu;
    };
    // Uses the same seed each time: the rows are replaced by equal ones, and the requests differ
    // only by the proof of block 1.
    auto avecPreuve = [](const Json& iRemplacement) {
        return version("Falsifie", Json::array({segmentStocke("faux", 3, 2, iRemplacement)}));
    };
    auto autreMode = version("Photos-mode", Json::array({segmentStocke("mode", 2, 1)}));
    // The first version must be accepted before the object is changed and sent again. The second
    // request still says it was built on no version, yet the mode is what the server is expected
    // to report.
    appelJson(A::enregisterMetadonnees, autreMode);
    autreMode["mode_sauvegarde"] = "Tar_Entier";
    // A companion in the request is refused when the separate field compagnon_base is sent as
    // well, which the case below does.
    auto deuxCompagnons = version("Falsifie", Json::array({segmentStocke("c", 2, 1)}),
                                  Json::array({Json{{"taille", 1}, {"segments", Json::array()}}}));
    auto autreSource = version("Falsifie", Json::array({segmentStocke("s", 2, 1)}));
    autreSource["source"] = "cible-0";
    // Built on no version while "Photos-mode" already has one: another backup registered first.
    auto concurrente = version("Photos-mode", Json::array({segmentStocke("concurrente", 2, 1)}));
    auto blocAbandonne = version("Falsifie", Json::array({segmentStocke("abandonne", 2, 1)}));
    {
        BaseEtat bd(base(), false);
        // Removes the allocation of one block and leaves its placement and valid proof, so the
        // proof alone must not be enough to register it.
        bd.executeEtCharge("DELETE FROM sc_allocation WHERE grp_alloc = 'test-abandonne' AND rang = 1");
    }
    // Segments given by reference replace the inline ones: the key segments is erased and
    // segments_ref added, as in the tests of relayed segments.
    auto referenceInconnue = version("Falsifie", Json::array());
    referenceInconnue["principaux"][0].erase("segments");
    referenceInconnue["principaux"][0]["segments_ref"] = Json::array({"segment-inconnu"});

    // The whole list is built before the first request, so the rows inserted by segmentStocke are
    // in place for every case. In the size case the proof is correctly signed but says 7 bytes
    // where the allocation recorded 335.
    const std::vector<Cas> cas{
        {"preuve signée par une autre clé", avecPreuve(Json{{"cle", genererCleAsymetrique().privee}}), {},
         CodeErreur::authSignatureInvalide},
        {"preuve pour un autre compte", avecPreuve(Json{{"prn", sAutreCompte}}), {}, CodeErreur::authDelegueInvalide},
        {"preuve pour un autre serveur", avecPreuve(Json{{"aud", "sc-autre"}}), {}, CodeErreur::authDestinataireInvalide},
        {"taille prouvée différente", avecPreuve(Json{{"tBloc", 7}}), {}, CodeErreur::telPreuveMauvaiseTaille},
        // A target with a granted share, but not one the block was allocated to.
        {"preuve d'une cible non allouée", avecPreuve(Json{{"iss", "cible-5"}, {"cle", cible("cible-5").cles.privee}}),
         {}, CodeErreur::telPreuveMauvaisPerf},
        // A linked agent without a granted share, signing with its own key.
        {"preuve d'un agent sans partage", avecPreuve(Json{{"iss", sAgent.id}, {"cle", sAgent.cles.privee}}), {},
         CodeErreur::telPreuveMauvaisPerf},
        // Segments are checked side by side; the first faulty one in the request is reported.
        {"premier segment faux parmi plusieurs",
         version("Falsifie", Json::array({segmentStocke("sain", 3, 2), segmentStocke("taille", 3, 2, Json{{"tBloc", 7}}),
                                          segmentStocke("cle", 3, 2, Json{{"cle", genererCleAsymetrique().privee}})})),
         {},
         CodeErreur::telPreuveMauvaiseTaille},
        {"mode différent du volume", autreMode, {}, CodeErreur::argumentInvalide},
        {"compagnon en double", deuxCompagnons, {{"compagnon_base", std::string("{}")}}, CodeErreur::argumentInvalide},
        {"carte qui n'est pas du JSON", version("Falsifie", Json::array()), {{"compagnon_base", std::string("pas du json")}},
         CodeErreur::verificationReqRejetGrammaireEntree},
        {"source d'un autre agent", autreSource, {}, CodeErreur::authIdentifiantInvalide},
        {"segment référencé inconnu", referenceInconnue, {}, CodeErreur::argumentInvalide},
        {"incrément construit sur une version qui n'est plus la dernière", concurrente, {},
         CodeErreur::telCreationConcurrente},
        {"bloc abandonné au nettoyage", blocAbandonne, {}, CodeErreur::allocationEchecStockage},
    };
    // The cases share one volume name unless they need an existing volume, and each failure is
    // shown with the case's name.
    for (const auto& c : cas) EXPECT_EQ(codeRefus(A::enregisterMetadonnees, c.requete, c.champs), c.attendu) << c.nom;
    // Nothing of the refused versions was recorded.
    EXPECT_TRUE(volume("Falsifie").is_null());
    // The other mode and the concurrent increment aimed at this volume; it still has the one
    // version accepted at the start.
    EXPECT_EQ(volume("Photos-mode")["nombre_fichiers"], 1);
}

TEST_F(DonneesSC, SegmentsLibresJusquALeurEnregistrement) {
    // A segment relayed by the server belongs to no version yet.
    const auto idSegment = "seg-libre-" + std::to_string(::getpid());
    {
        BaseEtat bd(base(), false);
        // Written straight into the table, with no blocks and no version: the absence of a version
        // is what makes the segment free.
        bd.executeEtCharge(
            "INSERT INTO sc_segment (id, compte, source, condensat, taille, format_parite, format_chiffrement, "
            "format_compression, quantite_parite, horodatage) VALUES (?, ?, ?, 'cond', 12, 'Zfec', NULL, NULL, 1, "
            "datetime('now'))",
            {idSegment, sCompte, sAgent.id});
    }
    auto libres = appelJson(A::listerSegmentsLibres, Json{{"source", sAgent.id}});
    // Exactly one is expected: the other test that relays a segment attaches it to a version
    // before it ends, so it leaves none free here.
    ASSERT_EQ(libres.size(), 1u);
    EXPECT_EQ(libres[0], (Json{{"id", idSegment}, {"condensat", "cond"}, {"taille", 12}}));
    // An agent can list its own free segments only; the source must match the signer even within
    // the same account.
    EXPECT_EQ(codeRefus(A::listerSegmentsLibres, Json{{"source", "cible-1"}}), CodeErreur::authIdentifiantInvalide);

    // The version carries the segment by its id alone, so no proof is sent with it.
    auto requete = version("Relaye", Json::array());
    requete["principaux"][0].erase("segments");
    requete["principaux"][0]["segments_ref"] = Json::array({idSegment});
    appelJson(A::enregisterMetadonnees, requete);
    // Once a version refers to it, the segment leaves the list, so a later backup is not offered
    // it again.
    EXPECT_EQ(appelJson(A::listerSegmentsLibres, Json{{"source", sAgent.id}}), Json::array());
    const auto composition = appelJson(A::obtenirCompositionInstantane, Json{{"nom_volume", "Relaye"}, {"numero", 0}});
    EXPECT_EQ(composition["principaux"][0]["segments"][0]["id"], idSegment);
}

TEST_F(DonneesSC, SegmentRelayeRepartiPuisReconstitue) {
    // A size that three data blocks cannot share evenly: blocks of 3334 bytes make 10002, so the
    // last byte is padding that must be gone when the segment is rebuilt.
    Octets segment(10'001);
    // The bytes repeat every 251, and 3334 is not a multiple of 251, so the data blocks differ
    // from each other and a swap would be seen.
    for (std::size_t i = 0; i < segment.size(); ++i) segment[i] = static_cast<std::byte>((i * 7919) % 251);
    auto parametres = appel(Json{{"source", sAgent.id},
                                 {"format_chiffrement", "Cryptography.Fernet.Bin"},
                                 {"format_compression", nullptr},
                                 {"condensat_initial", CondensatDonnees.condensatTxt("segment brut")},
                                 {"nombreBlocs", 3},
                                 {"parite", 2}});
    // A view of the bytes, not a copy: segment has to stay alive and unchanged until the call
    // returns.
    parametres.autresChamps = {{"Segment", VueOctets(segment)}};
    // The server cuts the segment and stores the blocks on the targets itself; the agent gets back
    // an id, which it later gives as a reference.
    const auto idSegment = std::get<Json>(appelSecurise(sUrl, A::pivotEnvoiSegment, TypeReponse::dictionnaire,
                                                        parametres))["id_segment"].get<std::string>();
    const auto libres = appelJson(A::listerSegmentsLibres, Json{{"source", sAgent.id}});
    // Looks for the id among the free segments rather than expecting a list of one, so others
    // would not disturb this check.
    EXPECT_TRUE(std::any_of(libres.begin(), libres.end(), [&](const Json& l) { return l["id"] == idSegment; }));

    auto requete = version("Pivot", Json::array());
    requete["principaux"][0].erase("segments");
    requete["principaux"][0]["segments_ref"] = Json::array({idSegment});
    appelJson(A::enregisterMetadonnees, requete);
    const auto composition = appelJson(A::obtenirCompositionInstantane, Json{{"nom_volume", "Pivot"}, {"numero", 0}});
    const auto& lu = composition["principaux"][0]["segments"][0];
    // The size recorded is that of the segment as sent, which allows the padding to be removed.
    EXPECT_EQ(lu["taille"], segment.size());
    EXPECT_EQ(lu["format_parite"], "Zfec");
    ASSERT_EQ(lu["blocs"].size(), 5u);
    std::set<std::string> cibles;
    for (const auto& bloc : lu["blocs"]) cibles.insert(bloc["id_cible"].get<std::string>());
    // Five blocks on five different targets, so the loss of one target costs the segment a single
    // block.
    EXPECT_EQ(cibles.size(), 5u);

    auto recuperer = [&](Json iRequete) {
        return std::get<Octets>(appelSecurise(sUrl, A::pivotRecupSegment, TypeReponse::binaire, appel(std::move(iRequete))));
    };
    // The first reading, with every block in place, is the reference: a failure here would not be
    // due to the losses that follow.
    EXPECT_EQ(recuperer(Json{{"id_seg", idSegment}}), segment);
    // Two lost data blocks: the parity blocks stand in for them.
    auto perdre = [&](std::size_t iRang) {
        const auto& bloc = lu["blocs"][iRang];
        // Deletes the block in its target's store without telling the server, which still counts
        // on it and finds out only when it asks.
        cible(bloc["id_cible"].get<std::string>()).stockage->supprimerBlocs({bloc["condensat"].get<std::string>()});
    };
    // Ranks 0 and 2 are data blocks. Blocks 1, 3 and 4 remain, which is just the three needed.
    perdre(0);
    perdre(2);
    // Names the segment by its binary and its rank there, the other form of the request, and must
    // give the same bytes as the call by id.
    EXPECT_EQ(recuperer(Json{{"id_binaire", composition["principaux"][0]["id"]}, {"numero_seg", 0}}), segment);
    // Takes away a parity block too: 1 and 3 remain, two where three are needed.
    perdre(4);
    try {
        recuperer(Json{{"id_seg", idSegment}});
        ADD_FAILURE() << "segment reconstitué avec deux blocs";
    } catch (const ErreurAppelExterne& e) {
        // The shortage is found by the server, so the code is read from the error it sent back.
        EXPECT_EQ(e.accCodeExterne(), CodeErreur::restaurationPasAssezDeBlocs);
    }
}

// A registered block's allocation also named a target the version does not record for it (a
// primary whose retry succeeded after an alternative won): that copy is given up once the lease
// has ended, never the recorded one. An allocation naming other targets does not hold a copy.
TEST_F(DonneesSC, CopiesQuAucuneVersionNeRecordeAbandonneesAuNettoyage) {
    // 400000 seconds ago, more than four and a half days, so a lease with this end is well over.
    const auto passe = static_cast<std::int64_t>(std::time(nullptr)) - 400'000;
    // Three blocks, recorded by their proofs on cible-0, cible-1 and cible-2.
    const auto segment = segmentStocke("supplante", 2, 1);
    std::vector<std::string> enregistres;
    {
        BaseEtat bd(base(), false);
        for (const auto& ligne : bd.executeEtCharge(
                 "SELECT rang, condensat, cibles FROM sc_allocation WHERE grp_alloc = 'test-supplante' ORDER BY rang")) {
            auto cibles = Codec::decoder(ligne.texte("cibles"));
            // The allocation now also names cible-5, for which no proof exists, so the version
            // will not record a copy there.
            cibles.push_back("cible-5");
            // The lease is put in the past along with the new list of targets, otherwise the
            // cleaning would have to leave the extra copy alone.
            bd.executeEtCharge("UPDATE sc_allocation SET cibles = ?, expiration = ? WHERE grp_alloc = 'test-supplante' "
                               "AND rang = ?",
                               {Codec::encoder(cibles), passe, ligne.entier("rang")});
            // Read in order of rank, so that index i is the block recorded on target i; the checks
            // at the end depend on this.
            enregistres.push_back(ligne.texte("condensat"));
        }
    }
    ASSERT_EQ(enregistres.size(), 3u);
    // Accepted although the leases have ended, because the allocation rows are still there when
    // the version is registered.
    appelJson(A::enregisterMetadonnees, version("Supplante", Json::array({segment})));

    // The same block of an interrupted attempt, allocated twice on different targets.
    const auto abandonne = CondensatDonnees.condensatTxt("essai-bloc");
    {
        BaseEtat bd(base(), false);
        // Two leases for one digest: the one on cible-3 is over, the one on cible-4 runs for
        // another hour. No version refers to the digest.
        bd.executeEtCharge(
            "INSERT INTO sc_allocation (grp_alloc, rang, compte, condensat, taille, expiration, cibles) VALUES "
            "('test-ancien', 0, ?, ?, 1, ?, '[\"cible-3\"]'), "
            "('test-recent', 0, ?, ?, 1, strftime('%s', 'now') + 3600, '[\"cible-4\"]')",
            {sCompte, abandonne, passe, sCompte, abandonne});
    }

    // The cleaning runs as a separate process while the server is up, on the same database. Its
    // report is kept to be shown when a check fails.
    const auto rapport = admin(sDossier->chemin() / "sc", {"nettoyer", "--json"});
    std::set<std::pair<std::string, std::string>> aSupprimer;
    {
        BaseEtat bd(base(), false);
        // The cleaning notes the copies to delete as pairs of digest and target. The test reads
        // that list, since no bytes were stored for these blocks.
        for (const auto& ligne : bd.executeEtCharge("SELECT condensat, id_cible FROM sc_bloc_abandonne"))
            aSupprimer.insert({ligne.texte("condensat"), ligne.texte("id_cible")});
        // Removes the lease that is still running, so it does not hold anything for the other
        // tests.
        bd.executeEtCharge("DELETE FROM sc_allocation WHERE grp_alloc = 'test-recent'");
    }
    // For each of the three blocks the extra copy on cible-5 is given up and the recorded one is
    // not, although both were named by the same expired allocation.
    for (std::size_t i = 0; i < enregistres.size(); ++i) {
        EXPECT_TRUE(aSupprimer.contains({enregistres[i], "cible-5"})) << rapport.dump();
        EXPECT_FALSE(aSupprimer.contains({enregistres[i], "cible-" + std::to_string(i)})) << rapport.dump();
    }
    // Leases are judged target by target: the copy on cible-3 goes even though a running lease
    // protects the same digest on cible-4.
    EXPECT_TRUE(aSupprimer.contains({abandonne, "cible-3"})) << rapport.dump();
    EXPECT_FALSE(aSupprimer.contains({abandonne, "cible-4"})) << rapport.dump();
}

}  // namespace
}  // namespace olvex
