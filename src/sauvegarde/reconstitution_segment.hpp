#pragma once
// Rebuilding a segment's data or blocks from some of its blocks.
#include <optional>
#include <span>

#include "commun/codec.hpp"
#include "crypto/octets.hpp"
#include "sauvegarde/code_effacement.hpp"

namespace olvex {

// Self-check of a fresh encoding: k blocks drawn at random (all m given, in index order) must
// give the segment's bytes back.
void assertReconstitutionPossible(VueOctets iSegment, std::span<const VueOctets> iBlocs, int iK, int iQuantiteParite);

// All m blocks of a segment rebuilt from those that could be fetched (absent = not fetched, at
// the block's index). The description needs "blocs" (m entries), "quantite_parite" and "taille".
Encodage reconstructionBloc(std::span<const std::optional<Octets>> iBlocsRecus, const Json& iDescription);

}  // namespace olvex
