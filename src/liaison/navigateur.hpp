#pragma once
// Opening an address in the user's browser: xdg-open on Linux, open on macOS, the shell's URL
// handler on Windows. The program named by VORLANE_NAVIGATEUR (given the address as its only
// argument) replaces the system's, so that a driven browser can receive the address.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvex {

inline constexpr std::string_view kVariableNavigateur = "VORLANE_NAVIGATEUR";

// The command line that opens the address on that system, or the replacement program's.
// A system the program does not know raises the platform error.
std::vector<std::string> commandeOuvertureNavigateur(std::string_view iSysteme, const std::string& iAdresse,
                                                     const std::optional<std::string>& iRemplacant);

// The address as it may be traced: without its fragment, which carries the page's secret.
std::string adresseTracable(std::string_view iAdresse);

using OuvreurNavigateur = std::function<void(const std::vector<std::string>& iCommande)>;

// Runs an opening command with the process's opener (by default: starts it without waiting for
// what it opens). A failure is traced as a warning and returns false.
bool lancerOuverture(const std::vector<std::string>& iCommande);
// Opens the address in a new browser window.
bool ouvrirNavigateur(const std::string& iAdresse);
// Replaces the process's opener; nothing restores the default one.
void definirOuvreurNavigateur(OuvreurNavigateur iOuvreur);

}  // namespace olvex
