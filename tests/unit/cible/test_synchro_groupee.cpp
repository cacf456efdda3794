// Shared folder syncs: a caller never returns on a round that started before it, callers that
// arrive during a round share the next one, and a failed round is reported to every caller it
// covered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cible/synchro_groupee.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

// A sync that holds each round until the test lets it end, and says which round it ran.
class SynchroRetenue {
public:
    int executer() {
        std::unique_lock verrou(mMutex);
        const int tour = ++mDebuts;
        mChangement.notify_all();
        mChangement.wait(verrou, [&] { return mLiberes >= tour; });
        return tour <= static_cast<int>(mErreurs.size()) ? mErreurs[static_cast<std::size_t>(tour - 1)] : 0;
    }
    void attendreDebut(int iTour) {
        std::unique_lock verrou(mMutex);
        mChangement.wait(verrou, [&] { return mDebuts >= iTour; });
    }
    void liberer(int iTour) {
        std::lock_guard verrou(mMutex);
        mLiberes = iTour;
        mChangement.notify_all();
    }
    int debuts() {
        std::lock_guard verrou(mMutex);
        return mDebuts;
    }
    // The result of each round, from the first; 0 beyond.
    std::vector<int> mErreurs;

private:
    std::mutex mMutex;
    std::condition_variable mChangement;
    int mDebuts = 0;
    int mLiberes = 0;
};

TEST(SynchroGroupee, AppelsSuccessifsUnTourChacun) {
    int tours = 0;
    SynchroGroupee synchro([&] { return ++tours, 0; });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(synchro.attendre(), 0);
    EXPECT_EQ(tours, 3);
}

TEST(SynchroGroupee, ArrivesPendantUnTourPartagentLeSuivantEtEchecsTransmis) {
    // Round 1 covers the first caller; the six who arrive while it runs share round 2, which
    // fails: each of them is told, none returns before round 2 has ended; round 3 succeeds.
    SynchroRetenue retenue;
    retenue.mErreurs = {0, EIO};
    SynchroGroupee synchro([&] { return retenue.executer(); });
    std::atomic<int> resultatPremier{-1};
    std::thread premier([&] { resultatPremier = synchro.attendre(); });
    retenue.attendreDebut(1);

    constexpr int kSuivants = 6;
    std::atomic<int> finis{0};
    std::vector<int> resultats(kSuivants, -1);
    std::vector<std::thread> suivants;
    for (int i = 0; i < kSuivants; ++i)
        suivants.emplace_back([&, i] {
            resultats[static_cast<std::size_t>(i)] = synchro.attendre();
            ++finis;
        });
    // Every late caller waits: none may start a round while one runs.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (synchro.appelants() < kSuivants + 1 && std::chrono::steady_clock::now() < limite) std::this_thread::yield();
    ASSERT_EQ(synchro.appelants(), kSuivants + 1);
    EXPECT_EQ(retenue.debuts(), 1);
    retenue.liberer(1);
    premier.join();
    EXPECT_EQ(resultatPremier, 0);
    retenue.attendreDebut(2);
    EXPECT_EQ(finis, 0) << "un appel est revenu sur un tour commencé avant lui";
    retenue.liberer(2);
    for (auto& fil : suivants) fil.join();
    EXPECT_EQ(retenue.debuts(), 2);
    for (const int resultat : resultats) EXPECT_EQ(resultat, EIO);

    retenue.liberer(3);
    EXPECT_EQ(synchro.attendre(), 0);
    EXPECT_EQ(retenue.debuts(), 3);
}

TEST(SynchroGroupee, DossierSynchroniseOuErreurDuSysteme) {
    test::DossierTemp dossier{"olvex-synchro"};
    EXPECT_EQ(synchroniserDossier(dossier.chemin().c_str()), 0);
    EXPECT_EQ(synchroniserDossier((dossier.chemin() / "absent").c_str()), ENOENT);
}

}  // namespace
}  // namespace olvex
