#pragma once
// The process's entry point: prepares the process, builds the command line from the parameter
// catalogue and the command modules, runs one command and maps every outcome to an exit status.
#include <functional>

#include "commun/commande.hpp"

namespace olvex {

inline constexpr std::string_view kNomApplication = "Olvex";
inline constexpr std::string_view kNomEntreprise = "Vorlane-Cloud";

inline constexpr int kStatutSucces = 0;
inline constexpr int kStatutEncodage = 1;
inline constexpr int kStatutUsage = 2;
inline constexpr int kStatutEchec = 255;

// What a linked agent does when started without a command (it lives above this subsystem);
// without one, such a start is refused.
using ActionDefautAgentLie = std::function<void(BaseEtat&)>;

int pointEntree(int argc, char** argv, RegistreCommandes iRegistre, ActionDefautAgentLie iActionDefautLie = {});

// Replaces what a termination signal does (by default: trace it, then exit with status 0
// through the normal exit path). Long-running servers stop themselves gracefully instead.
void definirGestionTerminaison(std::function<void(int)> iGestion);

}  // namespace olvex
