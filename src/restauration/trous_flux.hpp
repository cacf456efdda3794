#pragma once
// Segments of a binary that could not be obtained, as stretches missing from its plaintext: the
// producer records each stretch before writing what follows it, the tar consumer learns of it
// when its reading reaches that position and starts again at the next member it can read.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commun/codec.hpp"

namespace olvex {

struct SegmentPerdu {
    // Position of the segment in its binary, from 0.
    std::int64_t numero = 0;
    std::string id;
    // Block numbers that could not be obtained, when the failure says so.
    Json blocsManquants = nullptr;
    // The failure's problem document, or its text.
    Json erreur = nullptr;

    // {"numero_segment", "id_segment", "blocs_manquants", "erreur"}.
    Json versDict() const;
    // From a segment's final failure.
    static SegmentPerdu depuisEchec(std::int64_t iNumero, std::string iId, const std::exception_ptr& iEchec);
};

struct TrouFlux {
    // Position in the binary's plaintext and length of the missing bytes.
    std::int64_t debut = 0;
    std::int64_t longueur = 0;
    std::vector<SegmentPerdu> segments;

    std::int64_t fin() const { return debut + longueur; }
    // The lost segments' descriptions.
    Json segmentsVersDict() const;
};

class JournalTrous {
public:
    void signaler(TrouFlux iTrou);
    // The stretch that starts at this position, if any.
    std::optional<TrouFlux> trouA(std::int64_t iPosition) const;

private:
    mutable std::mutex mVerrou;
    std::vector<TrouFlux> mTrous;
};

}  // namespace olvex
