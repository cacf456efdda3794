/*
 * Runs the sampling profiler over a busy loop and checks that the collected samples are written as
 * callgrind text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "commun/profileur.hpp"
#include "outils/outils_test.hpp"

using namespace olvex;

namespace {
double calculIntensif() {
    // Volatile stops the optimiser from removing the loop, which must burn processor time to be
    // sampled.
    volatile double somme = 0;
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < fin)
        for (int i = 0; i < 10000; ++i) somme = somme + std::sqrt(static_cast<double>(i));
    return somme;
}
}  // namespace

TEST(Profileur, EchantillonsEcritsAuFormatCallgrind) {
    test::DossierTemp d;
    Profileur::demarrer();
    // A second start while sampling is running must throw, and the first session carries on.
    EXPECT_THROW(Profileur::demarrer(), std::logic_error);
    calculIntensif();
    Profileur::arreter();
    ASSERT_GT(Profileur::nombreEchantillons(), 0u);
    Profileur::ecrireCallgrind(d / "p.profile");
    auto texte = test::lireFichier(d / "p.profile");
    EXPECT_EQ(texte.rfind("# callgrind format\n", 0), 0u);
    EXPECT_NE(texte.find("events: Echantillons"), std::string::npos);
    EXPECT_NE(texte.find("\nfn="), std::string::npos);
    EXPECT_NE(texte.find("calls="), std::string::npos);
}
