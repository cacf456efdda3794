#pragma once
// Where the program keeps its files on each system, and the paths that launch it.
//
// The folder and path computations take the system and the user's places as arguments, so that
// each system's rule can be checked anywhere; the accessors feed them the running system's.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commun/dossiers_fichiers.hpp"
#include "commun/dossiers_plateforme.hpp"

namespace olvex {

// The user's places a folder rule starts from; empty when the system has none.
struct EmplacementsUtilisateur {
    std::filesystem::path personnel;         // home folder
    std::filesystem::path configurationXdg;  // $XDG_CONFIG_HOME
    std::filesystem::path appDataLocal;      // Windows, not roaming
    std::filesystem::path appDataItinerant;  // Windows, roaming

    // The running system's places for the current user.
    static EmplacementsUtilisateur courants();
};

// The user's configuration folder of an application on a system.
std::filesystem::path dossierConfigurationPour(std::string_view iSysteme, std::string_view iNomApp,
                                               std::string_view iNomEntreprise, const EmplacementsUtilisateur& iLieux);
// The Windows user's start-up folder.
std::filesystem::path dossierDemarragePour(const EmplacementsUtilisateur& iLieux);

// Creates the folder and the folders missing above it, for their owner only on POSIX systems,
// and takes the group's and others' rights off the folder itself when it already existed: keys,
// tokens and blocks live in such folders. Folders that existed above it are left alone. Raises
// ErreurTraitement when the folder cannot be created. True when it was created.
bool assurerDossierPrive(const std::filesystem::path& iDossier);

// The process-wide folder service. `initialiser` comes first; every accessor makes sure of its
// folder with `assurerDossierPrive`, and returns it.
class Dossiers {
public:
    static void initialiser(std::string iNomApp, std::string iNomEntreprise);

    // `VORLANE_PREFIX` when set, otherwise the user's configuration folder.
    static std::filesystem::path configuration();
    static std::filesystem::path donnees();
    // `VORLANE_TRACES_D` when set, otherwise configuration / "logs".
    static std::filesystem::path traces();
    static std::filesystem::path installateurMaj();
    static std::filesystem::path cartesSauvegarde();
    static std::filesystem::path archiveBinaires();
    static std::filesystem::path archivesSegments();
    static std::filesystem::path scriptsCibles();
    // Windows only.
    static std::filesystem::path demarrage();

    static bool estVide(const std::filesystem::path& iDossier);
};

// The Linux installation: one folder per version, "Olvex-<version>", holding the executables
// beside their program root, and the link to the active one; the build's install rules and the
// release archive lay it out the same way.
inline constexpr std::string_view kLienVersionActiveLinux = "Olvex-Linux-Latest";
inline constexpr std::string_view kPrefixeDossierVersion = "Olvex-";

// The path of the running executable.
std::filesystem::path cheminExecutable();

// The canonical launch path of the active version (it may go through symbolic links); for a
// development run, the running executable.
std::filesystem::path cheminProgTaches();
std::filesystem::path cheminProgTachesPour(std::string_view iSysteme, const std::filesystem::path& iExecutable,
                                           bool iInstalle, const std::filesystem::path& iConfiguration);

// macOS only: the nearest ".app" folder above the executable (the running one by default).
std::filesystem::path cheminAppBundle(const std::optional<std::filesystem::path>& iExecutable = std::nullopt);
std::filesystem::path cheminAppBundlePour(const std::filesystem::path& iExecutable);

// macOS only: copies the running bundle into "Versions-Olvex/Olvex-<version>.app" beside it,
// links "Olvex-Latest.app" to the copy when nothing has that name yet, and returns the
// executable's path through that link. A development run returns the running executable.
std::filesystem::path creerArborescenceMajMacOS();
std::filesystem::path creerArborescenceMajPour(const std::filesystem::path& iExecutable, std::string_view iVersion);

}  // namespace olvex
