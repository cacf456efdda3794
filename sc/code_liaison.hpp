#pragma once
// Linking codes: the token an agent presents to join an account, naming the agent identifier
// chosen for it and the server that serves the account.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "commun/codec.hpp"
#include "identite_sc.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

inline constexpr std::int64_t kValiditeCodeDefaut = 7 * 24 * 3600;

struct CodeLiaison {
    std::string jeton;
    std::string idAgent;
};

// Issues and records a code for the account (identifier or name). With share parameters (a
// JSON object), the agent linked with it becomes a storage target.
CodeLiaison emettreCodeLiaison(MagasinSC& ioMagasin, const IdentiteSC& iIdentite, const std::string& iCompte,
                               std::int64_t iValidite, const std::optional<Json>& iParametresPartage);

// Writes the auto-configuration document carrying the code, readable by its owner only.
void ecrireAutoconfiguration(const std::filesystem::path& iChemin, const CodeLiaison& iCode);

}  // namespace olvex::sc
