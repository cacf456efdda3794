#pragma once
// The access scan: which files of a folder the agent can read, so that the user knows what a
// backup of it would miss.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commun/affichage.hpp"
#include "commun/codec.hpp"

namespace olvex {

// Entries kept per list in the answer form.
inline constexpr std::size_t kMaxEntreesListeScan = 100;
// Progress is reported after every this many processed entries.
inline constexpr std::int64_t kPasProgresScan = 100;

struct StatsScanArborescence {
    std::int64_t nb_dossiers_accessibles = 0;
    std::int64_t nb_fichiers_accessibles = 0;
    std::int64_t taille_fichiers_accessibles = 0;
    // Paths with "/" separators.
    std::vector<std::string> liste_fichiers_non_supportes;
    std::vector<std::string> liste_fichiers_exclus;
    std::vector<std::string> liste_fichiers_inaccessibles;
    std::vector<std::string> liste_dossiers_inaccessibles;

    // The same mapping, each list cut to its first kMaxEntreesListeScan entries.
    Json versReponse() const;
};

// Walks the tree top-down without following links. `iArret`, when given, is asked before each
// folder: true raises the error it throws itself (a stopped task).
StatsScanArborescence scannerAccesArborescence(const std::filesystem::path& iRacine, Canal& ioCanal,
                                               const std::vector<std::string>& iNomsExclus,
                                               const std::vector<std::string>& iExtensionsExclues,
                                               const std::function<void()>& iVerifierArret = {});

}  // namespace olvex
