#pragma once
// The auto-configuration file that can carry an agent's linking code.
#include <filesystem>
#include <optional>
#include <string_view>

#include "commun/codec.hpp"

namespace olvex {

inline constexpr std::string_view kGrammaireAutoLiaison = "schema_liaison_autoconf.json";
inline constexpr std::int64_t kTailleMaxAutoLiaison = 1048576;
inline constexpr std::string_view kTypeJetonUtilisateur = "jeton_utilisateur";

// The grammar folders of linking: the shared ones and "Lier_Agent/Grammaires".
std::vector<std::filesystem::path> dossiersGrammairesLiaison();

// The document at that path (relative to the configuration folder), or nothing when the path is
// empty or names no regular file, or when the code it carries is not an unexpired user code.
// A document that cannot be read or does not follow its grammar raises its error.
std::optional<Json> chargerAutoLiaison(const std::filesystem::path& iChemin);

// The code of a loaded document.
std::string codeAutoLiaison(const Json& iDocument);

}  // namespace olvex
