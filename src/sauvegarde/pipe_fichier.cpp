/*
 * Passes byte messages from a writing thread to a reading thread through a locked queue. Both ends
 * share one channel and one error capsule; a full queue holds the writer back, an empty one the
 * reader. Closing an end sets a flag that the other end finds, so a producer that fails must store
 * its error before it closes, or the reader may take this for a normal end. The position and
 * closed state of an end are not locked, so one thread at a time may use it.
 */
#include "sauvegarde/pipe_fichier.hpp"

#include <condition_variable>
#include <deque>

#include "commun/probleme.hpp"

namespace olvex {

namespace detail {

// `verrou` guards the other fields, and `octetsEnAttente` stays equal to the summed sizes of
// `messages`. Writer and reader wait on the same condition, hence the use of notify_all.
struct CanalPipe {
    std::mutex verrou;
    std::condition_variable condition;
    std::deque<Octets> messages;
    std::size_t octetsEnAttente = 0;
    bool producteurFerme = false;
    bool consommateurFerme = false;
};

}  // namespace detail

void CapsuleExcep::stocker(std::exception_ptr iErreur) {
    std::lock_guard verrou(mVerrou);
    if (!mErreur) {
        mErreur = std::move(iErreur);
    }
}

std::exception_ptr CapsuleExcep::lire() const {
    std::lock_guard verrou(mVerrou);
    return mErreur;
}

// Works on the copy from `lire`, so the capsule's mutex is free again when the error is raised.
void CapsuleExcep::assertOk() const {
    if (auto erreur = lire()) {
        std::rethrow_exception(erreur);
    }
}

AdaptateurPipeFichier::AdaptateurPipeFichier(std::shared_ptr<detail::CanalPipe> iCanal,
                                             std::shared_ptr<CapsuleExcep> iCapsule, Extremite iExtremite)
    : mCanal(std::move(iCanal)), mCapsule(std::move(iCapsule)), mExtremite(iExtremite) {}

AdaptateurPipeFichier::~AdaptateurPipeFichier() { close(); }

void AdaptateurPipeFichier::write(Octets iOctets) {
    mCapsule->assertOk();
    if (mExtremite != Extremite::producteur || mFerme) {
        throw ErreurTraitement({.titre = "Écriture impossible sur cette extrémité du pipe."});
    }
    if (iOctets.empty()) {
        return;
    }
    const auto taille = iOctets.size();
    {
        std::unique_lock verrou(mCanal->verrou);
        // The limit is tested before the message is added: with 1048575 bytes queued, one of
        // 3000000 still goes in. A message larger than the capacity can therefore pass instead of
        // waiting for ever.
        while (mCanal->octetsEnAttente >= kCapacite && !mCanal->consommateurFerme) {
            mCapsule->assertOk();
            mCanal->condition.wait_for(verrou, kAttente);
        }
        // Checked before the closed flag, so that a stored error is raised in preference to the
        // less telling report of a closed pipe.
        mCapsule->assertOk();
        if (mCanal->consommateurFerme) {
            throw ErreurTraitement({.titre = "Le pipe a été fermé par le lecteur.",
                                    .privees = Json{{"position", mPosition}}});
        }
        mCanal->octetsEnAttente += taille;
        mCanal->messages.push_back(std::move(iOctets));
    }
    mCanal->condition.notify_all();
    mPosition += static_cast<std::int64_t>(taille);
}

Octets AdaptateurPipeFichier::read(std::size_t iTaille) {
    mCapsule->assertOk();
    if (mExtremite != Extremite::consommateur || mFerme) {
        throw ErreurTraitement({.titre = "Lecture impossible sur cette extrémité du pipe."});
    }
    Octets message;
    {
        std::unique_lock verrou(mCanal->verrou);
        while (mCanal->messages.empty() && !mCanal->producteurFerme) {
            mCapsule->assertOk();
            mCanal->condition.wait_for(verrou, kAttente);
        }
        // Messages queued before the close are still delivered. The capsule is checked before the
        // empty answer, so that a failure is not mistaken for the end.
        if (mCanal->messages.empty()) {
            mCapsule->assertOk();
            return {};
        }
        // The message stays queued, so a read with a larger size can still get it.
        if (mCanal->messages.front().size() > iTaille) {
            throw ErreurTraitement({.titre = "Le message du pipe dépasse la taille de lecture demandée.",
                                    .privees = Json{{"taille_message", mCanal->messages.front().size()},
                                                    {"taille_demandee", iTaille}}});
        }
        message = std::move(mCanal->messages.front());
        mCanal->messages.pop_front();
        mCanal->octetsEnAttente -= message.size();
    }
    mCanal->condition.notify_all();
    // An error stored meanwhile wins over the message already taken, which is dropped.
    mCapsule->assertOk();
    mPosition += static_cast<std::int64_t>(message.size());
    return message;
}

std::int64_t AdaptateurPipeFichier::seek(std::int64_t iDecalage, int iOrigine) {
    switch (iOrigine) {
        case 0:
            mPosition = iDecalage;
            break;
        case 1:
            mPosition += iDecalage;
            break;
        default:
            throw ErreurTraitement({.titre = "Origine de déplacement non supportée par le pipe.",
                                    .privees = Json{{"origine", iOrigine}}});
    }
    return mPosition;
}

void AdaptateurPipeFichier::close() {
    if (mFerme) {
        return;
    }
    mFerme = true;
    {
        std::lock_guard verrou(mCanal->verrou);
        if (mExtremite == Extremite::producteur) {
            mCanal->producteurFerme = true;
        } else {
            // A writer held back by a full queue wakes to find this flag and raises, instead of
            // waiting for a reader that is gone.
            mCanal->consommateurFerme = true;
            mCanal->messages.clear();
            mCanal->octetsEnAttente = 0;
        }
    }
    mCanal->condition.notify_all();
}

void AdaptateurPipeFichier::propagerErreur(std::exception_ptr iErreur) {
    mCapsule->stocker(std::move(iErreur));
    // Waiters check the capsule under the pipe's lock: taking it here means none can miss the
    // notification between its check and its wait.
    { std::lock_guard verrou(mCanal->verrou); }
    mCanal->condition.notify_all();
}

std::pair<std::shared_ptr<AdaptateurPipeFichier>, std::shared_ptr<AdaptateurPipeFichier>> construireConnexion() {
    auto canal = std::make_shared<detail::CanalPipe>();
    auto capsule = std::make_shared<CapsuleExcep>();
    return {std::make_shared<AdaptateurPipeFichier>(canal, capsule, AdaptateurPipeFichier::Extremite::producteur),
            std::make_shared<AdaptateurPipeFichier>(canal, capsule, AdaptateurPipeFichier::Extremite::consommateur)};
}

}  // namespace olvex
