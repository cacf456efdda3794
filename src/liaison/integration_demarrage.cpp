#include "liaison/integration_demarrage.hpp"

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "commun/codec.hpp"
#include "commun/dossiers.hpp"
#include "commun/dossiers_fichiers.hpp"
#include "commun/dossiers_plateforme.hpp"
#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"
#include "liaison/raccourci_windows.hpp"
#include "liaison/utf16.hpp"

// POSIX leaves this declaration to the program; it is handed to the child so that it inherits the
// current environment.
extern char** environ;

namespace olvex {
namespace {

// Shared by the Windows and macOS paths. Three attempts mean two pauses, after the first and the
// second, so at most 20 seconds are spent sleeping.
constexpr int kEssaisElevation = 3;
constexpr auto kAttenteEssai = std::chrono::seconds(10);

[[noreturn]] void patronInvalide(std::string iRaison, std::string_view iChamp = {}) {
    throw ErreurTraitement({.titre = "Patron de fichier invalide",
                            .details = std::move(iRaison),
                            .publiques = Json{{"champ", std::string(iChamp)}},
                            .specialisation = CodeErreur::argumentInvalide});
}

// Runs a program with its arguments (no shell), feeding it `iEntree`; returns its exit status
// and what it wrote on both outputs.
struct Execution {
    // Stays -1 when the program could not be started, and is -1 as well when a signal ended it;
    // otherwise it holds the exit status.
    int statut = -1;
    std::string sorties;
};

Execution executer(const std::vector<std::string>& iArguments, const std::string& iEntree) {
    int entree[2];
    int sortie[2];
    if (::pipe(entree) != 0 || ::pipe(sortie) != 0)
        throw ErreurTraitement({.titre = "Impossible de lancer un programme système",
                                .privees = Json{{"programme", iArguments.front()}}});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, entree[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, sortie[1], STDOUT_FILENO);
    // Both outputs go to the same pipe, so error messages are kept in the order they were written
    // among the rest.
    posix_spawn_file_actions_adddup2(&actions, sortie[1], STDERR_FILENO);
    // Without this the child would hold the writing end of its own input and never see it finish.
    // For the same reason the parent closes its copy of `sortie[1]` before reading, or the read
    // loop would never reach its end.
    posix_spawn_file_actions_addclose(&actions, entree[1]);
    posix_spawn_file_actions_addclose(&actions, sortie[0]);
    std::vector<char*> argv;
    // `argv` needs modifiable characters. The copy is complete before any pointer is taken and
    // lives until the program has been started.
    std::vector<std::string> copie = iArguments;
    for (auto& a : copie) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Looks the program up in PATH. Failure comes back as the return value and not through
    // `errno`, which is why `erreur` is kept for the message below.
    const int erreur = posix_spawnp(&pid, argv.front(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(entree[0]);
    ::close(sortie[1]);
    Execution oExecution;
    if (erreur == 0) {
        for (std::size_t ecrit = 0; ecrit < iEntree.size();) {
            // A pipe may accept fewer bytes than offered, so each turn resumes at `ecrit`.
            const auto n = ::write(entree[1], iEntree.data() + ecrit, iEntree.size() - ecrit);
            if (n <= 0) break;
            ecrit += static_cast<std::size_t>(n);
        }
    }
    ::close(entree[1]);
    char tampon[4096];
    for (ssize_t n; (n = ::read(sortie[0], tampon, sizeof tampon)) > 0;) oExecution.sorties.append(tampon, static_cast<std::size_t>(n));
    ::close(sortie[0]);
    // No process exists in this case, so there is nothing to wait for; the pipe ends are already
    // closed.
    if (erreur != 0) {
        oExecution.sorties = std::string("lancement impossible : ") + std::strerror(erreur);
        return oExecution;
    }
    int statut = 0;
    // A signal can interrupt the wait before the child has ended; retrying keeps its status from
    // being lost.
    while (::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
    }
    oExecution.statut = WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
    return oExecution;
}

// "fr_FR.UTF-8" from the current locale, "C.UTF-8" when it says nothing more.
std::string encodageCourant() {
    // A null second argument only queries the locale. A program that has not set one is in "C",
    // which gives "C.UTF-8" below.
    const char* locale = std::setlocale(LC_CTYPE, nullptr);
    const std::string texte = locale != nullptr ? locale : "";
    return texte.empty() || texte == "C" || texte == "POSIX" ? "C.UTF-8" : texte;
}

std::string utilisateurCourant() {
    if (const auto* compte = ::getpwuid(::geteuid()); compte != nullptr) return compte->pw_name;
    throw ErreurTraitement({.titre = "Utilisateur courant introuvable"});
}


}  // namespace

std::string remplirPatron(std::string_view iPatron, const ValeursPatron& iValeurs) {
    std::string oTexte;
    oTexte.reserve(iPatron.size());
    for (std::size_t i = 0; i < iPatron.size(); ++i) {
        const char c = iPatron[i];
        // Must be tested before the field case, so that a doubled brace stands for one literal
        // brace. With a = 1, "{{{a}}}" gives "{", then the value, then "}", that is "{1}".
        if ((c == '{' || c == '}') && i + 1 < iPatron.size() && iPatron[i + 1] == c) {
            oTexte += c;
            ++i;
        } else if (c == '{') {
            const auto fin = iPatron.find('}', i);
            if (fin == std::string_view::npos) patronInvalide("Accolade ouvrante sans accolade fermante.");
            const auto champ = iPatron.substr(i + 1, fin - i - 1);
            const auto valeur = iValeurs.find(champ);
            // The text between the braces is looked up whole, with no format syntax. A name
            // without a value is an error, whereas a value the template does not use is ignored.
            if (valeur == iValeurs.end()) patronInvalide("Un champ du patron n'a pas de valeur.", champ);
            // The value is copied without being scanned again, so braces inside it are kept as
            // they are.
            oTexte += valeur->second;
            i = fin;
        } else if (c == '}') {
            patronInvalide("Accolade fermante isolée.");
        } else {
            oTexte += c;
        }
    }
    return oTexte;
}

std::string citationShell(std::string_view iTexte) {
    // Between single quotes a POSIX shell gives no character a special meaning except the quote
    // itself. That one closes the string, adds an escaped quote and reopens it: `l'an` becomes
    // `'l'\''an'`. Empty text gives `''`, still one argument.
    std::string oCite = "'";
    for (char c : iTexte) {
        if (c == '\'')
            oCite += "'\\''";
        else
            oCite += c;
    }
    return oCite + "'";
}

std::filesystem::path patronScriptRelai(std::string_view iSysteme) {
    return std::filesystem::path(kDossierPatronsPartage) / ("patron_script_cible_" + std::string(iSysteme) + ".txt");
}

std::filesystem::path cheminScriptRelai(std::string_view iNom) {
    return Dossiers::scriptsCibles() / (std::string(iNom) + std::string(kScriptExtension));
}

std::string argsRacinesOlvex(std::string_view iProfil) {
    // No profile means no option at all, not an option with an empty value. Otherwise "bureau"
    // gives `--profiler 'bureau'`.
    if (iProfil.empty()) return "";
    return "--profiler " + (estWindows() ? "'" + std::string(iProfil) + "'" : citationShell(iProfil));
}

std::filesystem::path creerScriptRelai(const std::filesystem::path& iPatron, std::string_view iNom,
                                       const ValeursPatron& iValeurs) {
    // A relative path is taken from the program's root; an absolute one replaces the root
    // entirely, as `operator/` does for paths.
    const auto patron = verifierEtLire(cheminVersRacine() / iPatron, "t");
    // Paths are quoted for the system's script language; Windows paths cannot hold quotes.
    const auto citer = [](const std::string& iChemin) { return estWindows() ? "\"" + iChemin + "\"" : citationShell(iChemin); };
    // The certificate field starts empty because `remplirPatron` refuses a field that has no
    // value; it is replaced only when the environment names a bundle.
    ValeursPatron valeurs{{"empl_export_var_ca", ""},
                          {"empl_chemin_olvex", citer(cheminProgTaches().string())},
                          {"empl_chemin_config", citer(Dossiers::configuration().string())}};
    if (const auto bundle = Environnement::lire(Environnement::kBundleAC))
        valeurs["empl_export_var_ca"] = directiveExportVar(Environnement::kBundleAC, *bundle);
    // Applied last, so a caller's value replaces a default of the same name. These values go in as
    // given, so the caller does any quoting they need.
    for (const auto& [cle, valeur] : iValeurs) valeurs[cle] = valeur;
    const auto oChemin = cheminScriptRelai(iNom);
    const auto texte = remplirPatron(patron, valeurs);
    verifierEtEcrire(oChemin, texte, "t");
    TRACE_INFO("Script relai créé : {}\n{}", oChemin.string(), texte);
    // Exactly 0744 whatever the file had before: the owner can run it, the others can only read
    // it.
    std::filesystem::permissions(oChemin,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::replace);
    return oChemin;
}

std::string nomTacheWindows(std::string_view iNomOrdinateur) {
    return std::string(kPrefixeTacheWindows) + std::string(iNomOrdinateur);
}

void messageElevationDePrivilege(Canal& ioCanal) {
    ioCanal.msg("Olvex va maintenant planifier la tâche via le planificateur de tâches Windows.");
    ioCanal.msg("Cette opération requiert des droits administrateur et il est probable que Windows vous demande "
                "confirmation via une fenêtre \"Contrôle de compte d'utilisateur\".");
    ioCanal.msg("L'opération sera bloquée tant que vous n'aurez pas donné cette autorisation.");
    ioCanal.msg("Veuillez noter que la fenêtre d'autorisation a pu apparaître en arrière-plan.");
}

int stopperTache(std::string_view iNomTache, PlateformeWindows& ioPlateforme) {
    assurePlateforme(kSystemeWindows, "Planificateur de tâches", ioPlateforme.systeme());
    return sudo(std::string(kOutilPlanificateurWindows), std::vector<std::string>{"/End", "/TN", std::string(iNomTache)},
                false, ioPlateforme);
}

int lancerTache(std::string_view iNomTache, PlateformeWindows& ioPlateforme) {
    assurePlateforme(kSystemeWindows, "Planificateur de tâches", ioPlateforme.systeme());
    return sudo(std::string(kOutilPlanificateurWindows), std::vector<std::string>{"/Run", "/TN", std::string(iNomTache)},
                false, ioPlateforme);
}

std::string xmlEnUtf16(std::string_view iXml) { return octetsUtf16Le(versUtf16(iXml), true); }

void planifierTache(std::string_view iNomTache, std::string_view iXml, Canal& ioCanal, PlateformeWindows& ioPlateforme) {
    assurePlateforme(kSystemeWindows, "Planificateur de tâches", ioPlateforme.systeme());
    FichierTempAuto fichier;
    verifierEtEcrire(fichier.chemin(), xmlEnUtf16(iXml), "b");
    const std::vector<std::string> parametres{"/Create", "/TN", std::string(iNomTache), "/F", "/XML", fichier.chemin().string()};
    for (int essai = 1;; ++essai) {
        int code = 0;
        try {
            code = sudo(std::string(kOutilPlanificateurWindows), parametres, true, ioPlateforme);
        } catch (const std::system_error& e) {
            TRACE_AVERTISSEMENT("Élévation refusée (essai {}/{}) : {}", essai, kEssaisElevation, e.what());
            if (essai >= kEssaisElevation)
                throw ErreurTraitement({.titre = "Impossible d'obtenir les droits administrateur",
                                        .details = "Nous n'avons pas réussi à obtenir les droits utilisateurs nécessaires à la "
                                                   "planification de la sauvegarde. Vous devez accepter la demande de droits "
                                                   "Windows pour planifier une tâche.",
                                        .publiques = Json{{"exception", e.what()}},
                                        .specialisation = CodeErreur::planEchecElevationAdministrateur});
            ioCanal.msg("Nous n'avons pas pu enregistrer l'application au démarrage. Vous devez accepter la demande "
                        "d'autorisation de Windows. Nouvel essai (" + std::to_string(essai + 1) + "/3) dans 10 secondes.");
            ioPlateforme.attendre(kAttenteEssai);
            continue;
        }
        if (code != 0)
            throw ErreurTraitement({.titre = "Échec de planification de tâche.",
                                    .details = "Une erreur non identifiée a empêché la planification de la tâche.",
                                    .publiques = Json{{"executable", kOutilPlanificateurWindows},
                                                      {"parametres", parametres},
                                                      {"code_retour", code}},
                                    .specialisation = CodeErreur::planEchecCreationSauvegarde});
        return;
    }
}

void creerServiceWindows(const std::filesystem::path& iScript, std::string_view iNomOrdinateur,
                         const std::optional<std::filesystem::path>& iPatron, Canal& ioCanal,
                         PlateformeWindows& ioPlateforme) {
    assurePlateforme(kSystemeWindows, "Service de partage", ioPlateforme.systeme());
    const auto nomTache = nomTacheWindows(iNomOrdinateur);
    const int arret = stopperTache(nomTache, ioPlateforme);
    TRACE_INFO("Arrêt de la tâche {} : code {}.", nomTache, arret);
    const auto patron = verifierEtLire(
        iPatron.value_or(cheminVersRacine() / kDossierPatronsPartage / "patron_tache_cible_multi_triggers.xml"), "t");
    const auto xml = remplirPatron(patron, {{"emplacement_encodage", std::string(kEncodageXMLMicrosoft)},
                                            {"emplacement_dossier_script", echapperBalisage(iScript.parent_path().string())},
                                            {"emplacement_nom_script", echapperBalisage(iScript.filename().string())}});
    messageElevationDePrivilege(ioCanal);
    planifierTache(nomTache, xml, ioCanal, ioPlateforme);
    lancerTache(nomTache, ioPlateforme);
}

std::filesystem::path configurerRaccourciPourDemarrage(const std::filesystem::path& iRaccourciConsole,
                                                       const std::filesystem::path& iDossierDemarrage,
                                                       PlateformeWindows& ioPlateforme) {
    assurePlateforme(kSystemeWindows, "Raccourci de démarrage", ioPlateforme.systeme());
    const auto executable = extraireCheminLnk(iRaccourciConsole);
    const auto oRaccourci = iDossierDemarrage / kNomRaccourciDemarrage;
    creerRaccourci(executable, oRaccourci, kArgumentsRaccourciDemarrage);
    TRACE_INFO("Raccourci de démarrage {} vers {}.", oRaccourci.generic_string(), executable);
    return oRaccourci.generic_string();
}

std::filesystem::path configurerRaccourciPourDemarrage(PlateformeWindows& ioPlateforme) {
    assurePlateforme(kSystemeWindows, "Raccourci de démarrage", ioPlateforme.systeme());
    return configurerRaccourciPourDemarrage(cheminProgTaches(), Dossiers::demarrage(), ioPlateforme);
}

std::string labelServiceMacOS(std::string_view iNomOrdinateur) {
    // The label names both the launchd service and its file, so the same computer name must keep
    // giving the same label for a new installation to replace the previous one.
    return std::string(kPrefixeServiceMacOS) + "-" + sanitiserCh(enMinuscules(iNomOrdinateur));
}

void creerServiceMacOs(std::string_view iIdAgent, std::string_view iNomOrdinateur) {
    assurePlateforme(kSystemeMacOS, "Service de partage");
    const auto binaire = creerArborescenceMajMacOS();
    const auto label = labelServiceMacOS(iNomOrdinateur);
    const auto configuration = Dossiers::configuration().generic_string();
    const auto patron = verifierEtLire(cheminVersRacine() / kDossierPatronsPartage / "patron_launchd_olvex.txt", "t");
    const auto definition = remplirPatron(patron, {{"empl_nom_service", label},
                                                   {"empl_nom_utilisateur", utilisateurCourant()},
                                                   {"empl_var_vorlane_prefix", configuration},
                                                   {"empl_chemin_execution", configuration},
                                                   {"empl_var_vorlane_instance", std::string(iIdAgent)},
                                                   {"empl_chemin_binaire", binaire.generic_string()},
                                                   {"empl_var_encodage", encodageCourant()}});
    // Kept after this function: launchd reads it from its final place once moved there.
    char modele[] = "/tmp/olvex-launchd-XXXXXX";
    const int fd = ::mkstemp(modele);
    if (fd < 0) throw ErreurTraitement({.titre = "Impossible de créer un fichier temporaire"});
    ::close(fd);
    verifierEtEcrire(modele, definition, "t");
    installerServiceLaunchd(label, modele,
                            [](const std::string& iScript) {
                                const auto execution = executer({"osascript"}, iScript);
                                return ExecutionProcessus{.code = execution.statut, .sorties = execution.sorties};
                            },
                            [](std::chrono::seconds iDuree) { std::this_thread::sleep_for(iDuree); });
}

std::string scriptInstallationLaunchd(std::string_view iLabel, const std::filesystem::path& iDefinition) {
    const std::string label(iLabel);
    const std::string cible = "/Library/LaunchDaemons/" + label + ".plist";
    const std::string commande = "launchctl bootout system/" + citationShell(label) + " && sleep 10; mv -f " +
                                 citationShell(iDefinition.string()) + " " + citationShell(cible) + " && chmod 600 " +
                                 citationShell(cible) + " && chown root:wheel " + citationShell(cible) +
                                 " && launchctl bootstrap system " + citationShell(cible);
    std::string oScript = "do shell script \"";
    for (char c : commande) {
        if (c == '"' || c == '\\') oScript += '\\';
        oScript += c;
    }
    return oScript + "\" with administrator privileges";
}

void installerServiceLaunchd(std::string_view iLabel, const std::filesystem::path& iDefinition,
                             const LanceurScriptSysteme& iLanceur,
                             const std::function<void(std::chrono::seconds)>& iAttendre) {
    const auto script = scriptInstallationLaunchd(iLabel, iDefinition);
    for (int essai = 1;; ++essai) {
        const auto execution = iLanceur(script);
        if (execution.code == 0) return;
        TRACE_AVERTISSEMENT("Échec de l'essai {} d'installation du service launchd : {}", essai, execution.sorties);
        if (essai >= kEssaisElevation)
            throw ErreurTraitement({.titre = "Echec de la planification du démarrage Olvex",
                                    .specialisation = CodeErreur::liaisonEchecElevationAdministrateur});
        iAttendre(kAttenteEssai);
    }
}

}  // namespace olvex
