/*
 * Turns segment failures into JSON descriptions and keeps the list of gaps they leave in a stream.
 * One side appends gaps, the other looks them up by start position, and a mutex guards the list
 * between them.
 */
#include "restauration/trous_flux.hpp"

#include <exception>

#include "commun/probleme.hpp"
#include "restauration/erreurs_restauration.hpp"

namespace olvex {

Json SegmentPerdu::versDict() const {
    return Json{{"numero_segment", numero}, {"id_segment", id}, {"blocs_manquants", blocsManquants}, {"erreur", erreur}};
}

SegmentPerdu SegmentPerdu::depuisEchec(std::int64_t iNumero, std::string iId, const std::exception_ptr& iEchec) {
    // blocsManquants starts as null and stays so unless the failure is a Probleme whose public
    // members include "blocs_manquants".
    SegmentPerdu oSegment{.numero = iNumero, .id = std::move(iId), .blocsManquants = nullptr,
                          .erreur = descriptionErreur(iEchec)};
    try {
        // Rethrowing is the way to reach the concrete type behind an exception_ptr.
        std::rethrow_exception(iEchec);
    } catch (const Probleme& e) {
        if (const auto it = e.accPubliques().find("blocs_manquants"); it != e.accPubliques().end())
            oSegment.blocsManquants = *it;
    } catch (const std::exception&) {
        // A failure outside the error model names no blocks: its text is in `erreur`.
    }
    return oSegment;
}

Json TrouFlux::segmentsVersDict() const {
    Json oSegments = Json::array();
    for (const auto& segment : segments) oSegments.push_back(segment.versDict());
    return oSegments;
}

void JournalTrous::signaler(TrouFlux iTrou) {
    const std::lock_guard verrou(mVerrou);
    mTrous.push_back(std::move(iTrou));
}

std::optional<TrouFlux> JournalTrous::trouA(std::int64_t iPosition) const {
    const std::lock_guard verrou(mVerrou);
    // Only an exact start matches: a gap from 100 to 150 is found at 100, not at 120. The result
    // is a copy, usable after the lock is released.
    for (const auto& trou : mTrous)
        if (trou.debut == iPosition) return trou;
    return std::nullopt;
}

}  // namespace olvex
