#pragma once
// Mapping and text helpers shared by every subsystem.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commun/codec.hpp"

namespace olvex {

bool egalSansCasse(std::string_view iA, std::string_view iB);
std::string enMinuscules(std::string_view iTexte);

// The mapping reduced to the kept keys, in the order of the kept keys.
Json reduireDict(const Json& iDict, const std::vector<std::string>& iCles);
// The mapping without the removed keys, in its own order.
Json filtrerDict(const Json& iDict, const std::vector<std::string>& iCles);

std::string removesuffix(std::string_view iTexte, std::string_view iSuffixe);

using TestCaractere = std::function<bool(char32_t)>;
// Keeps each character passing at least one test (digits and ASCII by default).
std::string sanitiserCh(std::string_view iTexte, const std::vector<TestCaractere>& iTests = {},
                        std::string_view iRemplacement = "");

// The exclusion rule of backups and scans: the lower-cased final name is an excluded name, or
// all its suffixes joined equal "." + an excluded extension (compared exactly).
bool fichierEstExclu(const std::filesystem::path& iChemin, const std::vector<std::string>& iNomsExclus,
                     const std::vector<std::string>& iExtensionsExclues);

std::vector<std::string> decouper(std::string_view iTexte, char iSeparateur);
std::string joindre(const std::vector<std::string>& iParties, std::string_view iSeparateur);

}  // namespace olvex
