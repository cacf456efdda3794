#pragma once
// Start-up integration of a storage target: the relay script that starts it, filled from the
// templates of the program root, and its registration with the Windows task scheduler or macOS
// launchd (each available only on its own system).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "commun/affichage.hpp"
#include "commun/dossiers_plateforme.hpp"
#include "liaison/plateforme_windows.hpp"

namespace olvex {

inline constexpr std::string_view kDossierPatronsPartage = "Activation_Partage";
inline constexpr std::string_view kNomScriptRelai = "olvex";
inline constexpr std::string_view kPrefixeTacheWindows = "Olvex\\Stockage\\LancementAuto-";
inline constexpr std::string_view kPrefixeServiceMacOS = "cloud.vorlane.olvex";
inline constexpr std::string_view kOutilPlanificateurWindows = "C:/Windows/System32/schtasks.exe";
inline constexpr std::string_view kNomRaccourciDemarrage = "Vorlane Cloud.lnk";
inline constexpr std::string_view kArgumentsRaccourciDemarrage = "--silencieux on lanceur";

using ValeursPatron = std::map<std::string, std::string, std::less<>>;

// Replaces every {name} by its value; "{{" and "}}" stand for literal braces. A field without a
// value, or a brace left alone, raises ErreurTraitement.
std::string remplirPatron(std::string_view iPatron, const ValeursPatron& iValeurs);

// A text the POSIX shell reads as one word, whatever it holds.
std::string citationShell(std::string_view iTexte);

// "patron_script_cible_<system>.txt" under the templates folder, relative to the program root.
std::filesystem::path patronScriptRelai(std::string_view iSysteme = kSystemeCourant);

std::filesystem::path cheminScriptRelai(std::string_view iNom);
// Fills the template (program root relative) with the certificate-authority export line, the
// launch path, the configuration folder and the caller's values, writes the script with mode
// 744 and returns its path.
std::filesystem::path creerScriptRelai(const std::filesystem::path& iPatron, std::string_view iNom,
                                       const ValeursPatron& iValeurs);

// "--profiler '<name>'" for a profile name, "" otherwise.
std::string argsRacinesOlvex(std::string_view iProfil);

// Windows only; the platform layer stands in for Windows in tests.
std::string nomTacheWindows(std::string_view iNomOrdinateur);
void messageElevationDePrivilege(Canal& ioCanal);
// Ends the running task, fills the task template (its values escaped for XML) and registers the
// task, then runs it. Elevation is asked up to three times, 10 seconds apart.
void creerServiceWindows(const std::filesystem::path& iScript, std::string_view iNomOrdinateur,
                         const std::optional<std::filesystem::path>& iPatron = std::nullopt,
                         Canal& ioCanal = Afficher(), PlateformeWindows& ioPlateforme = plateformeWindowsSysteme());
void planifierTache(std::string_view iNomTache, std::string_view iXml, Canal& ioCanal = Afficher(),
                    PlateformeWindows& ioPlateforme = plateformeWindowsSysteme());
int lancerTache(std::string_view iNomTache, PlateformeWindows& ioPlateforme = plateformeWindowsSysteme());
int stopperTache(std::string_view iNomTache, PlateformeWindows& ioPlateforme = plateformeWindowsSysteme());
// The task definition as the scheduler reads it: UTF-16 little-endian after its byte-order mark.
std::string xmlEnUtf16(std::string_view iXml);

// The start-up shortcut (start-up folder / "Vorlane Cloud.lnk") to the executable that the
// console shortcut targets, run with "--silencieux on lanceur"; returns its path, forward slashes.
std::filesystem::path configurerRaccourciPourDemarrage(const std::filesystem::path& iRaccourciConsole,
                                                       const std::filesystem::path& iDossierDemarrage,
                                                       PlateformeWindows& ioPlateforme);
// The same with the canonical launch path and the user's start-up folder.
std::filesystem::path configurerRaccourciPourDemarrage(PlateformeWindows& ioPlateforme = plateformeWindowsSysteme());

// macOS only.
std::string labelServiceMacOS(std::string_view iNomOrdinateur);
void creerServiceMacOs(std::string_view iIdAgent, std::string_view iNomOrdinateur);
// The AppleScript, run as administrator, that boots the label out (then waits 10 s when it was
// loaded), moves the definition into /Library/LaunchDaemons, owner root:wheel, mode 600, and
// bootstraps it; every path is quoted for the shell, then for AppleScript.
std::string scriptInstallationLaunchd(std::string_view iLabel, const std::filesystem::path& iDefinition);
// Runs the script (osascript reading it on its standard input) up to three times, 10 s apart.
using LanceurScriptSysteme = std::function<ExecutionProcessus(const std::string& iScript)>;
void installerServiceLaunchd(std::string_view iLabel, const std::filesystem::path& iDefinition,
                             const LanceurScriptSysteme& iLanceur,
                             const std::function<void(std::chrono::seconds)>& iAttendre);

}  // namespace olvex
