#pragma once
// The base of the storage target's WebSocket services: only the storage authority may call
// them, and each knows the target's server.
#include <optional>
#include <string>

#include "cible/serveur_stockage.hpp"
#include "reseau/routes.hpp"
#include "reseau/websocket_service.hpp"

namespace olvex {

class ServiceWsCible : public InterfaceServiceWebSocket {
public:
    ServiceWsCible(ServeurStockage& ioServeur, AccesServeurStockage iMethode, std::optional<std::string> iGrammaireRequete,
                   GrammaireReponse iGrammaireReponse, bool iRetourneBlobs = false);

protected:
    // The storage authority's certificate, the trust anchor for calls to other targets.
    std::string certificatAutorite() const;

    ServeurStockage& mServeurStockage;
};

// The first `iNombre` characters (code points) of a UTF-8 text.
std::string debutTexte(std::string_view iTexte, std::size_t iNombre);

}  // namespace olvex
