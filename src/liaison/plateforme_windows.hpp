#pragma once
// What the start-up integration and the supervisor ask of Windows: its shell (with or without
// administrator elevation), hidden processes, opening a shortcut, and the pause between two
// attempts. The real layer does it on Windows and raises the platform error elsewhere; tests give
// a fake, so that the rules built on it run on every system.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace olvex {

struct ExecutionProcessus {
    int code = -1;
    std::string sorties;
};

class PlateformeWindows {
public:
    virtual ~PlateformeWindows() = default;

    // One of the names of dossiers_plateforme.
    virtual std::string_view systeme() const = 0;
    // Starts the executable through the shell ("runas" when elevated), hidden and without a
    // console, with that parameter text; waits for its end and gives its exit code. Raises
    // std::system_error when the shell refuses to start it (an elevation declined, say).
    virtual int executerShell(const std::string& iExecutable, const std::string& iParametres, bool iElevation) = 0;
    // Runs the command with its window hidden and waits for it; its outputs come back together.
    virtual ExecutionProcessus lancerSansConsole(const std::vector<std::string>& iCommande) = 0;
    // Opens the shortcut as a double click would, without waiting.
    virtual void lancerRaccourci(const std::filesystem::path& iRaccourci) = 0;
    virtual void attendre(std::chrono::seconds iDuree) = 0;
};

// The running system's.
PlateformeWindows& plateformeWindowsSysteme();

// The standard Windows quoting of one argument (the C runtime's reading gives it back whole);
// and a whole command line of such arguments.
std::string citationWindows(std::string_view iArgument);
std::string ligneCommandeWindows(const std::vector<std::string>& iArguments);

// Parameters of `sudo`: none, a text given as it stands, or a list quoted argument by argument.
using ParametresSudo = std::variant<std::monostate, std::string, std::vector<std::string>>;
int sudo(const std::string& iExecutable, const ParametresSudo& iParametres = {}, bool iElevation = true,
         PlateformeWindows& ioPlateforme = plateformeWindowsSysteme());

}  // namespace olvex
