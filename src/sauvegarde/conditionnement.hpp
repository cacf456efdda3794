#pragma once
// Packaging of a segment for storage on other machines: optional compression, encryption, then
// the erasure code into k data blocks and `parite` parity blocks.
#include <cstddef>
#include <string_view>

#include "sauvegarde/segment.hpp"

namespace olvex {

class AdaptateurChiffrement;

class Conditionnement {
public:
    // A zlib stream (RFC 1950), not a gzip file: the label is part of the stored format.
    static constexpr std::string_view kFormatCompression = "Gzip";
    static constexpr int kNiveauCompression = 9;

    // Packages the segment in place: afterwards its metadata holds everything but
    // "preuves_blocs" and its blocks are ready to send.
    static void executer(Segment& ioSegment, int iK, int iParite, const AdaptateurChiffrement& iAdaptateur,
                         bool iCompression);

    // The first two steps alone, also used when the SC does the erasure code.
    static void _compresser(Segment& ioSegment);
    static void _chiffrer(Segment& ioSegment, const AdaptateurChiffrement& iAdaptateur);

private:
    // The ciphertext goes into a buffer of `iCapacite` bytes at least, so that later padding
    // does not move it.
    static void chiffrerAvecCapacite(Segment& ioSegment, const AdaptateurChiffrement& iAdaptateur,
                                     std::size_t iCapacite);
};

}  // namespace olvex
