/*
 * Installs a script as a systemd user service: it fills the unit template, writes the unit into
 * the user's configuration folder, then has systemctl reload and enable it. Commands go through
 * the launcher the caller supplies, where 0 means success; lancerProgramme has that form. When no
 * user manager seems to be running, the unit is still written and the user is told which command
 * to run later.
 */
#include "liaison/service_systemd.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "commun/dossiers_fichiers.hpp"
#include "commun/dossiers_plateforme.hpp"
#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "liaison/integration_demarrage.hpp"

extern char** environ;

namespace olvex {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPatronUnite = "patron_service_systemd.txt";

// A variable set to nothing counts as unset; otherwise an empty XDG_CONFIG_HOME would give the
// relative folder "systemd/user".
std::optional<std::string> variable(const char* iNom) {
    auto valeur = Environnement::lire(iNom);
    if (valeur && valeur->empty()) return std::nullopt;
    return valeur;
}

}  // namespace

// The list must hold at least the program's name. No shell is involved, so arguments need no
// quoting. Gives the exit status, or -1 when the program cannot be started or is ended by a
// signal.
int lancerProgramme(const std::vector<std::string>& iArguments) {
    std::vector<char*> argv;
    // argv only borrows the strings, so iArguments must stay unchanged until the spawn.
    for (const auto& argument : iArguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv.front(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int statut = 0;
    // A signal can interrupt the wait while the child still runs, so it is resumed.
    while (::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
}

fs::path dossierUnitesSystemd() {
    if (const auto configuration = variable("XDG_CONFIG_HOME")) return fs::path(*configuration) / "systemd" / "user";
    const auto maison = variable("HOME");
    if (!maison)
        throw ErreurTraitement({.titre = "Dossier personnel introuvable",
                                .details = "Ni XDG_CONFIG_HOME ni HOME ne sont définis.",
                                .specialisation = CodeErreur::fichierInexistant});
    return fs::path(*maison) / ".config" / "systemd" / "user";
}

// Quotes keep a path with spaces in one word, and "%" is doubled because systemd expands it:
// /opt/my app/50% becomes "/opt/my app/50%%".
std::string motSystemd(std::string_view iChemin) {
    std::string oMot = "\"";
    for (char c : iChemin) {
        if (c == '\\' || c == '"') oMot += '\\';
        if (c == '%') oMot += '%';
        oMot += c;
    }
    return oMot + "\"";
}

fs::path creerServiceSystemd(const fs::path& iScript, std::string_view iInstance, Canal& ioCanal,
                             const LanceurProgramme& iLanceur) {
    assurePlateforme(kSystemeLinux, "Service systemd");
    const auto patron = verifierEtLire(cheminVersRacine() / kDossierPatronsPartage / kPatronUnite, "t");
    // The instance is shown in the description only; systemd specifiers must not expand in it.
    std::string instance;
    for (char c : iInstance) {
        if (c == '%') instance += '%';
        // A line break would start a new line in the unit file, so it is dropped: "50%", a break
        // and "x" become "50%%x".
        if (c != '\n') instance += c;
    }
    const auto texte = remplirPatron(patron, {{"empl_script", motSystemd(iScript.string())}, {"empl_instance", instance}});
    const auto dossier = dossierUnitesSystemd();
    fs::create_directories(dossier);
    const auto oUnite = dossier / kNomUniteSystemd;
    verifierEtEcrire(oUnite, texte, "t");
    TRACE_INFO("Service systemd créé : {}\n{}", oUnite.string(), texte);

    const auto execution = variable("XDG_RUNTIME_DIR");
    // This socket exists while the user's systemd manager runs; without it the systemctl calls
    // below would fail.
    if (!execution || !fs::exists(fs::path(*execution) / "systemd" / "private")) {
        ioCanal.msg("Aucun gestionnaire systemd utilisateur n'est actif : activez le lancement au démarrage avec "
                    "« systemctl --user enable --now " + std::string(kNomUniteSystemd) + " » depuis votre session.");
        return oUnite;
    }
    // The reload comes first so that the manager knows the unit before enabling it. The first
    // failure raises, leaving the unit file in place.
    for (const std::vector<std::string>& commande :
         {std::vector<std::string>{"systemctl", "--user", "daemon-reload"},
          std::vector<std::string>{"systemctl", "--user", "enable", "--now", std::string(kNomUniteSystemd)}}) {
        if (const int statut = iLanceur(commande); statut != 0)
            throw ErreurTraitement({.titre = "L'activation du service systemd a échoué",
                                    .publiques = Json{{"commande", commande}, {"statut", statut}},
                                    .specialisation = CodeErreur::operationInvalide});
    }
    ioCanal.msg("La cible de stockage sera lancée à chaque ouverture de session (service systemd " +
                std::string(kNomUniteSystemd) + ").");
    return oUnite;
}

}  // namespace olvex
