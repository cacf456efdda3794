/*
 * Passes segments from a producer thread to a consumer through one pipe per binary. The producer
 * opens a flow with `ouvrirNouveauFlux`, `lireSegment` cuts it on the other side, and
 * `enregistrerMetaSegment` brings the descriptions back, which releases a producer waiting for a
 * composition. After `finaliserSauvegarde` the consumer gets the end marker, and
 * `enregistrerBinaireExterne` becomes possible once everything is consumed. The shared state is
 * under `mVerrou` with a single condition variable; where `mVerrouUrgence` is needed as well, it
 * is taken second, and reversing that order could deadlock.
 */
#include "sauvegarde/fournisseur_segments_tarball.hpp"

#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace olvex {

FournisseurSegmentsTarball::FournisseurSegmentsTarball(std::size_t iTailleSegments, Json iMetaChiffrementDefaut)
    : mTailleSegments(iTailleSegments), mMetaChiffrementDefaut(std::move(iMetaChiffrementDefaut)) {}

FournisseurSegmentsTarball::~FournisseurSegmentsTarball() { nettoyer(); }

// Does not touch `mVerrou`, which is not recursive, so it can be called with or without it held.
// The error is copied out and rethrown after the emergency lock is released.
void FournisseurSegmentsTarball::leverSiUrgence() const {
    std::exception_ptr erreur;
    {
        std::lock_guard verrou(mVerrouUrgence);
        erreur = mErreurUrgence;
    }
    if (erreur) {
        std::rethrow_exception(erreur);
    }
}

// Call with `mVerrou` held. A closed pipe is not enough: segments already handed out may still be
// on their way to storage. It is also true before the first flow (-1 + 1 = 0).
bool FournisseurSegmentsTarball::fluxEntierementConsomme() const {
    return !mExtraction && mDernierEnregistre + 1 == mIndexSegment;
}

SegmentFourni FournisseurSegmentsTarball::lireSegment() {
    std::unique_lock verrou(mVerrou);
    while (true) {
        mCondition.wait(verrou, [this] {
            std::lock_guard urgence(mVerrouUrgence);
            return mErreurUrgence || mFinalisation || mExtraction || mSynchroDemandee;
        });
        leverSiUrgence();
        // A synchronisation is answered only when no pipe is open. Answering earlier would leave
        // the pipe unread while the producer waits for its end. The request is returned again on
        // each call until the producer clears it.
        if (!mExtraction && mSynchroDemandee) {
            return {.index = -1, .octets = std::nullopt};
        }
        if (mExtraction) {
            // The lock stays held while the pipe is read: the producer writes without it.
            Octets segment = mExtraction->executer(mTailleSegments);
            if (!segment.empty()) {
                // Indexes run across binaries: if the first has segments 0 to 2, the second starts
                // at 3. `back()` is the binary being read because a new flow cannot open before
                // this one is exhausted.
                const auto index = mIndexSegment++;
                mSegmentsBinaires.back().push_back(index);
                mTaillesBinaires.back() += static_cast<std::int64_t>(segment.size());
                return {.index = index, .octets = std::move(segment)};
            }
            TRACE_DEBUG("Fermeture du flux côté consommateur car il est épuisé.");
            mFlux->close();
            mFlux.reset();
            mExtraction.reset();
            {
                // The emergency stop no longer has a pipe to reach once this one is finished.
                std::lock_guard urgence(mVerrouUrgence);
                mFluxUrgence.reset();
            }
            // Wakes a producer waiting in `ouvrirNouveauFlux`; the loop then waits for another
            // flow, a synchronisation or the finalisation.
            mCondition.notify_all();
            continue;
        }
        // Only the finalisation can have ended the wait at this point, the other three cases being
        // handled above.
        TRACE_DEBUG("Renvoi d'un segment vide car le flux est épuisé et la finalisation a été demandée.");
        return {.index = -1, .octets = Octets{}};
    }
}

void FournisseurSegmentsTarball::enregistrerMetaSegment(std::int64_t iIndex, Json iDescription) {
    {
        std::lock_guard verrou(mVerrou);
        verifierEnregistrement(iIndex, iDescription, mIndexSegment, mDernierEnregistre, mDescriptions);
        mDescriptions.push_back(std::move(iDescription));
        ++mDernierEnregistre;
    }
    // The last missing registration is what `obtenirCompositionBinaires` and
    // `attendreFinConsommation` wait for.
    mCondition.notify_all();
}

std::shared_ptr<AdaptateurPipeFichier> FournisseurSegmentsTarball::ouvrirNouveauFlux() {
    TRACE_DEBUG("Ouverture d'un nouveau flux.");
    std::unique_lock verrou(mVerrou);
    mCondition.wait(verrou, [this] {
        std::lock_guard urgence(mVerrouUrgence);
        return mErreurUrgence || !mExtraction;
    });
    auto [producteur, consommateur] = construireConnexion();
    {
        // Either the stop sees this flow, or this flow sees the stop.
        std::lock_guard urgence(mVerrouUrgence);
        if (mErreurUrgence) {
            std::rethrow_exception(mErreurUrgence);
        }
        mFluxUrgence = consommateur;
    }
    // Nothing is changed before the emergency check, so a refused flow leaves no empty binary
    // behind. The three vectors below grow together: a binary's index is its position in each of
    // them.
    mFlux = consommateur;
    mExtraction.emplace(consommateur);
    mTaillesBinaires.push_back(0);
    mSegmentsBinaires.emplace_back();
    mMetaChiffrementBinaires.push_back(mMetaChiffrementDefaut);
    verrou.unlock();
    mCondition.notify_all();
    return producteur;
}

std::vector<MetaBinaire> FournisseurSegmentsTarball::obtenirCompositionBinaires(
    const std::optional<std::vector<std::size_t>>& iSelection) {
    std::unique_lock verrou(mVerrou);
    // The request wakes a consumer that may hold segments read but not yet registered. Without it,
    // the consumer would wait for a new segment while this thread waits for those registrations.
    mSynchroDemandee = true;
    mCondition.notify_all();
    mCondition.wait(verrou, [this] {
        std::lock_guard urgence(mVerrouUrgence);
        return mErreurUrgence || fluxEntierementConsomme();
    });
    // Cleared before a possible throw, so that the consumer does not keep receiving the request.
    mSynchroDemandee = false;
    mCondition.notify_all();
    leverSiUrgence();

    auto binaire = [this](std::size_t iIndex) {
        MetaBinaire meta{.taille = mTaillesBinaires[iIndex],
                         .meta_chiffrement = mMetaChiffrementBinaires[iIndex],
                         .segments = Json::array()};
        // Each index handed out has its description by now, so the lookup stays in range.
        for (const auto index : mSegmentsBinaires[iIndex]) {
            meta.segments.push_back(mDescriptions[static_cast<std::size_t>(index)]);
        }
        return meta;
    };
    std::vector<MetaBinaire> composition;
    if (!iSelection) {
        for (std::size_t i = 0; i < mTaillesBinaires.size(); ++i) {
            composition.push_back(binaire(i));
        }
        return composition;
    }
    // The result follows the selection's order, repeats included: {2, 0} gives binary 2, then
    // binary 0.
    for (const auto index : *iSelection) {
        if (index >= mTaillesBinaires.size()) {
            throw ErreurTraitement({.titre = "Index de binaire inconnu.",
                                    .privees = Json{{"index", index}, {"nb_binaires", mTaillesBinaires.size()}}});
        }
        composition.push_back(binaire(index));
    }
    return composition;
}

void FournisseurSegmentsTarball::finaliserSauvegarde() {
    {
        // Changing the flag under the lock prevents a waiter from testing it just before and then
        // missing the notification.
        std::lock_guard verrou(mVerrou);
        mFinalisation = true;
    }
    mCondition.notify_all();
}

void FournisseurSegmentsTarball::attendreFinConsommation() {
    std::unique_lock verrou(mVerrou);
    // Without `finaliserSauvegarde`, only an emergency error ends this wait.
    mCondition.wait(verrou, [this] {
        std::lock_guard urgence(mVerrouUrgence);
        return mErreurUrgence || (mFinalisation && fluxEntierementConsomme());
    });
    leverSiUrgence();
}

std::size_t FournisseurSegmentsTarball::enregistrerBinaireExterne(const MetaBinaire& iBinaire) {
    std::lock_guard verrou(mVerrou);
    leverSiUrgence();
    if (!mFinalisation || !fluxEntierementConsomme()) {
        throw ErreurTraitement({.titre = "enregistrerBinaireExterne ne peut être appelé qu'après la fin de la "
                                         "consommation de la sauvegarde."});
    }
    std::vector<std::int64_t> indexes;
    // All descriptions are checked before any is stored, so a refusal leaves the provider
    // unchanged. When nothing is registered yet, the binary's own first description sets the kind.
    for (const auto& description : iBinaire.segments) {
        const Json* reference = !mDescriptions.empty() ? &mDescriptions.front() : &iBinaire.segments.front();
        verifierModelisation(description, reference);
    }
    // Both counters advance together, which keeps the flow counted as consumed and allows another
    // external binary. After segments 0 to 4, two external ones take 5 and 6.
    for (const auto& description : iBinaire.segments) {
        indexes.push_back(mIndexSegment++);
        mDescriptions.push_back(description);
        ++mDernierEnregistre;
    }
    mTaillesBinaires.push_back(iBinaire.taille);
    mSegmentsBinaires.push_back(std::move(indexes));
    mMetaChiffrementBinaires.push_back(iBinaire.meta_chiffrement);
    return mTaillesBinaires.size() - 1;
}

void FournisseurSegmentsTarball::arretUrgenceDemande(std::exception_ptr iErreur) {
    if (!iErreur) {
        iErreur = std::make_exception_ptr(ErreurStopTraitement());
    }
    std::shared_ptr<AdaptateurPipeFichier> flux;
    {
        std::lock_guard urgence(mVerrouUrgence);
        if (!mErreurUrgence) {
            mErreurUrgence = iErreur;
        }
        flux = mFluxUrgence;
    }
    // The pipe is told before `mVerrou` is requested: a consumer blocked in its read holds that
    // lock, and waiting for it first would prevent the stop from ending the read.
    if (flux) {
        flux->propagerErreur(iErreur);
    }
    { std::lock_guard verrou(mVerrou); }
    // Passing through `mVerrou` just before ensures that a thread which tested its condition
    // before the error was recorded is now asleep and receives this notification.
    mCondition.notify_all();
}

void FournisseurSegmentsTarball::nettoyer() {
    std::lock_guard verrou(mVerrou);
    // Only an unfinished flow is left to close, since `lireSegment` drops `mFlux` at its end.
    if (mFlux) {
        mFlux->close();
    }
}

void FournisseurSegmentsTarball::assertOK() { leverSiUrgence(); }

}  // namespace olvex
