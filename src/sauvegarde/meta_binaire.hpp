#pragma once
// The description of one binary: its length, its shared encryption metadata and its segments.
#include <cstdint>

#include "commun/codec.hpp"

namespace olvex {

struct MetaBinaire {
    // Sum of the raw segment lengths.
    std::int64_t taille = 0;
    // Indirect-encryption metadata shared by every segment; null for the direct formats.
    Json meta_chiffrement = nullptr;
    // In order: all segment metadata objects (segments the agent sent itself) or all segment
    // identifiers returned by the SC (segments sent through it).
    Json segments = Json::array();

    Json versDict() const;
    // The form sent to the SC: identifiers go under "segments_ref". A binary without segment
    // (empty file or input) keeps "segments": there is nothing for the SC to look up.
    Json versModeleSC() const;
};

}  // namespace olvex
