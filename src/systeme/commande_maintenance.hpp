#pragma once
// `maintenance`: Windows migration actions, registering the storage target's scheduled task
// again or switching to a start-up shortcut that runs the supervisor.
#include <filesystem>
#include <string>
#include <vector>

#include "commun/affichage.hpp"
#include "commun/commande.hpp"
#include "liaison/plateforme_windows.hpp"

namespace olvex {

inline constexpr std::string_view kTriggersBase = "base";
inline constexpr std::string_view kTriggersMultiples2024 = "multiples-2024";
inline const std::vector<std::string> kCategoriesTriggers{std::string(kTriggersBase), std::string(kTriggersMultiples2024)};

// Both kinds register the same task definition; "multiples-2024" names its template.
void replanifierTache(BaseEtat& ioBase, std::string_view iTriggers, Canal& ioCanal,
                      PlateformeWindows& ioPlateforme = plateformeWindowsSysteme());
// Creates the start-up shortcut and, when asked, opens it (the supervisor starts; nothing waits).
void demarrageParRaccourci(bool iDemarrerEnsuite, const std::filesystem::path& iRaccourciConsole,
                           const std::filesystem::path& iDossierDemarrage, Canal& ioCanal,
                           PlateformeWindows& ioPlateforme = plateformeWindowsSysteme());

class CommandeMaintenance : public Commande {
public:
    std::string_view COMMANDE() const override { return "maintenance"; }
    std::string_view NOM_GUI() const override { return "Opérations de maintenance et de migration."; }
    std::string_view description() const override { return "Opérations de maintenance et de migration."; }

    void executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase, bool iRedirectionTraces) override;

protected:
    void declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat& ioBase) override;

private:
    CLI::App* mReplanifier = nullptr;
    CLI::App* mRaccourci = nullptr;
    std::string mTriggers{kTriggersBase};
    std::string mDemarrerEnsuite = "on";
};

}  // namespace olvex
