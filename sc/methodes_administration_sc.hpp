#pragma once
// The administration methods of the running server, by name. Adding one is one entry here
// (and its params grammar, when it takes any) plus one call of `appelerAdministration` in the
// sub-command that uses it.
#include <optional>
#include <string_view>
#include <vector>

#include "commun/codes_erreur.hpp"

#include "administration_sc.hpp"

namespace olvex::sc {

// "appelerCible" {"cible", "methode", "params", "delai"}: a method of a connected target's
// WebSocket services, answered {"resultat": its JSON result, "blobs": its blobs in unpadded
// URL-safe Base64}. A target that is not connected fails with `wsDestinataireNonConnecte`; an
// error the target answers comes back with its own code, title and detail.
inline constexpr std::string_view kMethodeAppelerCible = "appelerCible";

// "auditer" and "reparer" (no params): one audit or repair round at once (audit_sc,
// reparation_sc), answered with its report; a round already running is waited for.
inline constexpr std::string_view kMethodeAuditer = "auditer";
inline constexpr std::string_view kMethodeReparer = "reparer";

std::vector<MethodeAdministration> methodesAdministration();

// The catalogued code at the end of an RFC 7807 "type", if any.
std::optional<CodeErreur> codeDuType(std::string_view iType);

}  // namespace olvex::sc
