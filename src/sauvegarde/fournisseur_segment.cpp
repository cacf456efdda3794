/*
 * Holds the registration checks shared by the providers and the provider that cuts one stream into
 * one binary. `lireSegment` numbers the segments and adds up their length,
 * `enregistrerMetaSegment` takes their descriptions back in the same order, and
 * `obtenirCompositionBinaires` assembles the result once both counts agree.
 */
#include "sauvegarde/fournisseur_segment.hpp"

#include "commun/probleme.hpp"

namespace olvex {

void BaseFournisseurSegment::verifierEnregistrement(std::int64_t iIndex, const Json& iDescription,
                                                    std::int64_t iIndexSegment, std::int64_t iDernierEnregistre,
                                                    const std::vector<Json>& iDescriptions) {
    // With three segments handed out and 0 the last registered, only index 1 passes: 0 would be a
    // duplicate and 2 would leave a gap. The second test refuses an index that was not handed out
    // yet.
    if (iIndex != iDernierEnregistre + 1 || iIndex >= iIndexSegment) {
        throw ErreurTraitement({.titre = "Tentative d'enregistrement d'un segment d'index invalide.",
                                .privees = Json{{"iIndex", iIndex},
                                                {"_indexSegment", iIndexSegment},
                                                {"_dernierSegmentEnregistre", iDernierEnregistre}}});
    }
    // Comparing with the first description is enough, since each later one was itself compared
    // with it.
    verifierModelisation(iDescription, iDescriptions.empty() ? nullptr : &iDescriptions.front());
}

void BaseFournisseurSegment::verifierModelisation(const Json& iDescription, const Json* iReference) {
    const bool estObjet = iDescription.is_object();
    const bool coherent =
        (estObjet || iDescription.is_string()) && (iReference == nullptr || iReference->is_object() == estObjet);
    if (!coherent) {
        throw ErreurTraitement(
            {.titre = "La modélisation des segments doit rester cohérente au sein d'une même sauvegarde."});
    }
}

// `iFlux` is copied into `mFlux`, declared first, before being moved into the extraction; both
// share the stream, which lets `nettoyer` close it.
FournisseurSegmentsFichier::FournisseurSegmentsFichier(std::shared_ptr<FluxLecture> iFlux,
                                                       std::size_t iTailleSegments, Json iMetaChiffrement)
    : mFlux(iFlux), mExtraction(std::move(iFlux)), mTailleSegments(iTailleSegments),
      mMetaChiffrement(std::move(iMetaChiffrement)) {}

FournisseurSegmentsFichier::~FournisseurSegmentsFichier() { nettoyer(); }

SegmentFourni FournisseurSegmentsFichier::lireSegment() {
    Octets segment = mExtraction.executer(mTailleSegments);
    // The end of the source takes no index, so `mIndexSegment` stays the number of segments handed
    // out.
    if (segment.empty()) {
        return {.index = -1, .octets = std::move(segment)};
    }
    mTailleBinaire += static_cast<std::int64_t>(segment.size());
    return {.index = mIndexSegment++, .octets = std::move(segment)};
}

void FournisseurSegmentsFichier::enregistrerMetaSegment(std::int64_t iIndex, Json iDescription) {
    // The check throws before anything changes, which keeps the size of `mDescriptions` equal to
    // `mDernierEnregistre + 1`.
    verifierEnregistrement(iIndex, iDescription, mIndexSegment, mDernierEnregistre, mDescriptions);
    mDescriptions.push_back(std::move(iDescription));
    ++mDernierEnregistre;
}

std::vector<MetaBinaire> FournisseurSegmentsFichier::obtenirCompositionBinaires(
    const std::optional<std::vector<std::size_t>>&) {
    // After three segments, 0 to 2, the last registered must be 2. An empty source passes too (-1
    // + 1 = 0) and gives one binary of length 0 without segments.
    if (mDernierEnregistre + 1 != mIndexSegment) {
        throw ErreurTraitement({.titre = "Impossible de donner la composition de l'instantané.",
                                .details = "Certains segments générés n'ont pas été enregistrés.",
                                .privees = Json{{"_indexSegment", mIndexSegment},
                                                {"_dernierSegmentEnregistre", mDernierEnregistre}}});
    }
    MetaBinaire binaire{.taille = mTailleBinaire, .meta_chiffrement = mMetaChiffrement, .segments = Json::array()};
    for (const auto& description : mDescriptions) {
        binaire.segments.push_back(description);
    }
    return {std::move(binaire)};
}

void FournisseurSegmentsFichier::nettoyer() {
    if (mFlux) {
        mFlux->close();
    }
}

void FournisseurSegmentsFichier::assertOK() {
    if (mFlux->estFerme()) {
        throw ErreurStopTraitement(Json::object(), "Le flux est fermé.");
    }
}

}  // namespace olvex
