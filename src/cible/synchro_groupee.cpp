#include "cible/synchro_groupee.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "commun/descripteur.hpp"

namespace olvex {

int SynchroGroupee::appelants() {
    std::lock_guard verrou(mMutex);
    return mAppelants;
}

int SynchroGroupee::attendre() {
    std::unique_lock verrou(mMutex);
    ++mAppelants;
    struct Sortie {
        int& appelants;
        ~Sortie() { --appelants; }
    } sortie{mAppelants};
    // A round already running may have started before this caller's writes: the next one counts.
    const std::uint64_t requise = mDemarrees + 1;
    while (mTerminees < requise) {
        if (!mEnCours) {
            mEnCours = true;
            const std::uint64_t tour = ++mDemarrees;
            verrou.unlock();
            const int erreur = mSynchroniser();
            verrou.lock();
            mEnCours = false;
            mTerminees = tour;
            if (erreur != 0) mEchec = {tour, erreur};
            mFin.notify_all();
            continue;
        }
        mFin.wait(verrou);
    }
    // Later rounds may have ended too: any failure since the first round that covered this caller
    // counts, so that no failed sync is ever reported as done.
    return mEchec.tour >= requise ? mEchec.erreur : 0;
}

int synchroniserDossier(const char* iChemin) {
    Descripteur dossier(::open(iChemin, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dossier.valide()) return errno;
    if (::fsync(dossier.fd()) != 0 && errno != EINVAL) return errno;
    return 0;
}

}  // namespace olvex
