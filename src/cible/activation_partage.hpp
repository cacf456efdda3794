#pragma once
// Turning an agent into a storage target with the share parameters the central server gives,
// whether they come with the linking answer or later over the WebSocket.
#include <string>

#include "commun/base_etat.hpp"
#include "commun/codec.hpp"
#include "commun/configuration.hpp"

namespace olvex {

// Records the target's parameters (storage folder defaulted), reloads them into `ioConfig`,
// sizes the allocator, registers the target certificate ("cert_cible") and the storage
// authority's key ("sig_autorite_stockage"), then raises the share flag.
void enregistrerParametresPartage(const Json& iParametres, const std::string& iIdCible, Configuration& ioConfig,
                                  BaseEtat& ioBase);

}  // namespace olvex
