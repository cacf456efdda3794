#pragma once
// The meeting point of the tar producer thread and the upload loop: segments of a sequence of
// binaries, each streamed through its own in-memory pipe, with the hand-shake that lets the
// producer wait until a binary is fully stored, and an emergency stop in both directions.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sauvegarde/extraction.hpp"
#include "sauvegarde/fournisseur_segment.hpp"
#include "sauvegarde/pipe_fichier.hpp"

namespace olvex {

class FournisseurSegmentsTarball final : public BaseFournisseurSegment {
public:
    FournisseurSegmentsTarball(std::size_t iTailleSegments, Json iMetaChiffrementDefaut = nullptr);
    ~FournisseurSegmentsTarball() override;
    FournisseurSegmentsTarball(const FournisseurSegmentsTarball&) = delete;
    FournisseurSegmentsTarball& operator=(const FournisseurSegmentsTarball&) = delete;

    // Consumer side.
    SegmentFourni lireSegment() override;
    void enregistrerMetaSegment(std::int64_t iIndex, Json iDescription) override;

    // Producer side.
    // Waits until the previous flow is read to its end, then starts a binary.
    std::shared_ptr<AdaptateurPipeFichier> ouvrirNouveauFlux();
    // Raises the synchronisation request and waits until the flow is entirely consumed.
    std::vector<MetaBinaire> obtenirCompositionBinaires(
        const std::optional<std::vector<std::size_t>>& iSelection = std::nullopt) override;
    void finaliserSauvegarde();
    void attendreFinConsommation();
    // A binary stored by an earlier attempt: its segments are handed out and registered at once.
    // Allowed only once consumption has ended. Returns its binary index.
    std::size_t enregistrerBinaireExterne(const MetaBinaire& iBinaire);

    // Any thread. Without an error a stop error is recorded. The first error recorded stays.
    void arretUrgenceDemande(std::exception_ptr iErreur = nullptr);
    void nettoyer() override;
    void assertOK() override;

    std::size_t accTailleSegments() const { return mTailleSegments; }

private:
    bool fluxEntierementConsomme() const;
    void leverSiUrgence() const;

    std::mutex mVerrou;
    std::condition_variable mCondition;

    // The emergency error and the flow it must reach are kept under their own lock: a consumer
    // blocked in a pipe read holds the main lock, and the stop must reach that pipe without it.
    mutable std::mutex mVerrouUrgence;
    std::exception_ptr mErreurUrgence;
    std::shared_ptr<AdaptateurPipeFichier> mFluxUrgence;

    std::optional<Extraction> mExtraction;
    std::shared_ptr<AdaptateurPipeFichier> mFlux;
    bool mFinalisation = false;
    bool mSynchroDemandee = false;
    std::size_t mTailleSegments;
    std::int64_t mIndexSegment = 0;
    std::int64_t mDernierEnregistre = -1;
    std::vector<std::int64_t> mTaillesBinaires;
    std::vector<std::vector<std::int64_t>> mSegmentsBinaires;
    std::vector<Json> mDescriptions;
    std::vector<Json> mMetaChiffrementBinaires;
    Json mMetaChiffrementDefaut;
};

}  // namespace olvex
