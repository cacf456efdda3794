#include "commun/dossiers.hpp"

#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shlobj.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace fs = std::filesystem;

namespace olvex {
namespace {

struct EtatDossiers {
    std::mutex mutex;
    std::optional<std::pair<std::string, std::string>> noms;
};

// A local static is built on first use, with thread-safe initialisation, so it is ready even when
// called from another file's static initialiser.
EtatDossiers& etat() {
    static EtatDossiers kEtat;
    return kEtat;
}

// Returns copies so that the lock is released before any file access. Some callers ignore the
// result and call it only to fail when the names are not set.
std::pair<std::string, std::string> noms() {
    auto& e = etat();
    std::lock_guard verrou(e.mutex);
    if (!e.noms)
        throw ErreurConfiguration({.titre = "La classe Dossiers doit être initialisée avant d'être utilisée",
                                   .specialisation = CodeErreur::dossierNonInitialise});
    return *e.noms;
}

// u8string gives UTF-8 on all systems, whereas string() on Windows would use the local code page;
// JSON text needs UTF-8.
std::string texte(const fs::path& iChemin) {
    auto u8 = iChemin.u8string();
    return {reinterpret_cast<const char*>(u8.data()), u8.size()};
}

[[noreturn]] void creationImpossible(const fs::path& iDossier, const std::string& iDetails) {
    throw ErreurTraitement({.titre = "Création du dossier impossible",
                            .details = iDetails,
                            .publiques = Json{{"chemin", texte(iDossier)}},
                            .specialisation = CodeErreur::erreurInattendue});
}

// One level, owner-only from the start: no moment where others could enter it.
void creerNiveau(const fs::path& iDossier) {
#if defined(_WIN32)
    std::error_code erreur;
    fs::create_directory(iDossier, erreur);
    if (erreur) creationImpossible(iDossier, erreur.message());
#else
    if (::mkdir(iDossier.c_str(), 0700) != 0 && errno != EEXIST)
        creationImpossible(iDossier, std::error_code(errno, std::generic_category()).message());
#endif
}

fs::path assurer(const fs::path& iDossier) {
    assurerDossierPrive(iDossier);
    return iDossier;
}

[[noreturn]] void emplacementManquant(std::string_view iEmplacement) {
    throw ErreurConfiguration({.titre = "Dossier utilisateur introuvable",
                               .details = "L'emplacement " + std::string(iEmplacement) + " de l'utilisateur est inconnu.",
                               .publiques = Json{{"emplacement", iEmplacement}},
                               .specialisation = CodeErreur::configurationInvalide});
}

// Hands back its own argument by reference, so the result is valid only as long as the path passed
// in.
const fs::path& exiger(const fs::path& iChemin, std::string_view iEmplacement) {
    if (iChemin.empty()) emplacementManquant(iEmplacement);
    return iChemin;
}

[[noreturn]] void cheminInexistant(std::string_view iTitre, const fs::path& iChemin) {
    throw ErreurTraitement({.titre = std::string(iTitre),
                            .publiques = Json{{"chemin", texte(iChemin)}},
                            .specialisation = CodeErreur::fichierInexistant});
}

// The parent goes through assurer before the child, so each level is created, and given its
// permissions, by its own call.
fs::path sousDossier(std::string_view iNom) { return assurer(Dossiers::configuration() / iNom); }

// Copies a folder into another, keeping symbolic links as links and replacing what is there.
void fusionnerCopie(const fs::path& iSource, const fs::path& iDestination) {
    fs::create_directories(iDestination);
    for (auto it = fs::recursive_directory_iterator(iSource); it != fs::recursive_directory_iterator(); ++it) {
        // The part below the source is replayed under the destination: with source /A/X.app, the
        // entry /A/X.app/Contents/f goes to Contents/f in the copy. Files present only in the
        // destination stay there.
        const fs::path cible = iDestination / it->path().lexically_relative(iSource);
        // Links are tested first because is_directory follows them; a link to a folder would
        // otherwise become a real folder. The iterator does not descend into linked folders
        // either.
        if (it->is_symlink()) {
            // copy_symlink fails when its target exists, so an old link or file is removed first.
            // The link test comes before exists, which follows links and reports a dangling one as
            // absent. A real folder is left alone, and the copy then throws.
            if (fs::is_symlink(cible) || (fs::exists(cible) && !fs::is_directory(cible))) fs::remove(cible);
            fs::copy_symlink(it->path(), cible);
        } else if (it->is_directory()) {
            fs::create_directories(cible);
        } else {
            fs::copy_file(it->path(), cible, fs::copy_options::overwrite_existing);
        }
    }
}

}  // namespace

bool assurerDossierPrive(const fs::path& iDossier) {
    std::error_code erreur;
    std::vector<fs::path> manquants;
    for (auto dossier = iDossier; !dossier.empty(); dossier = dossier.parent_path()) {
        if (fs::symlink_status(dossier, erreur).type() != fs::file_type::not_found) break;
        manquants.push_back(dossier);
        if (dossier == dossier.parent_path()) break;
    }
    for (auto niveau = manquants.rbegin(); niveau != manquants.rend(); ++niveau) creerNiveau(*niveau);
    if (!fs::is_directory(iDossier, erreur)) creationImpossible(iDossier, "Le chemin existe et n'est pas un dossier.");
    if (!manquants.empty()) {
        TRACE_INFO("Création du dossier : {}", texte(iDossier));
        return true;
    }
#if !defined(_WIN32)
    constexpr auto kAutres = fs::perms::group_all | fs::perms::others_all;
    if ((fs::status(iDossier, erreur).permissions() & kAutres) != fs::perms::none && !erreur) {
        fs::permissions(iDossier, kAutres, fs::perm_options::remove, erreur);
        if (erreur)
            TRACE_AVERTISSEMENT("Les droits du dossier {} n'ont pas pu être restreints à son propriétaire : {}",
                                texte(iDossier), erreur.message());
        else
            TRACE_INFO("Droits du dossier {} restreints à son propriétaire.", texte(iDossier));
    }
#endif
    return false;
}

// Gathers what can be found and leaves the rest empty; exiger raises the error later, only for a
// place that is really needed.
EmplacementsUtilisateur EmplacementsUtilisateur::courants() {
    EmplacementsUtilisateur oLieux;
#if defined(_WIN32)
    auto dossierConnu = [](REFKNOWNFOLDERID iId) {
        PWSTR chemin = nullptr;
        fs::path oDossier;
        if (SUCCEEDED(SHGetKnownFolderPath(iId, 0, nullptr, &chemin))) oDossier = chemin;
        // The buffer must be released whether or not the call succeeded, and a null pointer is
        // accepted.
        CoTaskMemFree(chemin);
        return oDossier;
    };
    oLieux.appDataLocal = dossierConnu(FOLDERID_LocalAppData);
    oLieux.appDataItinerant = dossierConnu(FOLDERID_RoamingAppData);
    oLieux.personnel = dossierConnu(FOLDERID_Profile);
#else
    // HOME wins when set and not empty; otherwise the account database gives the folder of the
    // real user.
    if (auto home = Environnement::lire("HOME"); home && !home->empty()) {
        oLieux.personnel = *home;
    } else {
        passwd entree{};
        passwd* resultat = nullptr;
        std::vector<char> tampon(16384);
        // A return of 0 with a null result means that no entry was found, hence both tests. pw_dir
        // points into tampon, so it is copied into a path before the buffer goes away.
        if (getpwuid_r(getuid(), &entree, tampon.data(), tampon.size(), &resultat) == 0 && resultat && entree.pw_dir)
            oLieux.personnel = entree.pw_dir;
    }
    // The XDG convention has relative values ignored, which also rules out an empty one.
    if (auto xdg = Environnement::lire("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute())
        oLieux.configurationXdg = *xdg;
#endif
    return oLieux;
}

// Reads nothing from the environment or the disk. For Linux, the application name App and the home
// folder /home/u, it gives /home/u/.config/App, or App under configurationXdg when that is set.
// The company name appears only in the Windows path.
fs::path dossierConfigurationPour(std::string_view iSysteme, std::string_view iNomApp, std::string_view iNomEntreprise,
                                  const EmplacementsUtilisateur& iLieux) {
    if (iSysteme == kSystemeWindows) return exiger(iLieux.appDataLocal, "appDataLocal") / iNomEntreprise / iNomApp;
    if (iSysteme == kSystemeMacOS)
        return exiger(iLieux.personnel, "personnel") / "Library" / "Application Support" / iNomApp;
    if (iSysteme == kSystemeLinux) {
        if (!iLieux.configurationXdg.empty()) return iLieux.configurationXdg / iNomApp;
        return exiger(iLieux.personnel, "personnel") / ".config" / iNomApp;
    }
    leverPlateformeNonSupportee(iSysteme);
}

fs::path dossierDemarragePour(const EmplacementsUtilisateur& iLieux) {
    return exiger(iLieux.appDataItinerant, "appDataItinerant") / "Microsoft" / "Windows" / "Start Menu" / "Programs" /
           "Startup";
}

// May be called again: the new names replace the old ones for later calls, but folders already
// created are not moved.
void Dossiers::initialiser(std::string iNomApp, std::string iNomEntreprise) {
    auto& e = etat();
    std::lock_guard verrou(e.mutex);
    e.noms = std::make_pair(std::move(iNomApp), std::move(iNomEntreprise));
}

fs::path Dossiers::configuration() {
    // Read before the prefix is looked at, so missing initialisation is reported even when the
    // prefix would make the names unnecessary.
    const auto [nomApp, nomEntreprise] = noms();
    if (auto prefixe = Environnement::lire(Environnement::kPrefix); prefixe && !prefixe->empty())
        return assurer(fs::path(*prefixe));
    return assurer(dossierConfigurationPour(kSystemeCourant, nomApp, nomEntreprise, EmplacementsUtilisateur::courants()));
}

fs::path Dossiers::donnees() { return configuration(); }

fs::path Dossiers::traces() {
    // Called only for its error: the variable below could otherwise hide a missing initialisation.
    noms();
    if (auto dossier = Environnement::lire(Environnement::kTracesD); dossier && !dossier->empty())
        return assurer(fs::path(*dossier));
    return sousDossier("logs");
}

fs::path Dossiers::installateurMaj() { return sousDossier("maj"); }
fs::path Dossiers::cartesSauvegarde() { return sousDossier("CartesSauvegardes"); }
fs::path Dossiers::archiveBinaires() { return sousDossier("ArchivesBinaires"); }
fs::path Dossiers::archivesSegments() { return sousDossier("ArchivesSegments"); }
fs::path Dossiers::scriptsCibles() { return sousDossier("ScriptsCibles"); }

fs::path Dossiers::demarrage() {
    noms();
    assurePlateforme(kSystemeWindows, "demarrage");
    return assurer(dossierDemarragePour(EmplacementsUtilisateur::courants()));
}

// An iterator equal to the end right after opening means no entry. A folder that is missing or
// cannot be read is an error, not an empty folder.
bool Dossiers::estVide(const fs::path& iDossier) {
    std::error_code erreur;
    fs::directory_iterator entree(iDossier, erreur);
    if (erreur)
        throw ErreurTraitement({.titre = "Dossier illisible",
                                .details = erreur.message(),
                                .publiques = Json{{"chemin", texte(iDossier)}},
                                .specialisation = CodeErreur::erreurInattendue});
    return entree == fs::directory_iterator();
}

fs::path cheminExecutable() {
#if defined(_WIN32)
    std::wstring tampon(MAX_PATH, L'\0');
    while (true) {
        DWORD n = GetModuleFileNameW(nullptr, tampon.data(), static_cast<DWORD>(tampon.size()));
        if (n == 0) break;
        // When the buffer is too small the call returns its full size, so only a smaller result is
        // a complete path; otherwise the buffer doubles and the call is repeated.
        if (n < tampon.size()) return fs::path(tampon.substr(0, n));
        tampon.resize(tampon.size() * 2);
    }
#elif defined(__APPLE__)
    uint32_t taille = 0;
    // With a size of zero this call only stores the length needed, which sizes the buffer for the
    // second one.
    _NSGetExecutablePath(nullptr, &taille);
    std::string tampon(taille, '\0');
    if (_NSGetExecutablePath(tampon.data(), &taille) == 0) {
        std::error_code erreur;
        // Resolves links, so a program started through Olvex-Latest.app reports its real place in
        // the versioned bundle, which cheminProgTachesPour counts on.
        auto chemin = fs::canonical(tampon.c_str(), erreur);
        if (!erreur) return chemin;
    }
#else
    std::error_code erreur;
    auto chemin = fs::read_symlink("/proc/self/exe", erreur);
    if (!erreur) return chemin;
#endif
    throw ErreurTraitement({.titre = "Chemin de l'exécutable introuvable",
                            .specialisation = CodeErreur::erreurInattendue});
}

fs::path cheminProgTachesPour(std::string_view iSysteme, const fs::path& iExecutable, bool iInstalle,
                              const fs::path& iConfiguration) {
    if (!iInstalle) return iExecutable;
    if (iSysteme == kSystemeLinux) {
        auto oChemin = iExecutable.parent_path().parent_path() / kLienVersionActiveLinux / iExecutable.filename();
        if (!fs::exists(oChemin)) cheminInexistant("Chemin de lancement introuvable", oChemin);
        return oChemin;
    }
    if (iSysteme == kSystemeWindows) return iConfiguration / "Liens" / "InstallationOlvexConsole.lnk";
    if (iSysteme == kSystemeMacOS) {
        const auto bundle = cheminAppBundlePour(iExecutable);
        auto oChemin = bundle.parent_path().parent_path() / "Olvex-Latest.app" / iExecutable.lexically_relative(bundle);
        if (!fs::exists(oChemin)) cheminInexistant("Chemin de lancement introuvable", oChemin);
        return oChemin;
    }
    leverPlateformeNonSupportee(iSysteme);
}

// The configuration folder is asked for only on Windows, where the result uses it, because asking
// for it also creates it.
fs::path cheminProgTaches() {
    return cheminProgTachesPour(kSystemeCourant, cheminExecutable(), livraisonBinaire(),
                                estWindows() ? Dossiers::configuration() : fs::path());
}

fs::path cheminAppBundlePour(const fs::path& iExecutable) {
    // Climbs from the executable's folder and stops at the nearest name ending in .app. At the
    // root, or once a relative path is used up, has_relative_path turns false and the search fails
    // with an error.
    for (auto dossier = iExecutable.parent_path(); dossier.has_relative_path(); dossier = dossier.parent_path()) {
        if (dossier.filename().string().ends_with(".app")) return dossier;
    }
    cheminInexistant("Aucun dossier .app ne contient l'exécutable", iExecutable);
}

fs::path cheminAppBundle(const std::optional<fs::path>& iExecutable) {
    assurePlateforme(kSystemeMacOS, "cheminAppBundle");
    return cheminAppBundlePour(iExecutable ? *iExecutable : cheminExecutable());
}

fs::path creerArborescenceMajPour(const fs::path& iExecutable, std::string_view iVersion) {
    // Dots become dashes in the folder name: 2.4.1 gives Olvex-2-4-1.app.
    std::string version(iVersion);
    for (char& c : version)
        if (c == '.') c = '-';
    const auto bundle = cheminAppBundlePour(iExecutable);
    const std::string nomCopie = "Olvex-" + version + ".app";
    // Source and destination could be the same folder here, and the copy would then overwrite the
    // running bundle with itself.
    if (bundle.filename() == nomCopie)
        throw ErreurTraitement({.titre = "L'application s'exécute déjà depuis sa copie de version",
                                .publiques = Json{{"chemin", texte(bundle)}},
                                .specialisation = CodeErreur::operationInvalide});
    const fs::path relatifCopie = fs::path("Versions-Olvex") / nomCopie;
    const fs::path lien = bundle.parent_path() / "Olvex-Latest.app";
    try {
        fusionnerCopie(bundle, bundle.parent_path() / relatifCopie);
        // A relative target keeps the installation movable.
        if (fs::symlink_status(lien).type() == fs::file_type::not_found) fs::create_directory_symlink(relatifCopie, lien);
    } catch (const fs::filesystem_error& e) {
        ErreurTraitement erreur({.titre = "Erreur inattendue",
                                 .details = e.what(),
                                 .publiques = Json{{"chemin", texte(bundle)}},
                                 .specialisation = CodeErreur::erreurInattendue});
        // current_exception is valid only inside the handler; it keeps the original file error
        // attached to the one thrown.
        erreur.definirCause(std::current_exception());
        throw erreur;
    }
    auto oChemin = lien / iExecutable.lexically_relative(bundle);
    // Checked through the link, so the path handed back names a regular file that was there at
    // that moment.
    if (!fs::is_regular_file(oChemin)) cheminInexistant("L'exécutable de la nouvelle version est introuvable", oChemin);
    return oChemin;
}

fs::path creerArborescenceMajMacOS() {
    assurePlateforme(kSystemeMacOS, "creerArborescenceMajMacOS");
    // Without a binary delivery nothing is copied, and the running executable is returned as it
    // is.
    if (!livraisonBinaire()) return cheminExecutable();
    return creerArborescenceMajPour(cheminExecutable(), kIdVersionCh());
}

}  // namespace olvex
