#pragma once
// The previous version's backup map for an incremental backup, fetched and decrypted as a
// restore does it.
#include "commun/codec.hpp"
#include "sauvegarde/televersement.hpp"

namespace olvex {

// The text of the map of the volume's last version: the copy this machine kept when its bytes are
// those of the version's companion segments, else the companion fetched (its segments, or the
// copy the central server keeps) with the user's keyring and a restore token built with the
// agent's key.
std::string chargerCartePrecedente(const ContexteCartePrecedente& iContexte);

}  // namespace olvex
