// Encryption of an 8 MiB segment (Fernet both ways, NaCl box), the segment digest (and each of
// the two BLAKE2b implementations on the same bytes), and the file digest streamed over 1 GiB.
// chiffrement.sh runs it beside `openssl speed` for AES-128-CBC and HMAC-SHA256, the two halves
// of Fernet, and BLAKE2b.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "crypto/codec_box_nacl.hpp"
#include "crypto/codec_fernet.hpp"
#include "crypto/condensat.hpp"

using namespace olvex;

namespace {

// Must stay a multiple of 8, because aleatoire fills whole 8-byte words, and a divisor of
// kTailleFichier, because fichier1Gio writes whole segments: 1 GiB / 8 MiB = 128 writes land
// exactly on the expected size.
constexpr std::size_t kTailleSegment = 8 * 1024 * 1024;
constexpr std::uintmax_t kTailleFichier = 1024ull * 1024 * 1024;

// The seed is fixed, so each call and each run yields the same bytes and results stay comparable.
// Only whole words are drawn: a size of 20 would fill bytes 0 to 15 and leave the last four
// undrawn.
Octets aleatoire(std::size_t iTaille) {
    std::mt19937_64 generateur(42);
    Octets oOctets(iTaille);
    for (std::size_t i = 0; i + 8 <= iTaille; i += 8) {
        const auto valeur = generateur();
        std::memcpy(oOctets.data() + i, &valeur, 8);
    }
    return oOctets;
}

const Octets& segment() {
    static const Octets sSegment = aleatoire(kTailleSegment);
    return sSegment;
}

// Call it after the timing loop, when iterations() holds the final count.
void rapport(benchmark::State& ioEtat, std::uintmax_t iOctetsParIteration) {
    ioEtat.SetBytesProcessed(static_cast<std::int64_t>(ioEtat.iterations() * iOctetsParIteration));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, hence the division to get MiB. It is the peak of the whole
    // process and never goes down, so a benchmark also shows the peak of those that ran before it.
    ioEtat.counters["pic_memoire_Mio"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_FernetChiffrer8Mio(benchmark::State& ioEtat) {
    const CodecFernet codec(CleSecrete(aleatoire(kTailleCle)));
    // Allocated once, outside the loop, so that the figure is that of encryption without
    // allocation.
    Octets chiffre(CodecFernet::tailleChiffre(kTailleSegment));
    for (auto _ : ioEtat) {
        codec.chiffrerDans(segment(), chiffre);
        benchmark::DoNotOptimize(chiffre.data());
    }
    rapport(ioEtat, kTailleSegment);
}
BENCHMARK(BM_FernetChiffrer8Mio)->Unit(benchmark::kMillisecond);

void BM_FernetDechiffrer8Mio(benchmark::State& ioEtat) {
    const CodecFernet codec(CleSecrete(aleatoire(kTailleCle)));
    const auto chiffre = codec.chiffrer(segment());
    // Fernet padding is removed during decryption, so the exact length is not known beforehand and
    // the buffer takes the upper bound.
    Octets clair(CodecFernet::tailleMaxMessage(chiffre.size()));
    for (auto _ : ioEtat) {
        benchmark::DoNotOptimize(codec.dechiffrerDans(chiffre, clair, "bench"));
    }
    // Counts plaintext bytes, not the larger chiffre.size(), so that both directions can be
    // compared.
    rapport(ioEtat, kTailleSegment);
}
BENCHMARK(BM_FernetDechiffrer8Mio)->Unit(benchmark::kMillisecond);

void BM_BoiteNaCl8Mio(benchmark::State& ioEtat) {
    const auto expediteur = CodecBoxNaCl::genCleExpediteur();
    // Only the public half of this second pair is kept: sealing needs nothing more from the
    // recipient.
    const auto destinataire = CodecBoxNaCl::depuisClePub(CodecBoxNaCl::genCleExpediteur().clePub());
    Octets chiffre(CodecBoxNaCl::tailleChiffre(kTailleSegment));
    for (auto _ : ioEtat) {
        destinataire.chiffrerDans(segment(), expediteur.clePrv()->vue(), chiffre);
        benchmark::DoNotOptimize(chiffre.data());
    }
    rapport(ioEtat, kTailleSegment);
}
BENCHMARK(BM_BoiteNaCl8Mio)->Unit(benchmark::kMillisecond);

void BM_CondensatDonnees8Mio(benchmark::State& ioEtat) {
    for (auto _ : ioEtat) benchmark::DoNotOptimize(CondensatDonnees.condensat(segment()));
    rapport(ioEtat, kTailleSegment);
}
BENCHMARK(BM_CondensatDonnees8Mio)->Unit(benchmark::kMillisecond);

// The same digest through each BLAKE2b implementation; the named digests use the one the process
// measured as faster (shown as the label).
void BM_CondensatDonneesParImpl8Mio(benchmark::State& ioEtat) {
    const auto impl = static_cast<ImplBlake2b>(ioEtat.range(0));
    std::array<std::byte, 17> condensat{};
    for (auto _ : ioEtat) {
        // Built anew in each iteration, so the set-up and the finalisation are part of the time.
        Condensateur condensateur(condensat.size(), "Vorlane.Donnees", impl);
        condensateur.ajouter(segment());
        condensateur.finaliser(condensat);
        benchmark::DoNotOptimize(condensat);
    }
    ioEtat.SetLabel(std::string(impl == ImplBlake2b::sodium ? "libsodium" : "libb2 portable") +
                    (impl == implBlake2bRetenue() ? " (retenue)" : ""));
    rapport(ioEtat, kTailleSegment);
}
BENCHMARK(BM_CondensatDonneesParImpl8Mio)
    ->Arg(static_cast<int>(ImplBlake2b::sodium))
    ->Arg(static_cast<int>(ImplBlake2b::portable))
    ->Unit(benchmark::kMillisecond);

// The 1 GiB file is made once and kept (OLVEX_BENCH_DOSSIER, else the temporary folder).
std::filesystem::path fichier1Gio() {
    const char* dossier = std::getenv("OLVEX_BENCH_DOSSIER");
    const auto chemin = std::filesystem::path(dossier ? dossier : std::filesystem::temp_directory_path().string()) /
                        "olvex_bench_1gio.bin";
    std::error_code erreur;
    // With an error code, a missing file does not throw: file_size returns the largest uintmax_t,
    // which differs from kTailleFichier, so the file gets written. A file cut short by an
    // interrupted run is rewritten the same way. The content itself is not compared.
    if (std::filesystem::file_size(chemin, erreur) == kTailleFichier) return chemin;
    std::ofstream sortie(chemin, std::ios::binary | std::ios::trunc);
    for (std::uintmax_t ecrit = 0; ecrit < kTailleFichier; ecrit += kTailleSegment)
        sortie.write(reinterpret_cast<const char*>(segment().data()), static_cast<std::streamsize>(kTailleSegment));
    // The flush brings out errors on data still buffered, such as a full disk, which the
    // destructor would swallow.
    if (!sortie.flush()) throw std::runtime_error("écriture impossible : " + chemin.string());
    return chemin;
}

// Peak memory stays that of the process plus one 1 MiB chunk.
void BM_CondensatFichiersFlux1Gio(benchmark::State& ioEtat) {
    const auto chemin = fichier1Gio();
    for (auto _ : ioEtat) {
        // Reopened each time, since the previous iteration has read its stream to the end.
        std::ifstream flux(chemin, std::ios::binary);
        benchmark::DoNotOptimize(CondensatFichiers.condFluxVersTxt(flux));
    }
    rapport(ioEtat, kTailleFichier);
}
BENCHMARK(BM_CondensatFichiersFlux1Gio)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
