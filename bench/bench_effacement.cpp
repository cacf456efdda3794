// Erasure code of an 8 MiB segment (5 + 3), beside ISA-L's raw kernel on the same matrix; the
// whole packaging of a segment beside its parts (digest, zlib level 9, Fernet).
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <zlib.h>

#include <random>

#include "crypto/adaptateur_chiffrement.hpp"
#include "crypto/condensat.hpp"
#include "crypto/trousseau.hpp"
#include "sauvegarde/code_effacement.hpp"
#include "sauvegarde/conditionnement.hpp"

using namespace olvex;

namespace {

constexpr int kK = 5;
// Counts data and parity blocks together: indexes 0 to 4 are data, 5 to 7 parity, so the parity
// count is kM - kK = 3.
constexpr int kM = 8;
// 8388681 bytes leave a remainder of 1 when divided by 5, so the segment cannot be cut into equal
// blocks without padding and the benchmarks go through that step too.
constexpr std::size_t kTailleSegment = 8 * 1024 * 1024 + 73;  // an encrypted 8 MiB segment

// Returns a new vector on each call, which callers can move into encoder. The seed is fixed, so
// the content does not change.
std::vector<std::byte> segment() {
    std::mt19937_64 gen(42);
    std::vector<std::byte> octets(kTailleSegment);
    for (auto& o : octets) o = static_cast<std::byte>(gen());
    return octets;
}

// The pointers own nothing and stay valid only while the blocks in iBlocs are neither resized nor
// destroyed. The parameter is not const because ISA-L takes writable pointers.
std::vector<unsigned char*> pointeurs(std::vector<std::vector<std::byte>>& iBlocs) {
    std::vector<unsigned char*> p;
    for (auto& b : iBlocs) p.push_back(reinterpret_cast<unsigned char*>(b.data()));
    return p;
}

// Counts the bytes of the segment alone, without parity, so that encoding and decoding rates share
// one base.
void debit(benchmark::State& ioEtat) {
    ioEtat.SetBytesProcessed(static_cast<std::int64_t>(ioEtat.iterations() * kTailleSegment));
}

// The whole `encoder`: padding in place and parity (the copy of the input is not timed).
void BM_Encoder(benchmark::State& ioEtat) {
    const auto donnees = segment();
    for (auto _ : ioEtat) {
        ioEtat.PauseTiming();
        auto copie = donnees;
        // encoder pads in place. Without this spare room, growing the vector would reallocate it
        // and copy 8 MiB inside the timed part.
        copie.reserve(copie.size() + kK);
        ioEtat.ResumeTiming();
        auto encodage = encoder(kK, kM, std::move(copie));
        benchmark::DoNotOptimize(encodage.parite.back().data());
    }
    debit(ioEtat);
}

// Measures parity alone: encoder runs once to prepare padded blocks and output buffers, then each
// iteration overwrites the same parity. The gap with BM_Encoder is the cost of padding and
// allocation, and the gap with BM_IsalEncodageBrut that of the wrapper.
void BM_EncoderPariteTamponsPrealloues(benchmark::State& ioEtat) {
    auto code = CodeEffacement::obtenir(kK, kM);
    auto encodage = encoder(kK, kM, segment());
    std::vector<std::span<const std::byte>> donnees;
    for (int i = 0; i < kK; ++i) donnees.push_back(encodage.bloc(static_cast<std::size_t>(i)));
    std::vector<std::span<std::byte>> parite(encodage.parite.begin(), encodage.parite.end());
    for (auto _ : ioEtat) {
        code->encoderParite(donnees, parite);
        benchmark::ClobberMemory();
    }
    debit(ioEtat);
}

void BM_IsalEncodageBrut(benchmark::State& ioEtat) {
    auto code = CodeEffacement::obtenir(kK, kM);
    auto encodage = encoder(kK, kM, segment());
    // Copied because ec_encode_data takes a non-const table pointer.
    std::vector<unsigned char> tables(code->tablesParite().begin(), code->tablesParite().end());
    std::vector<unsigned char*> sources;
    // The data blocks lie end to end in one buffer, so block i starts at i * tailleBloc, and block
    // 4 at 4 * tailleBloc.
    for (int i = 0; i < kK; ++i)
        sources.push_back(reinterpret_cast<unsigned char*>(encodage.donnees.data() + i * encodage.tailleBloc));
    auto destinations = pointeurs(encodage.parite);
    for (auto _ : ioEtat) {
        ec_encode_data(static_cast<int>(encodage.tailleBloc), kK, kM - kK, tables.data(), sources.data(),
                       destinations.data());
        benchmark::ClobberMemory();
    }
    debit(ioEtat);
}

// Data blocks 0, 1 and 2 lost: the segment comes back from blocks 3 … 7.
void BM_DecoderTroisBlocsPerdus(benchmark::State& ioEtat) {
    auto encodage = encoder(kK, kM, segment());
    std::vector<BlocIndexe> blocs;
    // Exactly kK blocks survive: data blocks 3 and 4, and parity blocks 5, 6 and 7.
    for (int i = 3; i < kM; ++i) blocs.push_back({i, encodage.bloc(static_cast<std::size_t>(i))});
    for (auto _ : ioEtat) {
        // The padding recorded by encoder is handed over, since the blocks alone do not tell where
        // the segment ended.
        auto donnees = decoder(kK, kM, blocs, encodage.rembourrage);
        benchmark::DoNotOptimize(donnees.data());
    }
    debit(ioEtat);
}

// Rebuilds the same three blocks as BM_DecoderTroisBlocsPerdus with the bare kernel. The generator
// rows of the five survivors form a 5 x 5 matrix, and its inverse turns the survivors back into
// data. Inversion and tables are prepared before the loop, so only the multiplication is timed.
void BM_IsalDecodageBrut(benchmark::State& ioEtat) {
    auto code = CodeEffacement::obtenir(kK, kM);
    auto encodage = encoder(kK, kM, segment());
    std::vector<unsigned char> sousMatrice, inverse(kK * kK);
    std::vector<unsigned char*> sources;
    for (int i = 3; i < kM; ++i) {
        auto ligne = code->ligneGeneratrice(i);
        // Rows and sources must be added in the same order: column j of the inverse applies to
        // sources[j].
        sousMatrice.insert(sousMatrice.end(), ligne.begin(), ligne.end());
        sources.push_back(const_cast<unsigned char*>(
            reinterpret_cast<const unsigned char*>(encodage.bloc(static_cast<std::size_t>(i)).data())));
    }
    // ISA-L destroys the input matrix while inverting it, so sousMatrice must not be used
    // afterwards.
    gf_invert_matrix(sousMatrice.data(), inverse.data(), kK);
    // ISA-L expands each coefficient into 32 bytes: 32 * 5 * 3 = 480 bytes here.
    std::vector<unsigned char> tables(32 * kK * 3);
    // Reads only the first three rows of the inverse, those that give the lost blocks 0, 1 and 2.
    // Another set of lost blocks would need other rows.
    ec_init_tables(kK, 3, inverse.data(), tables.data());
    std::vector<std::vector<std::byte>> sorties(3, std::vector<std::byte>(encodage.tailleBloc));
    auto destinations = pointeurs(sorties);
    for (auto _ : ioEtat) {
        ec_encode_data(static_cast<int>(encodage.tailleBloc), kK, 3, tables.data(), sources.data(),
                       destinations.data());
        benchmark::ClobberMemory();
    }
    debit(ioEtat);
}

constexpr std::size_t kHuitMio = 8 * 1024 * 1024;

// Text-like content: words drawn from a small vocabulary, about 3:1 under zlib.
Octets segmentBrut() {
    static const char* const kMots[] = {"sauvegarde ", "fichier ", "bloc ", "segment ", "cible ", "donnees ",
                                        "version ", "carte ", "olvex ", "restauration ", "chemin/", "2024-"};
    std::mt19937 gen(7);
    Octets octets;
    octets.reserve(kHuitMio + 16);
    // The size is tested for each character as well, so the last word is cut where needed and the
    // result is exactly kHuitMio bytes long.
    while (octets.size() < kHuitMio)
        for (const char* c = kMots[gen() % std::size(kMots)]; *c && octets.size() < kHuitMio; ++c)
            octets.push_back(static_cast<std::byte>(*c));
    return octets;
}

// A keyring older than key derivation: no Argon2id run in the benchmark.
const AdaptateurFernet& adaptateurFernet() {
    // Built on the first call and then shared by every benchmark that encrypts.
    static const AdaptateurFernet adaptateur = [] {
        Trousseau trousseau;
        trousseau.remplirDepuisBase(
            "Random32.RootKey AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8= 6.18.49 2020-01-01T00:00:00+01:00");
        return AdaptateurFernet(trousseau);
    }();
    return adaptateur;
}

void debitBrut(benchmark::State& ioEtat) {
    ioEtat.SetBytesProcessed(static_cast<std::int64_t>(ioEtat.iterations() * kHuitMio));
}

void BM_Conditionnement(benchmark::State& ioEtat) {
    const bool compression = ioEtat.range(0) != 0;
    const auto brut = segmentBrut();
    for (auto _ : ioEtat) {
        ioEtat.PauseTiming();
        // The segment consumes its input, so each iteration needs its own copy, made while the
        // clock is stopped.
        auto copie = brut;
        ioEtat.ResumeTiming();
        Segment segment(std::move(copie));
        // Takes the number of parity blocks (3), whereas encoder takes the total (8). The Segment
        // is destroyed at the end of the loop body, so releasing its memory is timed too.
        Conditionnement::executer(segment, kK, kM - kK, adaptateurFernet(), compression);
        benchmark::DoNotOptimize(segment.accBlocs().data());
    }
    debitBrut(ioEtat);
}

void BM_FernetSeul(benchmark::State& ioEtat) {
    const auto brut = segmentBrut();
    // This call also builds the shared adapter if needed, which keeps its construction out of the
    // loop.
    Octets chiffre(adaptateurFernet().tailleChiffre(brut.size()));
    for (auto _ : ioEtat) {
        adaptateurFernet().chiffrerDans(brut, chiffre);
        benchmark::ClobberMemory();
    }
    debitBrut(ioEtat);
}

void BM_Zlib9Seul(benchmark::State& ioEtat) {
    const auto brut = segmentBrut();
    // compressBound gives the largest possible output, so compress2 cannot run out of room even on
    // data that does not shrink.
    Octets compresse(compressBound(brut.size()));
    uLongf taille = 0;
    for (auto _ : ioEtat) {
        // taille is both input and output: capacity before the call, compressed length after.
        // Without this reset, the next call would be offered only the length of the previous
        // result.
        taille = compresse.size();
        compress2(reinterpret_cast<Bytef*>(compresse.data()), &taille, reinterpret_cast<const Bytef*>(brut.data()),
                  brut.size(), 9);
        benchmark::ClobberMemory();
    }
    // Uses the length left by the last iteration, which stands for all of them as the input never
    // changes. An output of 2796203 bytes would give 3.0.
    ioEtat.counters["ratio"] = static_cast<double>(brut.size()) / static_cast<double>(taille);
    debitBrut(ioEtat);
}

void BM_CondensatDonneesSeul(benchmark::State& ioEtat) {
    const auto brut = segmentBrut();
    for (auto _ : ioEtat) benchmark::DoNotOptimize(CondensatDonnees.condensatTxt(brut));
    debitBrut(ioEtat);
}

}  // namespace

BENCHMARK(BM_Encoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncoderPariteTamponsPrealloues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsalEncodageBrut)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderTroisBlocsPerdus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsalDecodageBrut)->Unit(benchmark::kMillisecond);
// Registers two runs, compression:0 and compression:1, whose argument is read through range(0).
BENCHMARK(BM_Conditionnement)->ArgName("compression")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FernetSeul)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib9Seul)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CondensatDonneesSeul)->Unit(benchmark::kMillisecond);
