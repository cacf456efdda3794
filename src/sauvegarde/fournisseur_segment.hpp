#pragma once
// Segment providers: they hand out the segments of one or more binaries, take back the
// description of each stored segment, and give the composition of every binary.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "commun/codec.hpp"
#include "crypto/octets.hpp"
#include "sauvegarde/extraction.hpp"
#include "sauvegarde/flux_octets.hpp"
#include "sauvegarde/meta_binaire.hpp"

namespace olvex {

// What `lireSegment` hands out: a segment with its index, the end of the source (index -1,
// empty bytes) or a synchronisation request (index -1, no bytes).
struct SegmentFourni {
    std::int64_t index = -1;
    std::optional<Octets> octets;

    bool estFin() const { return index < 0 && octets.has_value(); }
    bool estSynchronisation() const { return index < 0 && !octets.has_value(); }
};

class BaseFournisseurSegment {
public:
    virtual ~BaseFournisseurSegment() = default;

    virtual SegmentFourni lireSegment() = 0;
    // `iDescription`: a segment metadata object or an SC segment identifier, the same kind for
    // every segment of the provider. Registrations follow the order of `lireSegment`.
    virtual void enregistrerMetaSegment(std::int64_t iIndex, Json iDescription) = 0;
    // One entry per binary in binary-index order, restricted to `iSelection` when given.
    virtual std::vector<MetaBinaire> obtenirCompositionBinaires(
        const std::optional<std::vector<std::size_t>>& iSelection = std::nullopt) = 0;
    virtual void nettoyer() = 0;
    virtual void assertOK() = 0;

protected:
    // Raises the errors of an out-of-order index or a description of another kind.
    static void verifierEnregistrement(std::int64_t iIndex, const Json& iDescription, std::int64_t iIndexSegment,
                                       std::int64_t iDernierEnregistre, const std::vector<Json>& iDescriptions);
    // `iReference`: any description already registered, or null for the first one.
    static void verifierModelisation(const Json& iDescription, const Json* iReference);
};

// One binary cut from one stream.
class FournisseurSegmentsFichier final : public BaseFournisseurSegment {
public:
    FournisseurSegmentsFichier(std::shared_ptr<FluxLecture> iFlux, std::size_t iTailleSegments,
                               Json iMetaChiffrement = nullptr);
    ~FournisseurSegmentsFichier() override;

    SegmentFourni lireSegment() override;
    void enregistrerMetaSegment(std::int64_t iIndex, Json iDescription) override;
    // Requires every handed-out segment to be registered; a single binary whatever the selection.
    std::vector<MetaBinaire> obtenirCompositionBinaires(
        const std::optional<std::vector<std::size_t>>& iSelection = std::nullopt) override;
    void nettoyer() override;
    void assertOK() override;

private:
    std::shared_ptr<FluxLecture> mFlux;
    Extraction mExtraction;
    std::size_t mTailleSegments;
    std::int64_t mIndexSegment = 0;
    std::int64_t mTailleBinaire = 0;
    std::int64_t mDernierEnregistre = -1;
    std::vector<Json> mDescriptions;
    Json mMetaChiffrement;
};

}  // namespace olvex
