#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cible/planificateur.hpp"

namespace olvex {
namespace {

using namespace std::chrono_literals;

TEST(Planificateur, TacheRepeteeALIntervalleEtEchecsTraces) {
    Planificateur planificateur;
    std::atomic<int> executions{0};
    planificateur.ajouterTache("compte", 0.01, [&] {
        ++executions;
        // A failing job runs again at its next interval.
        throw std::runtime_error("échec voulu");
    });
    const auto limite = std::chrono::steady_clock::now() + 10s;
    while (executions < 3 && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(5ms);
    EXPECT_GE(executions.load(), 3);
}

TEST(Planificateur, AvanceeSansChangerDIntervalle) {
    Planificateur planificateur;
    std::atomic<int> executions{0};
    planificateur.ajouterTache("lointaine", 3600, [&] { ++executions; });
    planificateur.avancer("inconnue");
    planificateur.avancer("lointaine");
    const auto limite = std::chrono::steady_clock::now() + 10s;
    while (executions < 1 && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(executions.load(), 1);
    // Back to its interval of an hour afterwards.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(executions.load(), 1);
}

TEST(Planificateur, RemplaceeReplanifieeEtArretPendantUneAttente) {
    // The scheduler waits for a job due in an hour while that job is replaced, moved and dropped by
    // the stop: the wait must never read the job it started from.
    std::atomic<int> executions{0};
    Planificateur planificateur;
    planificateur.ajouterTache("lointaine", 3600, [&] { ++executions; });
    std::this_thread::sleep_for(20ms);
    planificateur.ajouterTache("lointaine", 3600, [&] { ++executions; });
    std::this_thread::sleep_for(20ms);
    planificateur.replanifier("lointaine", 7200);
    EXPECT_TRUE(planificateur.contient("lointaine"));
    std::this_thread::sleep_for(20ms);
    const auto debut = std::chrono::steady_clock::now();
    planificateur.arreter();
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 5s);
    planificateur.ajouterTache("apres", 0.001, [&] { ++executions; });
    EXPECT_FALSE(planificateur.contient("apres"));
    EXPECT_FALSE(planificateur.contient("lointaine"));
    EXPECT_EQ(executions.load(), 0);
}

}  // namespace
}  // namespace olvex
