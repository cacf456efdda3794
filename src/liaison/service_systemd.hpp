#pragma once
// Linux start-up integration: a systemd user unit that runs the relay script at log-in and
// starts it again whenever it ends (an update stops the target; the script starts the version
// now active). Enabled at once when the user's systemd manager runs; otherwise the user is told
// the command that does it.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commun/affichage.hpp"

namespace olvex {

inline constexpr std::string_view kNomUniteSystemd = "olvex.service";

// Runs a program (no shell) and gives its exit status; the real one spawns `systemctl`.
using LanceurProgramme = std::function<int(const std::vector<std::string>&)>;
int lancerProgramme(const std::vector<std::string>& iArguments);

// $XDG_CONFIG_HOME/systemd/user, or ~/.config/systemd/user.
std::filesystem::path dossierUnitesSystemd();
// A path as one word of a unit's command line: quoted, with "\", '"' and "%" escaped.
std::string motSystemd(std::string_view iChemin);

// Writes the unit for the relay script and returns its path; enables and starts it when a user
// manager answers ($XDG_RUNTIME_DIR/systemd/private), raising ErreurTraitement when systemctl fails.
std::filesystem::path creerServiceSystemd(const std::filesystem::path& iScript, std::string_view iInstance,
                                          Canal& ioCanal, const LanceurProgramme& iLanceur = lancerProgramme);

}  // namespace olvex
