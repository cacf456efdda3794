#pragma once
// Group commit of one sync that many writers need (a folder's entries): a caller returns once a
// sync that started after its call has ended, and the callers that arrive while one runs share
// the next, so that concurrent stores pay for one sync instead of queueing one each.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace olvex {

class SynchroGroupee {
public:
    // `iSynchroniser` returns 0 or the errno of its failure.
    explicit SynchroGroupee(std::function<int()> iSynchroniser) : mSynchroniser(std::move(iSynchroniser)) {}
    SynchroGroupee(const SynchroGroupee&) = delete;
    SynchroGroupee& operator=(const SynchroGroupee&) = delete;

    // 0 once what was written before the call is synced, or the errno of the round that covered it.
    int attendre();
    // Callers inside attendre at the moment.
    int appelants();

private:
    std::function<int()> mSynchroniser;
    std::mutex mMutex;
    std::condition_variable mFin;
    // Rounds started and ended; a round covers the calls made before it started.
    std::uint64_t mDemarrees = 0;
    std::uint64_t mTerminees = 0;
    bool mEnCours = false;
    int mAppelants = 0;
    // The last round that failed.
    struct Echec {
        std::uint64_t tour = 0;
        int erreur = 0;
    } mEchec;
};

// The sync of a folder's entries (fsync of the folder), 0 or the errno of the failure; a
// filesystem that cannot sync a folder (EINVAL) has nothing to sync there.
int synchroniserDossier(const char* iChemin);

}  // namespace olvex
