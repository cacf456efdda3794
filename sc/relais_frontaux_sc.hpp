#pragma once
// Orders for an agent whose WebSocket another front end holds: they go to that front end's
// public port over TLS (its certificate checked against the server's authority), through a door
// of their own beside the operators' one, with a short-lived token signed by the administration
// key that the processes of one data folder share. The holder calls its own connection only, so
// that an order is never passed on twice.
//
// The holder answers relayed orders on threads set apart for them: each front end's service
// threads may all be waiting on orders relayed to the other, and would otherwise wait for one
// another until their orders time out. An order relayed only waits for its target.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "administration_sc.hpp"
#include "frontaux_sc.hpp"
#include "identite_sc.hpp"
#include "reseau/types_ws.hpp"

namespace olvex::sc {

// The relays' door, a service like the operators' one (administration_sc) with its own method
// table, and the number of threads set apart for it.
inline constexpr std::string_view kCheminRelais = "/administration/relayer";
inline constexpr std::size_t kThreadsRelais = 8;

// "relayerCible" {"cible", "methode", "params", "delai"}, with the request's blob (at most one)
// in the field "Bloc": the method of a target held by this process. Answered {"resultat",
// "blobs"}, {"erreur_jrpc"} (the target's own error) or {"non_connectee": true}.
inline constexpr std::string_view kMethodeRelayerCible = "relayerCible";
std::vector<MethodeAdministration> methodesRelais();

class RelaisFrontaux {
public:
    RelaisFrontaux(const IdentiteSC& iIdentite, std::string iCleAdministration);
    // Raises DestinataireWSNonConnecte when the holder no longer holds the target, and
    // ErreurDurantAppelJrpc when the target answers with an error, as a local call does.
    MessageWs appeler(const EntreeFrontal& iTenant, const std::string& iIdCible, std::string_view iMethode,
                      const Json& iParams, std::vector<Octets> iBlobs, double iDelai);

private:
    const IdentiteSC& mIdentite;
    const std::string mCleAdministration;
};

}  // namespace olvex::sc
