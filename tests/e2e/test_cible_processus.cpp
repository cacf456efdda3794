// Storage targets as real `olvex cible` processes, prepared as linking leaves an agent, driven
// over HTTPS with tokens of a storage authority made here and over the WebSocket of a central
// server side built on the network layer.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <thread>

#include "commun/base_etat.hpp"
#include "commun/codec.hpp"
#include "commun/configuration.hpp"
#include "crypto/certificats.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/codec_box_nacl.hpp"
#include "crypto/codec_fernet.hpp"
#include "crypto/condensat.hpp"
#include "crypto/jeton.hpp"
#include "crypto/jeton_verification.hpp"
#include "crypto/registre_signatures.hpp"
#include "crypto/serialisation.hpp"
#include "crypto/trousseau.hpp"
#include "outils/outils_test.hpp"
#include "reseau/client_http.hpp"
#include "reseau/reseau_utilitaires.hpp"
#include "reseau/websocket_serveur.hpp"
#include "sauvegarde/code_effacement.hpp"

// Runs real `olvex cible` processes and checks what they answer over HTTPS and WebSocket, and what
// they leave on disk and in their database. A test calls `preparer` to write a target's folder,
// database and keys, then `lancer` to spawn the process and read the `cible.json` it publishes;
// `demarrer` does both. HTTPS calls carry a token from `jeton`, while WebSocket calls go through
// one central server shared by the suite. That server, the certificate authority and the list of
// targets are static state, created before the first test and taken down after the last.
extern char** environ;

namespace olvex {
namespace {

namespace fs = std::filesystem;
using A = AccesServeurStockage;

// Stands on both sides of the token exchange: orders from the authority are made in this name, and
// proofs signed by targets are verified against it.
constexpr std::string_view kIdSC = "sc-essai";
// Goes into the `prn` claim of the orders; the storage proof must carry the same value back.
constexpr std::string_view kDelegue = "agent-delegue";

// Gives repeatable bytes: one seed yields the same content each time, so a block can be generated
// again instead of kept. The 32-bit state wraps on overflow, and each byte is its top eight bits.
// With seed 0 the state starts at 1, becomes 1015568748, and the first byte is 60.
Octets octetsAleatoires(std::size_t iTaille, unsigned iGraine) {
    Octets oOctets(iTaille);
    std::uint32_t etat = iGraine * 2654435761u + 1;
    for (auto& o : oOctets) {
        etat = etat * 1664525u + 1013904223u;
        o = static_cast<std::byte>(etat >> 24);
    }
    return oOctets;
}

// Builds the pattern with an explicit length, so zero bytes inside it do not cut the search short.
// An empty pattern is found in any text.
bool contient(const std::string& iTexte, const Octets& iMotif) {
    const std::string motif(reinterpret_cast<const char*>(iMotif.data()), iMotif.size());
    return iTexte.find(motif) != std::string::npos;
}

// One target: its folder (VORLANE_PREFIX), identity, keys and, while it runs, its process.
struct Cible {
    std::string id;
    fs::path dossier;
    // Each target gets its own pair on construction. `preparer` gives the private half to the
    // target's database and only the public half to the central registry, and the tests verify
    // proofs with the public half.
    CoupleCles cle = genererCleAsymetrique();
    // Stays at -1 while no process runs, which `arreter` relies on to do nothing.
    pid_t pid = -1;
    // Decoded content of the last `cible.json` read. It is not refreshed by itself: a restart or
    // an activation can change the port, so the file must be read again before `url` is used.
    Json ecoute;

    fs::path base() const { return dossier / "vorlane.sqlite"; }
    fs::path blocs() const { return dossier / "stockage" / "Blocs"; }
    // Needs a numeric port, so it works only for a target that has an HTTPS listener. The address
    // is always the loopback one, even when the target announces another.
    std::string url() const { return "https://127.0.0.1:" + std::to_string(ecoute.at("port_stockage").get<int>()); }
};

// Holds what the tests share. Targets stay in the list, and keep running unless a test stops them,
// until the suite ends, so a test should use its own targets and not assume that it is alone on
// the server.
class CiblesProcessus : public ::testing::Test {
protected:
    // Runs once, before the first test. The authority certificate must be on disk before a target
    // starts, since `lancer` passes its path in the environment, and the server must be up before
    // `preparer` asks for its port.
    static void SetUpTestSuite() {
        test::initialiserDossiers();
        sDossier = std::make_unique<test::DossierTemp>("olvex-cibles");
        sCertAC = Certificats::racine(sCleAC.privee, 2);
        test::ecrireFichier(sDossier->chemin() / "ac.pem", sCertAC);

        // The central server's side: its WebSocket endpoint, which knows the targets' keys.
        sBaseSC = std::make_unique<BaseEtat>(sDossier->chemin() / "sc.sqlite");
        sRegistreSC = std::make_unique<RegistreSignatures>(*sBaseSC);
        sPool = std::make_unique<boost::asio::thread_pool>(4);
        OptionsServeurWebsocket options;
        options.chemin = "/ws";
        const auto cleTls = genererCleAsymetrique();
        // The certificate is made out to `localhost` because the `urlWS` written by `preparer`
        // uses that host name. It is signed by the same authority that the targets receive in
        // `ac.pem`.
        options.certificat = Certificats::feuilleCible(cleTls.publique, "localhost", sCleAC.privee, 2, sCertAC);
        options.cle = cleTls.privee;
        options.chaine = sCertAC;
        // The verifier works from the central registry, which is still empty here: `preparer` adds
        // each target's public key before that target connects. Only the storage target role is
        // accepted.
        sWs = std::make_unique<ServeurWebsocket>(
            *sPool, options, verificateurParRegistre(*sRegistreSC, std::string(PSM::SW), {Role::cibleStockage}),
            std::vector<std::shared_ptr<InterfaceServiceWebSocket>>{});
        sWs->demarrer();
    }

    // Goes in reverse order of dependence: targets stop while their server is still up, the server
    // goes before the pool it runs on, the registry before the database it was built on, and the
    // folder last because the databases live in it.
    static void TearDownTestSuite() {
        for (auto& cible : sCibles) arreter(*cible);
        sCibles.clear();
        sWs->arreter();
        sWs.reset();
        sPool->join();
        sPool.reset();
        sRegistreSC.reset();
        sBaseSC.reset();
        sDossier.reset();
    }

    // A target's state as linking leaves it, with sharing on when asked.
    static Cible& preparer(const std::string& iForceHote, bool iPartage = true,
                           std::int64_t iLimite = 9223372036854775807) {
        auto cible = std::make_unique<Cible>();
        // The list only grows until teardown, so the number is never used twice: the first target
        // is `cible-1`, the next `cible-2`, each with its own folder.
        cible->id = "cible-" + std::to_string(sCibles.size() + 1);
        cible->dossier = sDossier->chemin() / cible->id;
        fs::create_directories(cible->dossier);
        // Replaces the mode outright, whatever the umask gave, so that the folder really is open
        // to others before the start. Otherwise the later check for owner-only access could pass
        // without the target having done anything.
        fs::permissions(cible->dossier, static_cast<fs::perms>(0755), fs::perm_options::replace);
        BaseEtat base(cible->base());
        // With `confCentrale` off the target starts although no central HTTPS server is run here.
        // `EchecDuPremierRafraichissement` switches it on to make the start fail. The WebSocket
        // address is separate and uses the live port of the shared server.
        Configuration::enregistrerValeursParams(
            base, {{P::serveurCentral, Json("https://127.0.0.1:9")},
                   {P::confCentrale, Json("off")},
                   {P::idSC, Json(kIdSC)},
                   {P::compte, Json("compte-essai")},
                   {P::idCible, Json(cible->id)},
                   {P::urlWS, Json("wss://localhost:" + std::to_string(sWs->accPort()) + "/ws")},
                   {P::limiteUtilisateur, Json(iLimite)},
                   {P::stockage, Json((cible->dossier / "stockage").string())},
                   {P::categorie_stockage, Json("Local")},
                   {P::protectionEffacement, Json("off")},
                   {P::forceHote, Json(iForceHote)},
                   {P::nomPoste, Json("poste")}});
        RegistreSignatures registre(base);
        registre.enregisterCoupleSignature(cible->id, Role::cibleStockage, cible->cle.privee, cible->cle.publique);
        // The certificate is made out to the target's identifier, not to an address, which is why
        // `appeler` passes that identifier as the expected certificate name.
        registre.enregistrerCert(cible->id, Role::cibleStockage,
                                 Certificats::feuilleCible(cible->cle.publique, cible->id, sCleAC.privee, 2, sCertAC));
        registre.enregistrerCert(PSM::AC, Role::authoriteStockage, sCertAC);
        // The target receives only the authority's public key: it can check orders but not issue
        // them.
        registre.enregisterCoupleSignature(kIdSC, Role::authoriteStockage, std::nullopt, sCleAutorite.publique);
        if (iPartage) base.activerFanion(Fanion::partageCible);
        // The central side must know the key before the process starts, since it authenticates the
        // target's WebSocket connection with it.
        sRegistreSC->enregisterCoupleSignature(cible->id, Role::cibleStockage, std::nullopt, cible->cle.publique);
        // The list holds pointers, so the reference returned here stays valid when later targets
        // make the vector grow. Tests that keep several targets at once depend on this.
        sCibles.push_back(std::move(cible));
        return *sCibles.back();
    }

    // Starts the process and waits until it publishes where it listens.
    static void lancer(Cible& ioCible) {
        // The appearance of this file is the start signal, so it must not be there beforehand.
        // `arreter` checks that a stopped target took it away; a leftover would end the wait at
        // once with old values.
        const auto fichier = ioCible.dossier / "cible.json";
        std::vector<std::string> args{test::binaireOlvex(), "cible", "--nbMaxThreads", "8"};
        std::vector<std::string> env{"VORLANE_PREFIX=" + ioCible.dossier.string(),
                                     "VORLANE_CA_BUNDLE=" + (sDossier->chemin() / "ac.pem").string()};
        // Inherits the environment except for `VORLANE_` variables, so settings of the machine
        // running the tests cannot override the two given above.
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("VORLANE_")) env.emplace_back(*e);
        // These arrays point into the strings of `args` and `env`, which must not be changed or
        // resized from here until the spawn. Both need a null pointer at the end.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // `posix_spawn` does not search `PATH`, so the first argument has to be a usable path. It
        // returns an error number instead of setting `errno`. Fatal assertions need a function
        // returning void, hence no return value here.
        ASSERT_EQ(posix_spawn(&ioCible.pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        // Waits up to 1200 times 50 ms, about 60 seconds.
        for (int essai = 0; essai < 1200 && !fs::exists(fichier); ++essai) {
            int statut = 0;
            // With `WNOHANG`, 0 means that the child is still running. Anything else ends the wait
            // at once with the exit status, instead of letting a dead process use up the whole
            // delay.
            ASSERT_EQ(waitpid(ioCible.pid, &statut, WNOHANG), 0) << "la cible s'est arrêtée : " << statut;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(fs::exists(fichier));
        ioCible.ecoute = Codec::decoder(test::lireFichier(fichier));
        EXPECT_EQ(ioCible.ecoute.at("ws_connecte"), true);
        // The target's own claim to be connected is not enough: `ws` addresses it by identifier
        // through the server, so the server must list it too. This allows 200 times 50 ms, about
        // 10 seconds, and then records a failure without throwing.
        for (int essai = 0; essai < 200; ++essai) {
            const auto connectes = sWs->interlocuteursConnectes();
            if (std::find(connectes.begin(), connectes.end(), ioCible.id) != connectes.end()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << ioCible.id << " n'est pas connectée au serveur websocket";
    }

    // SIGTERM ends the target cleanly, and the published file goes with it.
    static void arreter(Cible& ioCible) {
        // Lets teardown call this for targets never started or already stopped. It also keeps -1
        // away from `kill`, which would signal all the processes that the user may signal.
        if (ioCible.pid <= 0) return;
        kill(ioCible.pid, SIGTERM);
        int statut = 0;
        // Blocks until the process ends and reaps it. The checks below are non-fatal, so teardown
        // still goes on to the next targets after an unclean stop.
        waitpid(ioCible.pid, &statut, 0);
        ioCible.pid = -1;
        EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << ioCible.id << " : arrêt non propre " << statut;
        EXPECT_FALSE(fs::exists(ioCible.dossier / "cible.json"));
    }

    // The limit defaults to the largest signed 64-bit value, so the quota plays no part unless a
    // test sets one.
    static Cible& demarrer(const std::string& iForceHote, bool iPartage = true,
                           std::int64_t iLimite = 9223372036854775807) {
        auto& cible = preparer(iForceHote, iPartage, iLimite);
        lancer(cible);
        return cible;
    }

    // The authority's order for one service of one target, about one block.
    static std::string jeton(const Cible& iCible, A iService, const Octets& iBloc, const std::string& iGroupe,
                             const Json& iRemplacements = Json::object()) {
        // Claims describe the block by digest and size. Services that need no block are called
        // with an empty one, which gives a size of 0.
        Json revendications{{"cBloc", CondensatDonnees.condensatTxt(iBloc)},
                            {"tBloc", iBloc.size()},
                            {"grpAlloc", iGroupe},
                            {"prn", kDelegue}};
        // Replacements are applied last and overwrite the true claims. This makes a validly signed
        // order that contradicts the body sent, for example the digest of one block with the size
        // of another.
        for (const auto& [cle, valeurRemplacee] : iRemplacements.items()) revendications[cle] = valeurRemplacee;
        // The order names one target and one service, so presenting it to another target or for
        // another service must be refused, as the table of refusals checks with status 403.
        return construireJeton(sCleAutorite.privee, TexteJeton(kIdSC), Role::authoriteStockage, TexteJeton(iCible.id),
                               {TexteJeton(valeur(iService))}, kValiditeJetonDefaut, revendications);
    }

    static ResultatAppel appeler(const Cible& iCible, A iService, TypeReponse iType, const std::string& iJeton,
                                 std::optional<VueOctets> iBloc = std::nullopt) {
        // No retries, so a refusal is seen as first given. The URL holds an IP address while the
        // certificate holds the target's identifier, hence the explicit name to check.
        return appelSecurise(iCible.url(), iService, iType,
                             {.bloc = iBloc, .jetonSecurite = iJeton, .certAC = sCertAC, .echeance = 60.0, .nEssais = 0,
                              .nomCertDest = iCible.id});
    }

    // The status and error code of a refused call.
    static std::pair<int, std::optional<CodeErreur>> refus(const Cible& iCible, A iService, const std::string& iJeton,
                                                           std::optional<VueOctets> iBloc = std::nullopt) {
        // A call that succeeds comes back as 200 without a code, so an unexpected success shows up
        // as a wrong status. Status 0 means that the error carried no HTTP reply. Other exception
        // types pass through and fail the test.
        try {
            appeler(iCible, iService, TypeReponse::brut, iJeton, iBloc);
        } catch (const ErreurAppelExterne& e) {
            return {e.accReponse() ? e.accReponse()->status : 0, e.accCodeExterne()};
        }
        return {200, std::nullopt};
    }

    static std::string stocker(const Cible& iCible, const Octets& iBloc, const std::string& iGroupe) {
        // The order and the body come from the same bytes, so this is the matching case. A refusal
        // leaves as an exception, which `refus` is there to catch in the tests that expect one.
        return std::get<Json>(appeler(iCible, A::stockerBloc, TypeReponse::dictionnaire,
                                      jeton(iCible, A::stockerBloc, iBloc, iGroupe), VueOctets(iBloc)))
            .at("preuve")
            .get<std::string>();
    }

    static MessageWs ws(const Cible& iCible, A iMethode, const Json& iParams, std::vector<Octets> iBlobs = {}) {
        // Waits for the reply. An error reply comes out of `get` as an exception, which `erreurWs`
        // captures.
        return sWs->requete(iCible.id, valeur(iMethode), iParams, 120.0, std::move(iBlobs)).get();
    }

    // The error a WebSocket call answers with.
    static ErreurDurantAppelJrpc erreurWs(const Cible& iCible, A iMethode, const Json& iParams,
                                          std::vector<Octets> iBlobs = {}) {
        return test::capturer<ErreurDurantAppelJrpc>([&] { ws(iCible, iMethode, iParams, std::move(iBlobs)); });
    }

    static Json verifierPreuve(const Cible& iCible, const std::string& iPreuve) {
        // Checks the signature with this target's own public key and the token's purpose as a
        // storage proof, then returns the claims. A proof signed by another target does not match.
        return verifierJetonVorlane(iPreuve, kIdSC, nullptr, {Role::cibleStockage},
                                    {TexteJeton(RessourcesJetons::preuve_stockage)}, kDefautAlgosVerif,
                                    iCible.cle.publique);
    }

    // A block record of a segment description, held by that target (or by nobody listening).
    static Json enregistrement(const Cible* iCible, const Octets& iBloc) {
        // Looked up on the first call and kept, so records without a target all name the same
        // port. Such a record also carries a dummy authorisation, whereas a real one holds a valid
        // read order for that block at that target.
        static const std::uint16_t kPortFerme = trouverPortSurInterface("127.0.0.1");
        return Json{{"condensat", CondensatDonnees.condensatTxt(iBloc)},
                    {"taille", iBloc.size()},
                    {"id_cible", iCible ? iCible->id : "cible-absente"},
                    {"adresse", "127.0.0.1"},
                    {"port_stockage", iCible ? iCible->ecoute.at("port_stockage").get<int>() : kPortFerme},
                    {"autorisation", iCible ? jeton(*iCible, A::obtenirBloc, iBloc, "") : "jeton"}};
    }

    static inline std::unique_ptr<test::DossierTemp> sDossier;
    static inline CoupleCles sCleAC = genererCleAsymetrique();
    // Signs the orders. The private half stays in the test process.
    static inline CoupleCles sCleAutorite = genererCleAsymetrique();
    static inline std::string sCertAC;
    static inline std::unique_ptr<BaseEtat> sBaseSC;
    static inline std::unique_ptr<RegistreSignatures> sRegistreSC;
    static inline std::unique_ptr<boost::asio::thread_pool> sPool;
    static inline std::unique_ptr<ServeurWebsocket> sWs;
    // Owns the targets for the whole suite; its size also provides the next identifier.
    static inline std::vector<std::unique_ptr<Cible>> sCibles;
};

// Follows one target with a limit of 100000 bytes through storage, refusals and a restart. The
// steps build on each other: the first block takes the room that makes the quota case fail and the
// group name that makes the reuse case fail.
TEST_F(CiblesProcessus, BlocsHttpsRefusChiffrementAuReposEtRedemarrage) {
    auto& cible = demarrer("127.0.0.1", true, 100000);
    EXPECT_EQ(cible.ecoute.at("adresse"), "127.0.0.1");
    ASSERT_TRUE(cible.ecoute.at("port_stockage").is_number_integer());
    // TLS 1.2 offers forward-secret AEAD suites only.
    const auto port = static_cast<std::uint16_t>(cible.ecoute.at("port_stockage").get<int>());
    // The first suite has neither an ephemeral key exchange nor authenticated encryption, the
    // second has only the former, and the third has both.
    EXPECT_EQ(test::suiteTls12Negociee(port, "AES128-SHA"), "");
    EXPECT_EQ(test::suiteTls12Negociee(port, "ECDHE-ECDSA-AES128-SHA"), "");
    EXPECT_EQ(test::suiteTls12Negociee(port, "ECDHE-ECDSA-AES128-GCM-SHA256"), "ECDHE-ECDSA-AES128-GCM-SHA256");
    // The configuration folder (made open here, as an older version left it) and the block store
    // are the target's account's alone.
    for (const auto& dossier : {cible.dossier, cible.dossier / "stockage", cible.blocs(),
                                cible.dossier / "stockage" / "GroupesAllocation", cible.dossier / "stockage" / "Allocateur"})
        EXPECT_EQ(fs::status(dossier).permissions() & fs::perms::all, fs::perms::owner_all) << dossier;

    const auto bloc = octetsAleatoires(40000, 1);
    const auto preuve = verifierPreuve(cible, stocker(cible, bloc, "grp-1"));
    EXPECT_EQ(preuve.at("cBloc"), CondensatDonnees.condensatTxt(bloc));
    EXPECT_EQ(preuve.at("tBloc"), bloc.size());
    EXPECT_EQ(preuve.at("iss"), cible.id);
    EXPECT_EQ(preuve.at("prn"), kDelegue);
    // JWT times are in seconds, so a storage proof lasts 259200 / 86400 = 3 days.
    EXPECT_EQ(preuve.at("exp").get<std::int64_t>(), preuve.at("iat").get<std::int64_t>() + 259200);
    // The same block under another group is a success.
    verifierPreuve(cible, stocker(cible, bloc, "grp-2"));
    // The room announced is what the limit still lets in, not the disk's free space.
    const auto infos = ws(cible, A::wsInfosPartage, {{"envoyer_cle_pub", false}}).json;
    // The block was stored under two groups, yet the space used is that of one encrypted copy. The
    // quota counts the encrypted size, not the 40000 bytes sent.
    EXPECT_EQ(infos.at("espace_utilise"), CodecFernet::tailleChiffre(bloc.size()));
    // The extra 1 keeps the total strictly under the limit: filling all the announced room would
    // bring it to 99999, not 100000.
    EXPECT_EQ(infos.at("espace_libre"), 100000 - infos.at("espace_utilise").get<std::int64_t>() - 1);

    EXPECT_EQ(std::get<Octets>(appeler(cible, A::obtenirBloc, TypeReponse::binaire, jeton(cible, A::obtenirBloc, bloc, ""))),
              bloc);
    const auto liste = std::get<Json>(appeler(cible, A::listerBlocs, TypeReponse::dictionnaire,
                                              jeton(cible, A::listerBlocs, {}, "")));
    // Two successful stores of the same content give one entry, as the list is by block and not by
    // group.
    ASSERT_EQ(liste.size(), 1u);
    EXPECT_EQ(liste[0].at("condensat"), CondensatDonnees.condensatTxt(bloc));
    const auto identite = std::get<Json>(appeler(cible, A::id, TypeReponse::dictionnaire, jeton(cible, A::id, {}, "")));
    const auto revendications =
        verifierJetonVorlane(identite.at("jeton").get<std::string>(), kIdSC, nullptr, {Role::cibleStockage},
                             {TexteJeton(RessourcesJetons::preuve_idendite)}, kDefautAlgosVerif, cible.cle.publique);
    // The identity proof is short-lived: 60 seconds, against three days for a storage proof.
    EXPECT_EQ(revendications.at("exp").get<std::int64_t>(), revendications.at("iat").get<std::int64_t>() + 60);

    // Refusals, each before anything is written (the group file excepted where it was checked).
    const auto autre = octetsAleatoires(1000, 2);
    // One byte longer than `autre`, 1001 against 1000. The size case puts this block's digest in
    // an order that still says 1000, so the digest matches and only the size check can refuse it.
    auto plusLong = autre;
    plusLong.push_back(std::byte{0});
    // Prepared but never started: only its identifier is needed, to make an order addressed to
    // someone else.
    auto& etrangere = preparer("");
    // An absent `code` means that only the status is compared. An empty `groupe` skips the group
    // file check, needed for `grp-1`, whose file exists rightly from the first store, and for
    // calls that name no usable group.
    struct Cas {
        std::string nom;
        A service;
        std::string jeton;
        std::optional<Octets> bloc;
        int status;
        std::optional<CodeErreur> code;
        std::string groupe;
    };
    // Each row breaks one rule. For the quota, 40000 bytes already stored plus 70000 pass 100000
    // even before encryption adds its share; the same seed is used twice so that order and body
    // agree. The group `..` would lead out of the group folder if used as a file name.
    const std::vector<Cas> cas{
        {"condensat", A::stockerBloc, jeton(cible, A::stockerBloc, autre, "grp-c", {{"cBloc", CondensatDonnees.condensatTxt(bloc)}}),
         autre, 403, std::nullopt, "grp-c"},
        {"taille", A::stockerBloc,
         jeton(cible, A::stockerBloc, autre, "grp-t", {{"cBloc", CondensatDonnees.condensatTxt(plusLong)}}), plusLong, 403,
         CodeErreur::cibleTailleBlocInvalide, "grp-t"},
        {"groupe", A::stockerBloc, jeton(cible, A::stockerBloc, autre, "grp-1"), autre, 500,
         CodeErreur::cibleGroupeAllocDejaUtilise, ""},
        {"quota", A::stockerBloc, jeton(cible, A::stockerBloc, octetsAleatoires(70000, 3), "grp-q"),
         octetsAleatoires(70000, 3), 500, CodeErreur::persistanceCibleLimite, "grp-q"},
        {"groupe ..", A::stockerBloc, jeton(cible, A::stockerBloc, autre, ".."), autre, 500, std::nullopt, ""},
        {"bloc absent", A::obtenirBloc, jeton(cible, A::obtenirBloc, autre, ""), std::nullopt, 500,
         CodeErreur::errLectureBloc, ""},
        {"autre cible", A::obtenirBloc, jeton(etrangere, A::obtenirBloc, bloc, ""), std::nullopt, 403, std::nullopt, ""},
        {"autre service", A::obtenirBloc, jeton(cible, A::listerBlocs, bloc, ""), std::nullopt, 403, std::nullopt, ""},
        {"en-tête d'un million d'octets", A::obtenirBloc, std::string(1000000, 'j'), std::nullopt, 403,
         CodeErreur::verificationReqEnteteAuthTropLongue, ""},
    };
    for (const auto& c : cas) {
        const auto [status, code] =
            refus(cible, c.service, c.jeton, c.bloc ? std::optional<VueOctets>(*c.bloc) : std::nullopt);
        EXPECT_EQ(status, c.status) << c.nom;
        if (c.code) {
            EXPECT_EQ(code, c.code) << c.nom;
        }
        // The digest and size checks come before the group is recorded; quota refusals come first too.
        if (!c.groupe.empty()) {
            EXPECT_FALSE(fs::exists(cible.dossier / "stockage" / "GroupesAllocation" / c.groupe)) << c.nom;
        }
    }
    // Still just the first block: none of the refused calls left a file in the store.
    EXPECT_EQ(std::distance(fs::directory_iterator(cible.blocs()), fs::directory_iterator()), 1);

    // On disk the block is encrypted; after a restart it is still served.
    for (const auto& fichier : fs::directory_iterator(cible.blocs()))
        EXPECT_FALSE(contient(test::lireFichier(fichier.path()), Octets(bloc.begin(), bloc.begin() + 64)));
    // Stopped before its database is edited, so the key added below is found by a fresh start and
    // not by a running process.
    arreter(cible);
    {
        // A user private key left by an older version goes at the next start.
        BaseEtat base(cible.base());
        RegistreSignatures(base).enregisterCoupleSignature("compte-essai", Role::utilisateur,
                                                          genererCleAsymetrique().privee, std::nullopt);
    }
    lancer(cible);
    // `lancer` has read the new `cible.json`, so this call goes to the port of the restarted
    // process.
    EXPECT_EQ(std::get<Octets>(appeler(cible, A::obtenirBloc, TypeReponse::binaire, jeton(cible, A::obtenirBloc, bloc, ""))),
              bloc);
    BaseEtat base(cible.base());
    EXPECT_FALSE(RegistreSignatures(base).accClePrivee("compte-essai", Role::utilisateur));
}

// A first configuration refresh that fails ends the start: the process stops what it had started
// and reports the error.
TEST_F(CiblesProcessus, EchecDuPremierRafraichissement) {
    // Only prepared, because `lancer` waits for a published file and this process is expected to
    // end by itself.
    auto& cible = preparer("127.0.0.1");
    {
        BaseEtat base(cible.base());
        // Changes this one setting: the start must now contact `serveurCentral`, where the tests
        // run no server.
        Configuration::enregistrerValeursParams(base, {{P::confCentrale, Json("on")}});
    }
    const auto resultat = test::executer(
        {test::binaireOlvex(), "cible"},
        {{"VORLANE_PREFIX", cible.dossier.string()}, {"VORLANE_CA_BUNDLE", (sDossier->chemin() / "ac.pem").string()}});
    EXPECT_EQ(resultat.statut, 255) << resultat.erreur;
    EXPECT_NE(resultat.erreur.find("\"status\""), std::string::npos) << resultat.erreur;
    EXPECT_FALSE(fs::exists(cible.dossier / "cible.json"));
}

// Uses a target without an HTTPS listener, which shows that the WebSocket services do not depend
// on one. The order matters: the block is altered, then deleted, and the quota is lowered only
// once the store is empty.
TEST_F(CiblesProcessus, ServicesWebSocketSurUneConnexionReelle) {
    auto& cible = demarrer("");
    EXPECT_TRUE(cible.ecoute.at("port_stockage").is_null());
    const auto bloc = octetsAleatoires(5000, 4);
    const auto id = CondensatDonnees.condensatTxt(bloc);

    const auto stockage = ws(cible, A::wsStockerBloc, {{"groupe_allocation", "g1"}, {"originateur", "o1"}}, {bloc});
    EXPECT_EQ(verifierPreuve(cible, stockage.json.at("preuve").get<std::string>()).at("prn"), "o1");
    EXPECT_TRUE(ws(cible, A::wsStockerBloc, {{"groupe_allocation", "g2"}, {"originateur", "o1"}}, {bloc}).json.contains("preuve"));
    // A group belongs to one block: `g1` already holds the first one, so other content under that
    // name is refused, while the same block under `g2` was accepted above.
    EXPECT_TRUE(erreurWs(cible, A::wsStockerBloc, {{"groupe_allocation", "g1"}, {"originateur", "o1"}},
                         {octetsAleatoires(10, 5)})
                    .correspondAuCode(CodeErreur::cibleGroupeAllocDejaUtilise));

    const auto lu = ws(cible, A::wsObtenirBloc, {{"condensat", id}});
    // The block travels as a binary blob beside the message, and the JSON part stays null.
    EXPECT_TRUE(lu.json.is_null());
    ASSERT_EQ(lu.blobs.size(), 1u);
    EXPECT_EQ(lu.blobs[0], bloc);
    EXPECT_TRUE(erreurWs(cible, A::wsObtenirBloc, {{"condensat", CondensatDonnees.condensatTxt(octetsAleatoires(9, 6))}})
                    .correspondAuCode(CodeErreur::errLectureBloc));

    // Verification answers false for a block never stored, an invalid name and an altered file.
    EXPECT_EQ(ws(cible, A::wsVerifierBloc, {{"condensat", id}}).json, (Json{{"blocValide", true}}));
    for (const auto& absent : {CondensatDonnees.condensatTxt(octetsAleatoires(9, 7)), std::string("x")})
        EXPECT_EQ(ws(cible, A::wsVerifierBloc, {{"condensat", absent}}).json, (Json{{"blocValide", false}})) << absent;
    // Only one block has been stored, so the first directory entry is its file.
    const auto fichier = fs::directory_iterator(cible.blocs())->path();
    auto contenu = test::lireFichier(fichier);
    // Flips a single bit and leaves the length unchanged, so a check of the file size alone would
    // not notice it.
    contenu[contenu.size() / 2] ^= 1;
    test::ecrireFichier(fichier, contenu);
    EXPECT_EQ(ws(cible, A::wsVerifierBloc, {{"condensat", id}}).json, (Json{{"blocValide", false}}));

    // One identifier that does not decode refuses the whole deletion.
    erreurWs(cible, A::wsSupprimerBlocs, {{"blocs", {id, "x"}}});
    // The valid identifier came first in the list, so its file would be gone if deletion began
    // before all identifiers were decoded.
    EXPECT_TRUE(fs::exists(fichier));
    const auto jamais = CondensatDonnees.condensatTxt(octetsAleatoires(9, 8));
    // An identifier that was never stored counts as a success, so a deletion can be repeated. The
    // altered file is deleted like an intact one.
    EXPECT_EQ(ws(cible, A::wsSupprimerBlocs, {{"blocs", {id, jamais}}}).json,
              (Json{{"succes", {id, jamais}}, {"echecs", Json::array()}}));
    EXPECT_FALSE(fs::exists(fichier));

    // Agent information, folder listing, logs, quota change.
    const auto infos = ws(cible, A::wsInfosPartage, {{"envoyer_cle_pub", false}}).json;
    EXPECT_TRUE(infos.at("port_stockage").is_null());
    EXPECT_EQ(infos.at("signature_expediteur").get<std::string>().size(), 44u);
    EXPECT_FALSE(infos.contains("cle_pub_ut"));
    EXPECT_GE(infos.at("espace_libre").get<std::int64_t>(), 0);
    const auto dossier = ws(cible, A::wsExplorerDossier, {{"racine", cible.dossier.string()}}).json;
    EXPECT_EQ(dossier.at("racine"), cible.dossier.string());
    // The folder also holds `stockage` by now, so this depends on the order of the listing, with
    // `logs` first.
    EXPECT_EQ(dossier.at("dossiers").at(0).at("nom"), "logs");
    // The root must be a folder; the database is a file and is refused.
    EXPECT_TRUE(erreurWs(cible, A::wsExplorerDossier, {{"racine", cible.base().string()}})
                    .correspondAuCode(CodeErreur::explDossierRacineNonValide));
    const auto logs = ws(cible, A::wsObtenirLogs, {{"taille_max", 100}});
    ASSERT_EQ(logs.blobs.size(), 11u);
    EXPECT_EQ(logs.blobs[0].size(), 100u);
    EXPECT_TRUE(ws(cible, A::wsModParamsPartage, {{"limite_utilisateur", 1}}).json.is_null());
    EXPECT_TRUE(erreurWs(cible, A::wsStockerBloc, {{"groupe_allocation", "g3"}, {"originateur", "o1"}}, {bloc})
                    .correspondAuCode(CodeErreur::persistanceCibleLimite));
    // Nothing is stored any more, so the room left is 1 - 0 - 1 = 0.
    EXPECT_EQ(ws(cible, A::wsInfosPartage, {{"envoyer_cle_pub", false}}).json.at("espace_libre"), 0);
    {
        BaseEtat base(cible.base());
        // The new limit is in the database too, not just in the memory of the running process.
        EXPECT_EQ(base.lireCV("limiteUtilisateur"), "1");
    }

    // Master key: recorded once, the same challenge for the same key, another key refused.
    auto maitre = std::make_unique<Trousseau>();
    maitre->ajouterCleAleatoire();
    const auto cleMaitre = maitre->nacl().clePubExport();
    const auto premier = ws(cible, A::wsRotationCle, {{"nouvelle_cle_pub", cleMaitre}}).json.at("challenge").get<std::string>();
    const auto document = Codec::decoder(premier);
    EXPECT_EQ(document.at("version"), "7.10.0");
    // Asking again with the recorded key returns the identical text and not a newly made
    // challenge, so a repeated request does no harm.
    EXPECT_EQ(ws(cible, A::wsRotationCle, {{"nouvelle_cle_pub", cleMaitre}}).json.at("challenge"), premier);
    Trousseau autre;
    autre.ajouterCleAleatoire();
    EXPECT_TRUE(erreurWs(cible, A::wsRotationCle, {{"nouvelle_cle_pub", autre.nacl().clePubExport()}})
                    .correspondAuCode(CodeErreur::chiffrementCleMasterRotationNonAutorisee));
    // Only the master key opens the challenge: it holds the public key of the challenge keyring.
    BaseEtat base(cible.base());
    // Read from the target's own database while it runs: a NaCl box is opened with the recipient's
    // private key and the sender's public key, and the sender here is the target.
    const auto expediteur = CodecBoxNaCl::chargerSignExpediteurDepuisBase(base);
    ASSERT_TRUE(expediteur);
    const auto chiffre = SerializationBase64::TxtVersBinaire(document.at("challenge").get<std::string>());
    const auto clair = maitre->nacl().dechiffrer(chiffre, expediteur->clePub(), "challenge");
    const auto secret = Codec::decoder(*base.lireCV(EntreesCV::secretChallengeRotationCleMaster));
    Trousseau challenge;
    // Rebuilds the keyring that the target saved for this challenge, to compare its public key
    // with the decrypted text.
    challenge.remplirDepuisSerialisation(secret.at("secret_challenge").get<std::string>());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(clair.data()), clair.size()), challenge.nacl().clePubExport());
    // The refused attempt with the other key has not replaced the first one.
    EXPECT_EQ(base.lireCV(EntreesCV::clePubMaster), cleMaitre);
}

// Starts with sharing off and turns it on over the WebSocket, with no restart between the two
// states.
TEST_F(CiblesProcessus, SansPartagePuisActivation) {
    auto& cible = demarrer("127.0.0.1", false);
    EXPECT_TRUE(cible.ecoute.at("port_stockage").is_null());
    EXPECT_EQ(cible.ecoute.at("partage"), false);
    const auto infos = ws(cible, A::wsInfosPartage, {{"envoyer_cle_pub", false}}).json;
    EXPECT_EQ(infos.size(), 2u) << infos;
    EXPECT_TRUE(erreurWs(cible, A::wsStockerBloc, {{"groupe_allocation", "g"}, {"originateur", "o"}},
                         {octetsAleatoires(10, 9)})
                    .correspondAuCode(CodeErreur::partageNonActive));

    // A second connection to the database of the running target. It supplies values for the
    // request and later shows what the process wrote.
    BaseEtat base(cible.base());
    // Points storage at the folder `partage`, unlike the `stockage` folder written by `preparer`,
    // so the final check shows that these parameters are the ones in use.
    const Json parametres{{"idCible", cible.id},
                          {"limiteUtilisateur", 1000000},
                          {"stockage", (cible.dossier / "partage").string()},
                          {"categorie_stockage", "Local"},
                          {"protectionEffacement", "off"},
                          {"urlWS", *base.lireCV("urlWS")},
                          {"forceHote", "127.0.0.1"},
                          {"nomPoste", "poste"},
                          {"cert_cible", *RegistreSignatures(base).accCert(cible.id, Role::cibleStockage)},
                          {"sig_autorite_stockage", sCleAutorite.publique}};
    EXPECT_TRUE(ws(cible, A::wsActiverPartage, parametres).json.is_null());
    EXPECT_TRUE(base.fanionActif(Fanion::partageCible));
    // Activation works once: the same parameters sent again produce an error.
    EXPECT_TRUE(erreurWs(cible, A::wsActiverPartage, parametres).accErreurJrpc().contains("data"));
    // Activation opened the listener and published its port. The copy read at start still holds a
    // null port, with which `url` could not be built.
    cible.ecoute = Codec::decoder(test::lireFichier(cible.dossier / "cible.json"));
    const auto bloc = octetsAleatoires(3000, 10);
    verifierPreuve(cible, stocker(cible, bloc, "g"));
    EXPECT_TRUE(fs::exists(cible.dossier / "partage" / "Blocs"));
    EXPECT_EQ(ws(cible, A::wsInfosPartage, {{"envoyer_cle_pub", false}}).json.at("port_stockage"),
              cible.ecoute.at("port_stockage"));
}

// A segment of 5 data and 3 parity blocks spread over two targets, the third one correcting.
TEST_F(CiblesProcessus, CorrectionDeBlocPerduEtChallenge) {
    auto& correctrice = demarrer("");
    auto& b = demarrer("127.0.0.1");
    auto& c = demarrer("127.0.0.1");

    const auto segment = octetsAleatoires(50001, 11);
    // Any 5 of the 8 blocks are enough to rebuild the segment. As 50001 is not a multiple of 5, a
    // block needs at least 10001 bytes and the data must be padded, so the description also gives
    // the true size.
    const auto encodage = encoder(5, 8, segment);
    std::vector<Octets> blocs;
    for (std::size_t i = 0; i < 8; ++i) blocs.emplace_back(encodage.bloc(i).begin(), encodage.bloc(i).end());
    // Blocks 0, 1, 3 on b, 4 and 5 on c; 2 is the lost one; 6 and 7 at no listening target.
    for (std::size_t i : {0u, 1u, 3u}) stocker(b, blocs[i], "seg-" + std::to_string(i));
    for (std::size_t i : {4u, 5u}) stocker(c, blocs[i], "seg-" + std::to_string(i));
    // Describes the segment as the corrector sees it. With `false`, blocks 0, 1, 3, 4 and 5 can be
    // fetched, just the 5 required. With `true`, block 5 loses its holder and the 4 left are too
    // few.
    const auto description = [&](bool iBloc5Absent) {
        Json oBlocs = Json::array();
        for (std::size_t i = 0; i < 8; ++i) {
            const Cible* porteur = i == 2 || i == 6 || i == 7 ? nullptr : (i >= 4 ? &c : &b);
            if (i == 5 && iBloc5Absent) porteur = nullptr;
            oBlocs.push_back(enregistrement(porteur, blocs[i]));
        }
        return Json{{"blocs", oBlocs}, {"quantite_parite", 3}, {"taille", segment.size()}};
    };
    // Asks for block 2 to be rebuilt and stored at `c`, with an order valid there only. The first
    // authorised target cannot be reached, so the corrector has to go on to the second.
    const auto ordre = Json{{"index", 2},
                            {"condensat", CondensatDonnees.condensatTxt(blocs[2])},
                            {"autorisation", jeton(c, A::stockerBloc, blocs[2], "seg-2")},
                            {"cibles_autorisees",
                             {{{"id", "cible-absente"}, {"adresse", "127.0.0.1"}, {"port_stockage", enregistrement(nullptr, {}).at("port_stockage")}},
                              {{"id", c.id}, {"adresse", "127.0.0.1"}, {"port_stockage", c.ecoute.at("port_stockage")}}}}};

    const auto correction = ws(correctrice, A::corrigerPerteBloc, {{"segment", description(false)}, {"bloc_a_corriger", ordre}});
    // The proof is checked with the key of `c`, since the target that stored the block signs it,
    // not the one that rebuilt it.
    const auto preuve = verifierJetonVorlane(correction.json.at("preuve_stockage").get<std::string>(), kIdSC, nullptr,
                                             {Role::cibleStockage}, {TexteJeton(RessourcesJetons::preuve_stockage)},
                                             kDefautAlgosVerif, c.cle.publique);
    EXPECT_EQ(preuve.at("cBloc"), CondensatDonnees.condensatTxt(blocs[2]));
    EXPECT_EQ(std::get<Octets>(appeler(c, A::obtenirBloc, TypeReponse::binaire, jeton(c, A::obtenirBloc, blocs[2], ""))),
              blocs[2]);
    // The corrector keeps nothing itself; with four blocks missing there is no rebuild.
    EXPECT_FALSE(fs::exists(correctrice.blocs()) && !fs::is_empty(correctrice.blocs()));
    EXPECT_TRUE(erreurWs(correctrice, A::corrigerPerteBloc, {{"segment", description(true)}, {"bloc_a_corriger", ordre}})
                    .correspondAuCode(CodeErreur::reconstitutionImpossibleDuSegment));

    // Challenge: intact, missing at its target, unreachable, served with the right size but
    // other bytes.
    auto usurpe = enregistrement(&b, blocs[0]);
    usurpe["condensat"] = CondensatDonnees.condensatTxt(blocs[6]);
    const Json challenge{{"blocs",
                          {enregistrement(&b, blocs[0]), enregistrement(&b, blocs[7]), enregistrement(nullptr, blocs[1]),
                           usurpe}}};
    // Answers come in the order of the records. A reachable target that lacks the block or serves
    // other bytes gives `blocCompromis`, while an unreachable one gives `autreErreur`, as it
    // proves nothing about the block.
    EXPECT_EQ(ws(correctrice, A::challengeStockage, challenge).json,
              (Json{"succes", "blocCompromis", "autreErreur", "blocCompromis"}));
}

// What the target announces for each form of "forceHote", across restarts of one target.
TEST_F(CiblesProcessus, AdresseEtPortSelonForceHote) {
    // Prepared once and then started for each row, since the announced address and port are
    // settled at start.
    auto& cible = preparer("");
    const auto portFixe = trouverPortSurInterface("127.0.0.1");
    // `adresse` is compared as JSON, so null stands for a target that announces no address.
    struct Cas {
        std::string forceHote;
        Json adresse;
        std::optional<std::uint16_t> port;  // absent: any port, null when no listener
        bool ecoute;
    };
    // No listener, then all interfaces with the public address announced and a free choice of
    // port, then one interface with a fixed port.
    const std::vector<Cas> cas{{"", nullptr, std::nullopt, false},
                               {"0.0.0.0", trouverIpPublique(), std::nullopt, true},
                               {"127.0.0.1:" + std::to_string(portFixe), "127.0.0.1", portFixe, true}};
    for (const auto& c : cas) {
        {
            // The inner block closes this connection before the process starts and reads the new
            // value.
            BaseEtat base(cible.base());
            Configuration::enregistrerValeursParams(base, {{P::forceHote, Json(c.forceHote)}});
        }
        lancer(cible);
        EXPECT_EQ(cible.ecoute.at("adresse"), c.adresse) << c.forceHote;
        EXPECT_EQ(cible.ecoute.at("port_stockage").is_number_integer(), c.ecoute) << c.forceHote;
        if (c.port) {
            EXPECT_EQ(cible.ecoute.at("port_stockage"), *c.port) << c.forceHote;
        }
        if (c.ecoute) {
            const auto identite =
                std::get<Json>(appeler(cible, A::id, TypeReponse::dictionnaire, jeton(cible, A::id, {}, "")));
            EXPECT_TRUE(identite.contains("jeton")) << c.forceHote;
        }
        // Needed before the next row: it frees the port and removes `cible.json`, whose presence
        // `lancer` takes as the sign that the new process is ready.
        arreter(cible);
    }
}

}  // namespace
}  // namespace olvex
