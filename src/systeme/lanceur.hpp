#pragma once
// `lanceur`: the Windows supervisor that the start-up shortcut runs at log-on. Each turn applies
// at most one downloaded installer, then runs the storage target until it ends; an update stops
// the target, so the next turn installs it and starts the new version.
#include <filesystem>
#include <string_view>

#include "commun/commande.hpp"
#include "liaison/plateforme_windows.hpp"

namespace olvex {

inline constexpr std::string_view kOptionsInstallationSilencieuse[] = {"/VERYSILENT", "/SP-", "/SUPPRESSMSGBOXES",
                                                                      "/NORESTART"};

struct EmplacementsLanceur {
    std::filesystem::path installateurs;     // where `maj` leaves the installers
    std::filesystem::path raccourciConsole;  // the canonical launch path
    std::filesystem::path dossierDemarrage;  // the user's start-up folder
};

class Superviseur {
public:
    Superviseur(EmplacementsLanceur iEmplacements, PlateformeWindows& ioPlateforme);

    // One turn; failures are traced and never end it.
    void iteration();
    [[noreturn]] void executer();

private:
    void appliquerMiseAJour();
    void lancerCible();

    EmplacementsLanceur mEmplacements;
    PlateformeWindows& mPlateforme;
};

class CommandeLanceur : public Commande {
public:
    std::string_view COMMANDE() const override { return "lanceur"; }
    std::string_view NOM_GUI() const override { return "Lanceur"; }
    std::string_view description() const override {
        return "Superviseur Windows : applique les mises à jour téléchargées et relance la cible de stockage.";
    }

    void executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase, bool iRedirectionTraces) override;
};

}  // namespace olvex
