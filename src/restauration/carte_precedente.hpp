#pragma once
// The previous version's backup map for an incremental backup, fetched and decrypted as a
// restore does it.
#include "commun/codec.hpp"
#include "sauvegarde/televersement.hpp"

namespace olvex {

// The map of the volume's last version (its companion segments or the copy the central server
// keeps), with the user's keyring and a restore token built with the agent's key.
Json chargerCartePrecedente(const ContexteCartePrecedente& iContexte);

}  // namespace olvex
