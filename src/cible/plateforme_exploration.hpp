#pragma once
// What listing the agent's folders asks of the system: its name, the user's home folder, the
// drive letters and junctions of Windows. The listing's rules then run, and are tested, on
// every system, with a fake where the system is not the one at hand.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace olvex {

class PlateformeExploration {
public:
    virtual ~PlateformeExploration() = default;

    // One of the names of dossiers_plateforme (kSystemeWindows…), or another system's.
    virtual std::string_view systeme() const = 0;
    virtual std::filesystem::path dossierPersonnel() const = 0;

    struct Lecteur {
        // Its root ("X:/") is a folder.
        bool present = false;
        // The resolved root; absent when resolving it is not permitted.
        std::optional<std::string> chemin;
    };
    // Raises for any failure other than a missing drive or a refused resolution.
    virtual Lecteur sonderLecteur(char iLettre) const = 0;
    virtual bool estJonction(const std::filesystem::path& iChemin) const = 0;
};

// The running system.
const PlateformeExploration& plateformeExplorationSysteme();

}  // namespace olvex
