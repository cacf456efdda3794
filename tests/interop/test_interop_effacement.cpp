// The erasure code against python3-zfec: identical blocks, and each side decodes the other's.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

#include "commun/codec.hpp"
#include "outils/outils_test.hpp"
#include "sauvegarde/code_effacement.hpp"

using namespace olvex;

namespace {

// For each case folder: encodes the padded data with zfec into "zfec_<i>", decodes our blocks
// from a random k-subset into "zfec_decode" and lists the subset in "zfec_indexes".
constexpr const char* kScriptZfec = R"(
import json, os, random, sys, zfec

for cas in json.load(open(sys.argv[1])):
    d, k, m, L = cas["dossier"], cas["k"], cas["m"], cas["taille"]
    lire = lambda nom: open(os.path.join(d, nom), "rb").read()
    donnees = lire("donnees")
    assert len(donnees) == L
    s = -(-L // k)
    padee = donnees + bytes(k * s - L)
    blocs = zfec.Encoder(k, m).encode([padee[i * s:(i + 1) * s] for i in range(k)])
    for i, b in enumerate(blocs):
        open(os.path.join(d, "zfec_%d" % i), "wb").write(b)

    choisis = sorted(random.Random(cas["graine"]).sample(range(m), k))
    # zfec wants every primary block at its own position.
    secondaires = [n for n in choisis if n >= k]
    ordre = [n if n in choisis else secondaires.pop() for n in range(k)]
    # The decoder rewrites its input buffers: hand it copies.
    sortie = zfec.Decoder(k, m).decode([bytes(lire("olvex_%d" % n)) for n in ordre], ordre)
    open(os.path.join(d, "zfec_decode"), "wb").write(b"".join(sortie)[:L])
    json.dump(choisis, open(os.path.join(d, "zfec_indexes"), "w"))
)";

// One erasure coding case: taille bytes are cut into k primary blocks and extended to m blocks in
// total, of which any k restore the data. It needs 1 <= k <= m <= 256, the range zfec accepts.
struct Cas {
    int k;
    int m;
    std::size_t taille;
};

std::vector<std::byte> versOctets(const std::string& iTexte) {
    const auto* debut = reinterpret_cast<const std::byte*>(iTexte.data());
    return {debut, debut + iTexte.size()};
}

// Pointer and length are passed together, so zero bytes inside a block are kept and do not end the
// text.
std::string versTexte(std::span<const std::byte> iOctets) {
    return {reinterpret_cast<const char*>(iOctets.data()), iOctets.size()};
}

// Works in three passes: write the inputs and our blocks for every case, run Python once over the
// whole manifest, then check the results case by case. One process for all cases avoids starting
// an interpreter for each.
void verifierContreZfec(const std::vector<Cas>& iCas) {
    test::DossierTemp dossier("olvex-zfec");
    Json manifeste = Json::array();
    std::vector<std::vector<std::byte>> donnees;
    std::vector<Encodage> encodages;
    for (std::size_t n = 0; n < iCas.size(); ++n) {
        const auto& c = iCas[n];
        auto sousDossier = dossier / std::to_string(n);
        std::filesystem::create_directory(sousDossier);
        // Seeded from the case position and size, so a failing case gets the same contents on the
        // next run.
        std::mt19937_64 gen(n * 7919 + c.taille);
        std::string contenu(c.taille, '\0');
        for (auto& o : contenu) o = static_cast<char>(gen());
        test::ecrireFichier(sousDossier / "donnees", contenu);
        donnees.push_back(versOctets(contenu));
        // Both coders must choose the same block size, the data length divided by k and rounded
        // up. For k=3 and 4,099 bytes that is 1,367 per block, with 2 zero bytes of padding. Empty
        // data gives empty blocks.
        encodages.push_back(encoder(c.k, c.m, donnees.back()));
        for (int i = 0; i < c.m; ++i)
            test::ecrireFichier(sousDossier / ("olvex_" + std::to_string(i)),
                                versTexte(encodages.back().bloc(static_cast<std::size_t>(i))));
        // The case number seeds Python's choice of blocks, which makes the subset it decodes
        // repeatable.
        manifeste.push_back(
            {{"dossier", sousDossier.string()}, {"k", c.k}, {"m", c.m}, {"taille", c.taille}, {"graine", n}});
    }
    test::ecrireFichier(dossier / "manifeste.json", Codec::encoder(manifeste));
    auto resultat = test::python(kScriptZfec, {(dossier / "manifeste.json").string()});
    ASSERT_EQ(resultat.statut, 0) << resultat.erreur;

    for (std::size_t n = 0; n < iCas.size(); ++n) {
        const auto& [k, m, taille] = iCas[n];
        SCOPED_TRACE(testing::Message() << "k=" << k << " m=" << m << " L=" << taille);
        auto sousDossier = dossier / std::to_string(n);
        std::vector<std::vector<std::byte>> blocsZfec;
        for (int i = 0; i < m; ++i) {
            blocsZfec.push_back(versOctets(test::lireFichier(sousDossier / ("zfec_" + std::to_string(i)))));
            // Compares lengths as well as bytes. ASSERT leaves the helper at the first different
            // block, because the decoding checks that follow would only repeat the same failure.
            ASSERT_TRUE(std::ranges::equal(blocsZfec.back(), encodages[n].bloc(static_cast<std::size_t>(i))))
                << "bloc " << i;
        }
        // zfec decoded our blocks here, not its own. The subset it used is printed, since a fault
        // may show only for certain indexes.
        EXPECT_EQ(versOctets(test::lireFichier(sousDossier / "zfec_decode")), donnees[n])
            << "indexes " << test::lireFichier(sousDossier / "zfec_indexes");

        // Ours from zfec's blocks: random subsets, and the one with the most parity.
        std::mt19937 gen(static_cast<unsigned>(n));
        std::vector<int> tous(static_cast<std::size_t>(m));
        std::iota(tous.begin(), tous.end(), 0);
        // Taken before any shuffle, while the indexes are still in order, so these are the last k.
        // With k=16 and m=32 they are 16 to 31, all parity; with k=5 and m=8 they are 3 to 7,
        // which still includes primary blocks 3 and 4.
        std::vector<std::vector<int>> sousEnsembles{{tous.end() - k, tous.end()}};
        for (int essai = 0; essai < 3; ++essai) {
            // The first k indexes after a shuffle form the subset and are deliberately left
            // unsorted, so the decoder also meets blocks out of order. When k equals m only the
            // order can vary.
            std::shuffle(tous.begin(), tous.end(), gen);
            sousEnsembles.emplace_back(tous.begin(), tous.begin() + k);
        }
        for (const auto& indexes : sousEnsembles) {
            std::vector<BlocIndexe> blocs;
            for (int i : indexes) blocs.push_back({i, blocsZfec[static_cast<std::size_t>(i)]});
            // The padding length recorded at encoding lets the decoder cut the zero bytes off the
            // end; without it, the result could be longer than the data.
            EXPECT_EQ(decoder(k, m, blocs, encodages[n].rembourrage), donnees[n]);
        }
    }
}

}  // namespace

TEST(InteropEffacement, PetitesTaillesContreZfec) {
    std::vector<Cas> cas;
    // The pairs run from no redundancy at all (1, 1) to 256 blocks, the most that zfec supports.
    for (auto [k, m] : {std::pair{1, 1}, {1, 3}, {3, 5}, {5, 8}, {10, 14}, {16, 32}, {128, 256}}) {
        // k-1 bytes leave one byte of padding, k bytes fill one-byte blocks exactly and k+1 bytes
        // push the block size to two. The set removes repeats: for k=1 the sizes are 0, 1, 2 and
        // 4,099.
        std::set<std::size_t> tailles{0, 1, std::size_t(k - 1), std::size_t(k), std::size_t(k + 1), 4099};
        for (auto taille : tailles) cas.push_back({k, m, taille});
    }
    verifierContreZfec(cas);
}

TEST(InteropEffacement, SegmentsDeHuitMioContreZfec) {
    constexpr std::size_t kHuitMio = 8 * 1024 * 1024;
    // None of these sizes divides evenly: the padding is 2, 4 and 7 bytes in turn. For the first,
    // five blocks of 1,677,722 bytes hold 8,388,610, two more than 8 MiB.
    verifierContreZfec({{5, 8, kHuitMio}, {5, 8, kHuitMio + 73}, {16, 32, kHuitMio + 73}});
}
