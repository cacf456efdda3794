/*
 * Checks that data cut into k stripes and extended to m blocks comes back byte for byte from k of
 * those blocks, for several shapes and lengths. The helpers form a chain: aleatoire draws
 * repeatable data, encoder makes the blocks, pourChaqueSousEnsemble chooses index sets, selection
 * pairs an index with its block, and decoder takes those pairs with the padding count recorded at
 * encoding. Bad arguments are held in a table of lambdas run under attendreErreur. The last test
 * puts one shape through several threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "commun/probleme.hpp"
#include "sauvegarde/code_effacement.hpp"

using namespace olvex;

namespace {

// The seed fixes the sequence, so a failing case replays with the same bytes. The cast keeps the
// low eight bits of each draw.
std::vector<std::byte> aleatoire(std::size_t iTaille, unsigned iGraine) {
    std::mt19937 gen(iGraine);
    std::vector<std::byte> octets(iTaille);
    for (auto& o : octets) o = static_cast<std::byte>(gen());
    return octets;
}

// Calls `iAction` with every k-subset of 0 … m−1, in increasing order.
void pourChaqueSousEnsemble(int iK, int iM, const std::function<void(const std::vector<int>&)>& iAction) {
    std::vector<bool> choix(static_cast<std::size_t>(iM), false);
    // Starting with the k marks in front gives the lexicographically largest mask, so
    // prev_permutation visits each mask once and returns false when it wraps. For k=2, m=4 the
    // masks run 1100, 1010, 1001, 0110, 0101, 0011. iK must not exceed iM, or the fill would write
    // past the end.
    std::fill(choix.begin(), choix.begin() + iK, true);
    do {
        std::vector<int> indexes;
        for (int i = 0; i < iM; ++i)
            if (choix[static_cast<std::size_t>(i)]) indexes.push_back(i);
        iAction(indexes);
    } while (std::prev_permutation(choix.begin(), choix.end()));
}

// The index travels with the block because decoder accepts blocks in any order and cannot tell a
// block's place from its bytes.
std::vector<BlocIndexe> selection(const Encodage& iEncodage, const std::vector<int>& iIndexes) {
    std::vector<BlocIndexe> blocs;
    for (int i : iIndexes) blocs.push_back({i, iEncodage.bloc(static_cast<std::size_t>(i))});
    return blocs;
}

// Only a Probleme is examined; another exception type passes through and fails the running test.
// ADD_FAILURE is not fatal, so a caller looping over a table goes on to its next row.
template <typename Fonction>
void attendreErreur(Fonction iAppel, TypeErreur iType, CodeErreur iCode) {
    try {
        iAppel();
        ADD_FAILURE() << "aucune erreur levée";
    } catch (const Probleme& e) {
        EXPECT_EQ(e.accTypeRacine(), iType) << e.versTexte();
        EXPECT_TRUE(e.correspondAuCode(iCode)) << e.versTexte();
    }
}

}  // namespace

TEST(CodeEffacement, AllerRetourDepuisChaqueSousEnsemble) {
    for (auto [k, m] : {std::pair{1, 1}, {1, 3}, {2, 4}, {3, 5}, {4, 4}, {5, 8}}) {
        for (std::size_t longueur : {std::size_t{0}, std::size_t{1}, std::size_t(k - 1), std::size_t(k),
                                     std::size_t(k + 1), std::size_t{1000}}) {
            SCOPED_TRACE(testing::Message() << "k=" << k << " m=" << m << " L=" << longueur);
            // Shape and length both enter the seed, so a case keeps its bytes even if the lists
            // above are reordered.
            const auto donnees = aleatoire(longueur, static_cast<unsigned>(k * 1000 + m + longueur));
            const auto encodage = encoder(k, m, donnees);
            // Division rounded up: with k=5 and 6 bytes, s is (6+4)/5 = 2, so the stripes hold 10
            // bytes and the padding is 4. A length of 0 gives s = 0 and no padding.
            const auto s = (longueur + k - 1) / k;
            ASSERT_EQ(encodage.nombreBlocs(), static_cast<std::size_t>(m));
            ASSERT_EQ(encodage.tailleBloc, s);
            ASSERT_EQ(encodage.rembourrage, k * s - longueur);

            // Systematic: the data blocks are the stripes of the data, padded with zeros.
            std::vector<std::byte> bout;
            for (int i = 0; i < m; ++i) {
                ASSERT_EQ(encodage.bloc(i).size(), s);
                if (i < k) bout.insert(bout.end(), encodage.bloc(i).begin(), encodage.bloc(i).end());
                // With one data block the generator rows are all [1]: parity is a copy.
                if (k == 1) {
                    EXPECT_TRUE(std::ranges::equal(encodage.bloc(i), encodage.bloc(0)));
                }
            }
            // The three-iterator form of equal needs bout to be at least as long as donnees. The
            // checks on s and on the block sizes guarantee it, as bout holds k*s bytes.
            ASSERT_TRUE(std::equal(donnees.begin(), donnees.end(), bout.begin()));
            EXPECT_TRUE(std::all_of(bout.begin() + static_cast<std::ptrdiff_t>(longueur), bout.end(),
                                    [](std::byte o) { return o == std::byte{0}; }));

            // For k=5, m=8 this makes 56 subsets, ranging from the data blocks alone to sets
            // holding the three parity blocks.
            pourChaqueSousEnsemble(k, m, [&](const std::vector<int>& indexes) {
                auto blocs = selection(encodage, indexes);
                EXPECT_EQ(decoder(k, m, blocs, encodage.rembourrage), donnees);
                std::reverse(blocs.begin(), blocs.end());  // the order of the blocks does not matter
                EXPECT_EQ(decoder(k, m, blocs, encodage.rembourrage), donnees);
            });
        }
    }
}

TEST(CodeEffacement, RemplissageSurPlusieursBlocs) {
    auto dix = encoder(5, 8, aleatoire(10, 1));
    EXPECT_EQ(dix.tailleBloc, 2u);
    EXPECT_EQ(dix.rembourrage, 0u);

    // 11 bytes need five stripes of 3, so 15 bytes and 4 of padding: more than one whole block,
    // yet still below k.
    const auto onze = aleatoire(11, 2);
    auto encodage = encoder(5, 8, onze);
    EXPECT_EQ(encodage.tailleBloc, 3u);
    EXPECT_EQ(encodage.rembourrage, 4u);
    // Block 3 starts at offset 9, so its second byte is the last data byte, onze[10], and its
    // third is the first padding zero.
    EXPECT_EQ(encodage.bloc(3)[2], std::byte{0});
    EXPECT_EQ(encodage.bloc(3)[1], onze[10]);
    EXPECT_TRUE(std::ranges::all_of(encodage.bloc(4), [](std::byte o) { return o == std::byte{0}; }));
    // Both zero-padded data blocks lost: rebuilt from parity.
    EXPECT_EQ(decoder(5, 8, selection(encodage, {0, 1, 2, 5, 7}), 4), onze);
}

TEST(CodeEffacement, EntreesInvalides) {
    const auto encodage = encoder(3, 5, aleatoire(10, 3));  // blocks of 4 bytes, 2 bytes of padding
    const auto bloc = [&](int i) { return BlocIndexe{i, encodage.bloc(static_cast<std::size_t>(i))}; };
    const std::vector<std::byte> court(3);
    const auto entree = TypeErreur::erreurEntree;
    const auto traitement = TypeErreur::erreurTraitement;
    const auto invalide = CodeErreur::argumentInvalide;
    // Too few blocks is a processing failure with its own code; the malformed arguments in the
    // table are input errors.
    const auto impossible = CodeErreur::reconstitutionImpossibleDuSegment;

    struct Cas {
        const char* nom;
        std::function<void()> appel;
        TypeErreur type;
        CodeErreur code;
    };
    // The decoding rows start from k=3, m=5 and 4-byte blocks. Index 5 is the first one out of
    // range, a repeated block 4 leaves two distinct blocks out of three, and rounding up can only
    // leave a padding of 0 to 2, so 3 is refused. A padding of 13 also exceeds the 12 bytes
    // present.
    const std::vector<Cas> cas = {
        {"k nul", [] { encoder(0, 3, {}); }, entree, invalide},
        {"k négatif", [] { CodeEffacement::obtenir(-1, 3); }, entree, invalide},
        {"m < k", [] { encoder(4, 3, {}); }, entree, invalide},
        {"m > 256", [] { encoder(1, 257, {}); }, entree, invalide},
        {"décodage m > 256", [&] { decoder(3, 300, std::vector{bloc(0), bloc(1), bloc(2)}, 2); }, entree, invalide},
        {"moins de k blocs", [&] { decoder(3, 5, std::vector{bloc(0), bloc(4)}, 2); }, traitement, impossible},
        {"aucun bloc", [&] { decoder(3, 5, std::vector<BlocIndexe>{}, 0); }, traitement, impossible},
        {"index en double", [&] { decoder(3, 5, std::vector{bloc(0), bloc(4), bloc(4)}, 2); }, entree, invalide},
        {"index ≥ m", [&] { decoder(3, 5, std::vector{bloc(0), bloc(1), BlocIndexe{5, encodage.bloc(2)}}, 2); },
         entree, invalide},
        {"index négatif", [&] { decoder(3, 5, std::vector{bloc(0), bloc(1), BlocIndexe{-1, encodage.bloc(2)}}, 2); },
         entree, invalide},
        {"tailles inégales", [&] { decoder(3, 5, std::vector{bloc(0), bloc(1), BlocIndexe{3, court}}, 2); }, entree,
         invalide},
        {"remplissage ≥ k", [&] { decoder(3, 5, std::vector{bloc(0), bloc(1), bloc(2)}, 3); }, entree, invalide},
        {"remplissage > données", [&] { decoder(3, 5, std::vector{bloc(0), bloc(1), bloc(2)}, 13); }, entree,
         invalide},
        {"remplissage sans données",
         [&] {
             // Three empty blocks hold no bytes, so a padding of 1 is too large although it is
             // below k.
             std::vector<std::byte> vide;
             decoder(3, 5, std::vector{BlocIndexe{0, vide}, BlocIndexe{1, vide}, BlocIndexe{4, vide}}, 1);
         },
         entree, invalide},
        {"parité : nombre de blocs",
         [&] {
             // The shape calls for three data views and two parity views; two and none are passed.
             std::vector<std::span<const std::byte>> donnees{encodage.bloc(0), encodage.bloc(1)};
             CodeEffacement::obtenir(3, 5)->encoderParite(donnees, {});
         },
         entree, invalide},
        {"parité : tailles inégales",
         [&] {
             // The counts are right here, so the 5-byte q among 4-byte buffers is the only thing
             // to refuse.
             std::vector<std::byte> a(4), b(4), c(4), p(4), q(5);
             std::vector<std::span<const std::byte>> donnees{a, b, c};
             std::vector<std::span<std::byte>> parite{p, q};
             CodeEffacement::obtenir(3, 5)->encoderParite(donnees, parite);
         },
         entree, invalide},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        attendreErreur(c.appel, c.type, c.code);
    }
}

TEST(CodeEffacement, PartageEntreThreads) {
    const auto donnees = aleatoire(100'003, 4);
    // Sized before the threads start: each thread writes only its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<std::vector<std::byte>> resultats(6);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < resultats.size(); ++t)
        threads.emplace_back([&, t] {
            auto encodage = encoder(10, 14, donnees);
            // Data blocks 0, 8 and 9 are left out and replaced by parity blocks 10, 12 and 13, so
            // real decoding takes place.
            resultats[t] = decoder(10, 14, selection(encodage, {1, 2, 3, 4, 5, 6, 7, 10, 12, 13}), encodage.rembourrage);
        });
    for (auto& t : threads) t.join();
    for (const auto& r : resultats) EXPECT_EQ(r, donnees);
    // Asking twice for the same shape must give equal results, so obtenir may not hand out a
    // distinct object per call.
    EXPECT_EQ(CodeEffacement::obtenir(10, 14), CodeEffacement::obtenir(10, 14));
}
