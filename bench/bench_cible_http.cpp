// Block services of a real storage target (`olvex cible` process) over HTTPS on loopback: 8 blocks
// of 1.7 MiB stored at once (8 clients, as a segment's blocks reach their targets), then 8 fetched
// at once, with the storage authority's tokens. Beside them, the costs the target adds above the
// transport, measured alone on the same blocks: pasteurisation (Fernet with the target's keyring)
// and the block digest. cible_http.sh runs it after the framework's own benchmark
// (bench_serveur_http), whose figures are the transport ceiling of the same run.
//
// The program `olvex` is taken from OLVEX_BINAIRE, else beside the bench folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include "commun/allocateur.hpp"
#include "commun/base_etat.hpp"
#include "commun/codec.hpp"
#include "commun/configuration.hpp"
#include "commun/dossiers.hpp"
#include "commun/param_olvex.hpp"
#include "commun/role.hpp"
#include "crypto/certificats.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/condensat.hpp"
#include "crypto/jeton.hpp"
#include "crypto/registre_signatures.hpp"
#include "crypto/trousseau.hpp"
#include "reseau/envoi_http.hpp"
#include "reseau/routes.hpp"

extern char** environ;

using namespace olvex;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTailleBloc = 1782579;  // 1.7 MiB
constexpr std::size_t kParallele = 8;
constexpr std::string_view kIdCible = "cible-bench";
constexpr std::string_view kIdSC = "sc-bench";

fs::path binaireOlvex() {
    if (const char* chemin = std::getenv("OLVEX_BINAIRE")) return chemin;
    return fs::canonical("/proc/self/exe").parent_path().parent_path() / "olvex";
}

// A fresh random block: each store carries a new block, as backups do.
Octets nouveauBloc(std::mt19937_64& ioAlea) {
    Octets oBloc(kTailleBloc);
    auto* mots = reinterpret_cast<std::uint64_t*>(oBloc.data());
    for (std::size_t i = 0; i < kTailleBloc / 8; ++i) mots[i] = ioAlea();
    return oBloc;
}

// One target process, prepared as linking leaves an agent that shares its disk.
struct Banc {
    Banc() {
        // As the olvex executables set it up in main.
        reglerAllocateur();
        fs::create_directories(dossier);
        ::setenv("VORLANE_PREFIX", (dossier / "prefixe").c_str(), 1);
        Dossiers::initialiser("Olvex", "Vorlane-Cloud");
        certAC = Certificats::racine(cleAC.privee, 2);
        const auto dossierCible = dossier / "cible";
        fs::create_directories(dossierCible);
        {
            BaseEtat base(dossierCible / "vorlane.sqlite");
            // No central server listens: the WebSocket client keeps retrying in the background,
            // which the block services do not need.
            Configuration::enregistrerValeursParams(
                base, {{P::serveurCentral, Json("https://127.0.0.1:9")},
                       {P::confCentrale, Json("off")},
                       {P::idSC, Json(kIdSC)},
                       {P::compte, Json("compte-bench")},
                       {P::idCible, Json(kIdCible)},
                       {P::urlWS, Json("wss://127.0.0.1:9/ws")},
                       {P::limiteUtilisateur, Json(std::numeric_limits<std::int64_t>::max())},
                       {P::stockage, Json((dossierCible / "stockage").string())},
                       {P::categorie_stockage, Json("Local")},
                       {P::protectionEffacement, Json("off")},
                       {P::forceHote, Json("127.0.0.1")},
                       {P::nomPoste, Json("poste")}});
            RegistreSignatures registre(base);
            registre.enregisterCoupleSignature(kIdCible, Role::cibleStockage, cleCible.privee, cleCible.publique);
            registre.enregistrerCert(kIdCible, Role::cibleStockage,
                                     Certificats::feuilleCible(cleCible.publique, kIdCible, cleAC.privee, 2, certAC));
            registre.enregistrerCert(PSM::AC, Role::authoriteStockage, certAC);
            registre.enregisterCoupleSignature(kIdSC, Role::authoriteStockage, std::nullopt, cleAutorite.publique);
            base.activerFanion(Fanion::partageCible);
        }
        lancer(dossierCible);
    }

    ~Banc() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int statut = 0;
            waitpid(pid, &statut, 0);
        }
        fs::remove_all(dossier);
    }

    void lancer(const fs::path& iDossierCible) {
        const auto fichier = iDossierCible / "cible.json";
        std::vector<std::string> args{binaireOlvex().string(), "--silencieux", "on", "cible", "--nbMaxThreads", "16"};
        std::vector<std::string> env{"VORLANE_PREFIX=" + iDossierCible.string()};
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("VORLANE_")) env.emplace_back(*e);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Its console (the WebSocket client's retries) would mix with the figures.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int lance = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (lance != 0) throw std::runtime_error("lancement impossible de " + args[0]);
        for (int essai = 0; essai < 1200 && !fs::exists(fichier); ++essai) {
            int statut = 0;
            if (waitpid(pid, &statut, WNOHANG) != 0) throw std::runtime_error("la cible s'est arrêtée");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::ifstream flux(fichier);
        const std::string texte((std::istreambuf_iterator<char>(flux)), std::istreambuf_iterator<char>());
        url = "https://127.0.0.1:" + std::to_string(Codec::decoder(texte).at("port_stockage").get<int>());
    }

    // The authority's order for one service about one block.
    std::string jeton(AccesServeurStockage iService, const Octets& iBloc, const std::string& iGroupe) const {
        const Json revendications{{"cBloc", CondensatDonnees.condensatTxt(iBloc)},
                                  {"tBloc", iBloc.size()},
                                  {"grpAlloc", iGroupe},
                                  {"prn", "agent-bench"}};
        return construireJeton(cleAutorite.privee, TexteJeton(kIdSC), Role::authoriteStockage, TexteJeton(kIdCible),
                               {TexteJeton(valeur(iService))}, kValiditeJetonDefaut, revendications);
    }

    // One batch of kParallele calls; every answer must be a success.
    void lot(AccesServeurStockage iService, std::vector<ChampsRequete> iChamps, std::vector<std::string> iJetons) {
        const auto adresse = url + std::string(valeur(iService));
        auto reponses = envoyerParLot(std::vector<std::string>(kParallele, adresse), std::move(iChamps),
                                      {.jetonsSecurite = std::move(iJetons),
                                       .nEssais = 0,
                                       .echeance = 60.0,
                                       .certAC = certAC,
                                       .nomsCertDest = std::vector<std::string>(kParallele, std::string(kIdCible))});
        for (std::size_t i = 0; i < reponses.size(); ++i) {
            const auto resultat = reponses[i].get();
            if (resultat.status != 200) throw std::runtime_error("échec d'un appel : " + resultat.corps);
        }
    }

    fs::path dossier = fs::temp_directory_path() / ("olvex-bench-cible-" + std::to_string(::getpid()));
    std::string certAC;
    CoupleCles cleAC = genererCleAsymetrique();
    CoupleCles cleCible = genererCleAsymetrique();
    CoupleCles cleAutorite = genererCleAsymetrique();
    pid_t pid = -1;
    std::string url;
    std::mt19937_64 alea{7};
    std::uint64_t groupe = 0;
    // The blocks of the last store, fetched by the fetch benchmark.
    std::vector<Octets> stockes;
};

Banc& banc() {
    static Banc sBanc;
    return sBanc;
}

// The target's peak memory so far, from its own process status.
double picMemoireCibleMio(pid_t iPid) {
    std::ifstream statut("/proc/" + std::to_string(iPid) + "/status");
    for (std::string ligne; std::getline(statut, ligne);)
        if (ligne.starts_with("VmHWM:")) return std::stod(ligne.substr(6)) / 1024.0;
    return 0.0;
}

void rapport(benchmark::State& ioEtat) {
    ioEtat.SetBytesProcessed(static_cast<std::int64_t>(ioEtat.iterations() * kParallele * kTailleBloc));
    ioEtat.counters["pic_memoire_cible_Mio"] = picMemoireCibleMio(banc().pid);
}

void BM_Stockage8x1_7Mio(benchmark::State& ioEtat) {
    auto& b = banc();
    for (auto _ : ioEtat) {
        ioEtat.PauseTiming();
        b.stockes.clear();
        std::vector<ChampsRequete> champs;
        std::vector<std::string> jetons;
        for (std::size_t i = 0; i < kParallele; ++i) {
            b.stockes.push_back(nouveauBloc(b.alea));
            jetons.push_back(b.jeton(AccesServeurStockage::stockerBloc, b.stockes.back(),
                                     "groupe-" + std::to_string(++b.groupe)));
        }
        for (const auto& bloc : b.stockes) champs.push_back({{"Bloc", VueOctets(bloc)}});
        ioEtat.ResumeTiming();
        b.lot(AccesServeurStockage::stockerBloc, std::move(champs), std::move(jetons));
    }
    rapport(ioEtat);
}
// Each iteration leaves 14 MB on disk: a bounded number of them.
BENCHMARK(BM_Stockage8x1_7Mio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_Recuperation8x1_7Mio(benchmark::State& ioEtat) {
    auto& b = banc();
    if (b.stockes.empty()) {
        ioEtat.SkipWithError("aucun bloc stocké");
        return;
    }
    std::vector<std::string> jetons;
    for (const auto& bloc : b.stockes) jetons.push_back(b.jeton(AccesServeurStockage::obtenirBloc, bloc, ""));
    for (auto _ : ioEtat) b.lot(AccesServeurStockage::obtenirBloc, std::vector<ChampsRequete>(kParallele), jetons);
    rapport(ioEtat);
}
BENCHMARK(BM_Recuperation8x1_7Mio)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// What the target adds to each stored block, on one thread: digest check, then pasteurisation.
void BM_CondensatEtPasteurisation8x1_7Mio(benchmark::State& ioEtat) {
    std::mt19937_64 alea(11);
    const auto bloc = nouveauBloc(alea);
    Trousseau trousseau;
    trousseau.ajouterCleAleatoire();
    // Derived once, outside the timing, as the target does when sharing starts.
    trousseau.fernet();
    for (auto _ : ioEtat)
        for (std::size_t i = 0; i < kParallele; ++i) {
            benchmark::DoNotOptimize(CondensatDonnees.condensatTxt(bloc));
            benchmark::DoNotOptimize(trousseau.fernet().chiffrer(bloc));
        }
    ioEtat.SetBytesProcessed(static_cast<std::int64_t>(ioEtat.iterations() * kParallele * kTailleBloc));
}
BENCHMARK(BM_CondensatEtPasteurisation8x1_7Mio)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the target adds to each fetched block: removing the pasteurisation.
void BM_Depasteurisation8x1_7Mio(benchmark::State& ioEtat) {
    std::mt19937_64 alea(13);
    Trousseau trousseau;
    trousseau.ajouterCleAleatoire();
    const auto pasteurise = trousseau.fernet().chiffrer(nouveauBloc(alea));
    for (auto _ : ioEtat)
        for (std::size_t i = 0; i < kParallele; ++i)
            benchmark::DoNotOptimize(trousseau.fernet().dechiffrer(pasteurise, "bench"));
    ioEtat.SetBytesProcessed(static_cast<std::int64_t>(ioEtat.iterations() * kParallele * kTailleBloc));
}
BENCHMARK(BM_Depasteurisation8x1_7Mio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
