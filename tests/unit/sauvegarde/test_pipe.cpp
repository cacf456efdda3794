/*
 * Checks the in-memory pipe that links a producer to a consumer, then the buffers used to regroup
 * bytes. The pipe tests cover message boundaries, positions, closing from either end, errors
 * crossing in both directions and a transfer between two threads. The buffer tests follow bytes
 * through a queue and through readers that turn a sequence of pieces into reads of a chosen size,
 * one of them digesting what it delivers.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commun/probleme.hpp"
#include "crypto/condensat.hpp"
#include "sauvegarde/pipe_fichier.hpp"
#include "outils/outils_test.hpp"
#include "sauvegarde/tampons.hpp"

using namespace olvex;

namespace {

// Copies the viewed characters into an owned buffer, which the pipe and queue calls can then take.
Octets octets(std::string_view iTexte) {
    auto vue = vueOctets(iTexte);
    return {vue.begin(), vue.end()};
}

std::string texte(const Octets& iOctets) { return std::string(vueTexte(iOctets)); }

std::exception_ptr erreurTest(std::string iTitre) {
    return std::make_exception_ptr(ErreurTraitement({.titre = std::move(iTitre)}));
}

}  // namespace

TEST(Pipe, MessagesGardentLeursFrontieresEtLaPosition) {
    auto [producteur, consommateur] = construireConnexion();
    producteur->write(octets("abc"));
    producteur->write(Octets{});  // nothing sent: an empty message would read as the end
    producteur->write(octets("defgh"));
    EXPECT_EQ(producteur->tell(), 8);

    // A message is never split: asking for less than the next one holds fails.
    EXPECT_EQ(test::titreErreur([&] { consommateur->read(2); }), "Le message du pipe dépasse la taille de lecture demandée.");
    // The refused read consumed nothing: the whole message is still first in line.
    EXPECT_EQ(texte(consommateur->read(100)), "abc");
    // Closing does not discard what was already sent: "defgh" is still delivered, and only then
    // does an empty read mark the end.
    producteur->close();
    EXPECT_EQ(texte(consommateur->read(5)), "defgh");
    EXPECT_TRUE(consommateur->read(100).empty());
    EXPECT_EQ(consommateur->tell(), 8);

    struct Cas {
        std::int64_t decalage;
        int origine;
        std::int64_t attendu;
    };
    // The rows depend on each other: 3 from the start, then 3 + 4 = 7, then 7 - 2 = 5. Reordering
    // them would break the expected values.
    for (const auto& cas : {Cas{3, 0, 3}, Cas{4, 1, 7}, Cas{-2, 1, 5}}) {
        EXPECT_EQ(consommateur->seek(cas.decalage, cas.origine), cas.attendu);
    }
    EXPECT_THROW(consommateur->seek(0, 2), ErreurTraitement);
}

TEST(Pipe, LecteurFermeRendLEcritureImpossible) {
    auto [producteur, consommateur] = construireConnexion();
    producteur->write(octets("x"));
    consommateur->close();
    EXPECT_EQ(test::titreErreur([&] { producteur->write(octets("y")); }), "Le pipe a été fermé par le lecteur.");
}

TEST(Pipe, ErreurTraverseDansLesDeuxSensEtReveilleLAttente) {
    {
        // Producer to consumer: a read blocked on an empty pipe wakes with the producer's error.
        auto [producteur, consommateur] = construireConnexion();
        // The outcome is the same whether the read is already waiting or starts after the error:
        // get() rethrows it here.
        auto lecture = std::async(std::launch::async, [c = consommateur] { return c->read(10); });
        producteur->propagerErreur(erreurTest("échec producteur"));
        EXPECT_EQ(test::titreErreur([&] { lecture.get(); }), "échec producteur");
        EXPECT_TRUE(consommateur->estEnErreur());
        // The side that raised the error is stopped by it too.
        EXPECT_EQ(test::titreErreur([&] { producteur->write(octets("z")); }), "échec producteur");
    }
    {
        // Consumer to producer: a write blocked on a full pipe wakes with the consumer's error.
        auto [producteur, consommateur] = construireConnexion();
        auto ecriture = std::async(std::launch::async, [p = producteur] {
            // Eight halves make four times the capacity, so with nobody reading this loop cannot
            // finish by itself.
            for (int i = 0; i < 8; ++i) p->write(Octets(AdaptateurPipeFichier::kCapacite / 2));
        });
        consommateur->propagerErreur(erreurTest("échec consommateur"));
        EXPECT_EQ(test::titreErreur([&] { ecriture.get(); }), "échec consommateur");
        // The first error stays: it is the root cause.
        producteur->propagerErreur(erreurTest("seconde"));
        EXPECT_EQ(test::titreErreur([&] { producteur->assertOk(); }), "échec consommateur");
    }
}

TEST(Pipe, DebitEntreDeuxThreads) {
    auto [producteur, consommateur] = construireConnexion();
    constexpr std::size_t kMessages = 64;
    std::thread ecrivain([p = producteur] {
        // Each message is filled with its own number, which lets the reader check the order and
        // not just the total.
        for (std::size_t i = 0; i < kMessages; ++i) p->write(Octets(65536, static_cast<std::byte>(i)));
        // Without this close, the reading loop would never receive the empty result that ends it.
        p->close();
    });
    std::size_t total = 0;
    std::size_t numero = 0;
    for (Octets lu = consommateur->read(65536); !lu.empty(); lu = consommateur->read(65536), ++numero) {
        ASSERT_EQ(lu.size(), 65536u);
        EXPECT_EQ(lu.front(), static_cast<std::byte>(numero));
        total += lu.size();
    }
    ecrivain.join();
    EXPECT_EQ(total, kMessages * 65536);
}

TEST(Tampons, QueueTamponRemetLExcedentEnTete) {
    QueueTampon queue;
    queue.ecrire(octets("abc"));
    queue.ecrire(Octets{});
    queue.ecrire(octets("defgh"));
    // Four bytes take "abc" and the "d" of the next piece; the remaining "efgh" goes back to the
    // front, hence the size of 4.
    EXPECT_EQ(texte(queue.lire_bytes(4)), "abcd");
    EXPECT_EQ(queue.taille(), 4u);
    EXPECT_EQ(texte(queue.lire_bytes(10)), "efgh");
    EXPECT_EQ(queue.taille(), 0u);
    EXPECT_TRUE(queue.lire_bytes(1).empty());
}

TEST(Tampons, FileGeneratorLitPrechargeEtAvance) {
    // The lambda carries its own index. The second reader below expects the full text again, so
    // the first one must not advance this original.
    auto generateur = [morceaux = std::vector<std::string>{"ab", "cde", "", "fghij"}, i = std::size_t{0}]() mutable
        -> std::optional<Octets> {
        if (i == morceaux.size()) return std::nullopt;
        return octets(morceaux[i++]);
    };
    FileGenerator fichier(generateur, 4);
    // Pieces are loaded whole: "ab" is not enough for 3 bytes, and adding "cde" makes 5.
    EXPECT_EQ(fichier.prefetch(3), 5u);
    EXPECT_EQ(texte(fichier.read()), "abcd");
    // From position 4, moving by 2 drops "e" and "f", so the next read starts at "g". The empty
    // piece between them does not count as the end.
    EXPECT_EQ(fichier.seek(2, 1), 6);
    // Position 1 has already been passed, and the reader cannot go back.
    EXPECT_THROW(fichier.seek(1, 0), ErreurTraitement);
    EXPECT_EQ(texte(fichier.read(100)), "ghij");
    EXPECT_TRUE(fichier.read().empty());
    EXPECT_EQ(fichier.tell(), 10);
    EXPECT_EQ(test::titreErreur([&] { fichier.write(VueOctets{}); }), "Write n'est pas implémenté");

    FileGeneratorCondendateur condense(generateur, 3, CondensatFichiers.cloneCondensateur());
    std::string lu;
    for (Octets o = condense.read(); !o.empty(); o = condense.read()) lu += texte(o);
    EXPECT_EQ(lu, "abcdefghij");
    EXPECT_EQ(condense.accCondensateur().finaliser(), CondensatFichiers.condensat(vueOctets("abcdefghij")));
}
