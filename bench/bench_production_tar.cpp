// Traversal and tar production of a folder, drained by a consumer that only counts, beside
// b2sum and GNU tar over the same files in the same run. Data sets: generate them once with
// ../shared/bench/gen_data.py OUT and point OLVEX_BENCH_DONNEES at OUT (default
// /tmp/olvex-bench-donnees); run each set once beforehand so that it is read from page cache.
#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commun/affichage.hpp"
#include "commun/param_olvex.hpp"
#include "commun/environnement.hpp"
#include "sauvegarde/carte_sauvegarde.hpp"
#include "sauvegarde/production_tar.hpp"

using namespace olvex;
namespace fs = std::filesystem;

namespace {

// Runs during static initialisation, before main. Only the character type category changes, so
// number formats keep their default. When the locale is not available the flag is false and
// BM_ProductionTarInc skips itself.
const bool kLocaleUtf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

fs::path jeu(const char* iNom) {
    const char* racine = std::getenv("OLVEX_BENCH_DONNEES");
    return fs::path(racine ? racine : "/tmp/olvex-bench-donnees") / iNom;
}

// Counts a symbolic link to a regular file with the size of its target, but does not descend into
// linked folders. The iterator throws on a missing folder, so callers check is_directory first.
std::pair<std::int64_t, std::int64_t> inventaire(const fs::path& iDossier) {
    std::int64_t fichiers = 0, octets = 0;
    for (const auto& entree : fs::recursive_directory_iterator(iDossier)) {
        if (entree.is_regular_file()) {
            ++fichiers;
            octets += static_cast<std::int64_t>(entree.file_size());
        }
    }
    return {fichiers, octets};
}

void compteurs(benchmark::State& ioEtat, const fs::path& iDossier) {
    const auto [fichiers, octets] = inventaire(iDossier);
    // This kind of counter is multiplied by the iterations and divided by the time: 1000 files
    // over 4 iterations in 2 s show as 2000 files/s.
    ioEtat.counters["fichiers/s"] = benchmark::Counter(static_cast<double>(fichiers), benchmark::Counter::kIsIterationInvariantRate);
    ioEtat.SetBytesProcessed(ioEtat.iterations() * octets);
}

std::string carteVide() {
    std::ifstream fichier(cheminVersRacine() / CarteSauvegarde::kCarteVide, std::ios::binary);
    std::stringstream texte;
    texte << fichier.rdbuf();
    return texte.str();
}

void BM_ProductionTarInc(benchmark::State& ioEtat, const char* iJeu) {
    const fs::path dossier = jeu(iJeu);
    if (!kLocaleUtf8 || !fs::is_directory(dossier)) {
        ioEtat.SkipWithError("jeu de données absent : lancer gen_data.py");
        return;
    }
    const std::string carte = carteVide();
    for (auto _ : ioEtat) {
        // A provider serves one pass only, since its consumer stops at the end marker, so each
        // iteration makes a new one.
        auto fournisseur = std::make_shared<FournisseurSegmentsTarball>(8 * kMio);
        ControleurTar controleur(dossier, fournisseur);
        CanalLog canal;
        std::int64_t total = 0;
        std::thread consommateur([&] {
            for (SegmentFourni s = fournisseur->lireSegment(); !s.estFin(); s = fournisseur->lireSegment()) {
                // Synchronisation items are passed over before octets is dereferenced, and do not
                // count in the total.
                if (s.estSynchronisation()) continue;
                total += static_cast<std::int64_t>(s.octets->size());
                fournisseur->enregistrerMetaSegment(s.index, Json::object());
            }
        });
        std::thread producteur = producteurInc({.dossier = dossier, .cartePrecedente = carte}, canal, controleur);
        producteur.join();
        // Both threads capture or use locals of this iteration, so both must be joined before it
        // ends. The consumer's join also makes its last write to total visible here.
        consommateur.join();
        benchmark::DoNotOptimize(total);
    }
    compteurs(ioEtat, dossier);
}

// The reference, in two parts: each stored byte read once to digest it (b2sum) and once to
// archive it (GNU tar); bench/production_tar.sh adds both times up.
void reference(benchmark::State& ioEtat, const char* iJeu, const char* iCommande) {
    const fs::path dossier = jeu(iJeu);
    if (!fs::is_directory(dossier)) {
        ioEtat.SkipWithError("jeu de données absent : lancer gen_data.py");
        return;
    }
    // With &&, a failed cd makes the whole command fail instead of measuring the current folder.
    const std::string commande = "cd '" + dossier.string() + "' && " + iCommande;
    for (auto _ : ioEtat) {
        if (std::system(commande.c_str()) != 0) {
            ioEtat.SkipWithError("la commande de référence a échoué");
            return;
        }
    }
    compteurs(ioEtat, dossier);
}

void BM_ReferenceB2sum(benchmark::State& ioEtat, const char* iJeu) {
    // -print0 and -0 go together: names are separated by a null byte, so spaces and line breaks in
    // them do no harm.
    reference(ioEtat, iJeu, "find . -type f -print0 | xargs -0 b2sum > /dev/null");
}

void BM_ReferenceTar(benchmark::State& ioEtat, const char* iJeu) {
    // The pipe through cat matters: GNU tar recognises /dev/null as its output and then skips
    // reading file contents, which would make the reference far too fast.
    reference(ioEtat, iJeu, "tar --format=pax -cf - . | cat > /dev/null");
}

}  // namespace

// The second argument only names the run; the last is the folder looked up by jeu. Real time is
// used because the work happens in other threads, or in child processes for the references, which
// the CPU time of this thread would miss.
BENCHMARK_CAPTURE(BM_ProductionTarInc, mixte, "mixed")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReferenceB2sum, mixte, "mixed")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReferenceTar, mixte, "mixed")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ProductionTarInc, petits, "small")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReferenceB2sum, petits, "small")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReferenceTar, petits, "small")->Unit(benchmark::kMillisecond)->UseRealTime();
