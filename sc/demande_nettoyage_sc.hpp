#pragma once
// `olvex-sc nettoyer`: the running server runs one clean-up round at once for the operator. The
// command leaves a request file in the data folder and wakes the server with SIGUSR2; the server
// writes the round's report beside each request it found when the round began.
#include <filesystem>
#include <vector>

#include "commun/codec.hpp"

namespace olvex::sc {

// The requests waiting in the data folder.
std::vector<std::filesystem::path> demandesNettoyage(const std::filesystem::path& iDossier);
// Writes the report of each request (written beside, then renamed) and removes the request.
void repondreDemandesNettoyage(const std::vector<std::filesystem::path>& iDemandes, const Json& iRapport);

// Asks the server listening from `iDossier` for a round and waits for its report; raises
// ErreurConfiguration when no server is running there, ErreurTraitement past `iDelai` seconds.
Json demanderNettoyage(const std::filesystem::path& iDossier, double iDelai);

}  // namespace olvex::sc
