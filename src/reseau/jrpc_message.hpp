#pragma once
// The JSON-RPC 2.0 envelopes exchanged over the WebSocket: building them and telling them apart.
#include <string>
#include <string_view>

#include "commun/codec.hpp"

namespace olvex {

enum class NatureMessageJrpc { requete, resultat, erreur };

// What an incoming mapping is. A wrong "jsonrpc" or a missing or non-text "id" raises
// ErreurFataleWebsocket (the connection cannot go on); a mapping that is neither request,
// result nor error raises ErreurTraitementJrpc (answered with an error object); a message that
// is not a mapping raises ErreurEntree.
NatureMessageJrpc classifierMessage(const Json& iMessage, std::string_view iIdInstance);

// {"jsonrpc": "2.0", "method", "params", "id"}
Json construireRequeteJrpc(std::string_view iMethode, const Json& iParams, std::string_view iId);
// {"jsonrpc": "2.0", "result", "id"}
Json construireResultatJrpc(Json iResultat, const Json& iId);

// A new request identifier: a random UUID in canonical text form.
std::string nouvelIdRequeteJrpc();

}  // namespace olvex
