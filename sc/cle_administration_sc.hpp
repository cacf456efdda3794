#pragma once
// The administrator's signing pair. Its private half lives in the data folder, for the server's
// owner only, and signs the operators' tokens; its public half is in the server's signature
// registry, under which the administration service checks them. Neither is ever traced.
#include <filesystem>
#include <string>
#include <string_view>

#include "magasin_sc.hpp"

namespace olvex::sc {

inline constexpr std::string_view kFichierCleAdministration = "administration.key";

// Makes a new pair unless the folder's key and the registry's public half are both there; a
// folder initialised before the pair existed gets one when its server starts.
void assurerCleAdministration(MagasinSC& ioMagasin, const std::filesystem::path& iDossier);

// The private half (PEM); raises ErreurConfiguration when the folder has none.
std::string chargerCleAdministration(const std::filesystem::path& iDossier);

}  // namespace olvex::sc
