#pragma once
// Checks on the central server's description of a volume before a new version is backed up.
#include <cstdint>

#include "commun/codec.hpp"
#include "sauvegarde/mode_sauvegarde.hpp"

namespace olvex {

// Raises when the volume exists with another backup mode. `iVolume`: null when absent.
void assertModeSauvegardeCompatible(const Json& iVolume, ModeSauvegarde iMode);
// -1 for an absent volume or one without version, else the last version's number.
std::int64_t calculNumDernierInstantanee(const Json& iVolume);

}  // namespace olvex
