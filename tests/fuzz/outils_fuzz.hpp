#pragma once
// What the fuzz targets share: a broken expectation stops the run where it happens, and the
// process's traces stay quiet (a warning per refused input would swamp the run).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unistd.h>

#include <vector>

#include "commun/traces.hpp"
#include "reseau/registre_grammaires.hpp"

namespace olvex::fuzz {

inline void exiger(bool iCondition) {
    if (!iCondition) __builtin_trap();
}

inline void taireTraces() { traces::traceur()->set_level(spdlog::level::off); }

// A new private folder for the files of a target: in memory when the system offers it, since
// folder creation and removal on a disk filesystem dominate a target's run otherwise. Removed
// when the run ends normally; a crash leaves it for inspection.
inline std::filesystem::path dossierTemporaire(std::string_view iNom) {
    std::filesystem::path racine = std::filesystem::temp_directory_path();
    std::error_code erreur;
    if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", erreur) &&
        ::access("/dev/shm", W_OK) == 0)
        racine = "/dev/shm";
    std::string modele = (racine / (std::string(iNom) + "-XXXXXX")).string();
    exiger(::mkdtemp(modele.data()) != nullptr);
    static std::vector<std::filesystem::path> kDossiers;
    if (kDossiers.empty())
        std::atexit([] {
            std::error_code ignoree;
            for (const auto& dossier : kDossiers) std::filesystem::remove_all(dossier, ignoree);
        });
    kDossiers.emplace_back(modele);
    return modele;
}

// The registry of one grammar of the shared folders, compiled once per process: each input then
// exercises the reader under test, not the compilation of its grammar.
inline const RegistreGrammairesOpt& grammaire(const std::string& iNom) {
    static std::map<std::string, RegistreGrammairesOpt> kRegistres;
    auto place = kRegistres.find(iNom);
    if (place == kRegistres.end())
        place = kRegistres
                    .emplace(iNom, RegistreGrammairesOpt(dossiersGrammairesCommuns(),
                                                         std::vector<RegistreGrammairesOpt::EntreeGrammaire>{iNom}))
                    .first;
    return place->second;
}

inline std::string_view texte(const std::uint8_t* iDonnees, std::size_t iTaille) {
    return {reinterpret_cast<const char*>(iDonnees), iTaille};
}

}  // namespace olvex::fuzz
