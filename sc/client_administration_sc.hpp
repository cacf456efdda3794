#pragma once
// The operator's side of the administration service: a call of one method of the server that
// runs on a data folder, with a short-lived token signed by the folder's administration key.
#include <filesystem>
#include <string_view>

#include "commun/codec.hpp"

namespace olvex::sc {

// The server process the calls go to, by its front-end name among those in service on the data
// folder's store; by default the one started without a name, or else any of them.
void choisirFrontal(std::string iFrontal);
// Its listening document {"adresse", "port", "pid"}; raises ErreurConfiguration when none runs.
Json ecouteServeur(const std::filesystem::path& iDossier);

// Seconds a call may wait for its answer when the caller gives none.
inline constexpr double kDelaiAdministration = 120.0;

// The method's "resultat". Raises ErreurConfiguration when the folder has no running server
// (no listening file) and the server's refusal or failure as an error of the same root type,
// title, detail, public data and code.
Json appelerAdministration(const std::filesystem::path& iDossier, std::string_view iMethode,
                           const Json& iParams = Json::object(), double iDelai = kDelaiAdministration);

}  // namespace olvex::sc
