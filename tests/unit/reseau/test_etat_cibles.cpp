#include "reseau/etat_cibles.hpp"

#include <gtest/gtest.h>

namespace olvex {
namespace {

using namespace std::chrono_literals;

TEST(EtatCibles, EchecRetenuEtAnnonceUneSeuleFois) {
    EtatCibles cibles;
    EXPECT_FALSE(cibles.defaillante("cible-a"));
    const auto message = cibles.signalerEchec("cible-a", "cible-a (127.0.0.1:4000)", "connexion refusée");
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, "La cible de stockage cible-a (127.0.0.1:4000) est défaillante (connexion refusée) : elle sera "
                        "sollicitée en dernier jusqu'à la fin de l'opération.");
    EXPECT_TRUE(cibles.defaillante("cible-a"));
    EXPECT_FALSE(cibles.defaillante("cible-b"));
    EXPECT_FALSE(cibles.signalerEchec("cible-a", "cible-a", "encore"));
    // A later answer does not make it a first choice again.
    cibles.signalerVie("cible-a", EtatCibles::Horloge::now());
    EXPECT_TRUE(cibles.defaillante("cible-a"));
}

TEST(EtatCibles, AbandonsSansReponseCumulesJusquAuSilenceMaximal) {
    const auto t0 = EtatCibles::Horloge::now();
    const auto silence = EtatCibles::kSilenceMax;
    EtatCibles cibles;
    // Requests given up one after the other, none answered: the silence runs from the first.
    EXPECT_FALSE(cibles.signalerAbandon("muette", "muette", t0, t0 + silence / 4));
    EXPECT_FALSE(cibles.signalerAbandon("muette", "muette", t0 + silence / 2, t0 + silence * 3 / 4));
    EXPECT_FALSE(cibles.defaillante("muette"));
    const auto message = cibles.signalerAbandon("muette", "muette", t0 + silence * 3 / 4, t0 + silence + 1ms);
    ASSERT_TRUE(message);
    EXPECT_NE(message->find("aucune réponse depuis 2.0 s"), std::string::npos) << *message;
    EXPECT_TRUE(cibles.defaillante("muette"));

    // A target that answers between the abandons is only slow: its silence starts again.
    EXPECT_FALSE(cibles.signalerAbandon("lente", "lente", t0, t0 + silence / 2));
    cibles.signalerVie("lente", t0 + silence * 3 / 4);
    EXPECT_FALSE(cibles.signalerAbandon("lente", "lente", t0 + silence / 2, t0 + silence + 1ms));
    EXPECT_FALSE(cibles.defaillante("lente"));
    EXPECT_TRUE(cibles.signalerAbandon("lente", "lente", t0 + silence, t0 + silence * 7 / 4 + 1ms));
}

}  // namespace
}  // namespace olvex
