#include "liaison/navigateur.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "commun/dossiers_plateforme.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"

extern char** environ;

namespace olvex {
namespace {

// Starts the opener and reaps it on a thread of its own: some openers live as long as the
// browser they started.
void lancerDetache(const std::vector<std::string>& iCommande) {
    std::vector<char*> argv;
    for (const auto& a : iCommande) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int erreur = posix_spawnp(&pid, argv.front(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (erreur != 0)
        throw ErreurTraitement({.titre = "Impossible d'ouvrir le navigateur.",
                                .privees = Json{{"programme", iCommande.front()}, {"erreur", std::strerror(erreur)}}});
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

std::mutex gMutexOuvreur;
OuvreurNavigateur gOuvreur = lancerDetache;

}  // namespace

std::vector<std::string> commandeOuvertureNavigateur(std::string_view iSysteme, const std::string& iAdresse,
                                                     const std::optional<std::string>& iRemplacant) {
    if (iRemplacant && !iRemplacant->empty()) return {*iRemplacant, iAdresse};
    if (iSysteme == kSystemeLinux) return {"xdg-open", iAdresse};
    if (iSysteme == kSystemeMacOS) return {"open", iAdresse};
    // The shell's own URL handler: no command interpreter reads the address.
    if (iSysteme == kSystemeWindows) return {"rundll32.exe", "url.dll,FileProtocolHandler", iAdresse};
    leverPlateformeNonSupportee(iSysteme);
}

std::string adresseTracable(std::string_view iAdresse) { return std::string(iAdresse.substr(0, iAdresse.find('#'))); }

bool lancerOuverture(const std::vector<std::string>& iCommande) {
    try {
        OuvreurNavigateur ouvreur;
        {
            std::lock_guard verrou(gMutexOuvreur);
            ouvreur = gOuvreur;
        }
        ouvreur(iCommande);
        return true;
    } catch (const Probleme& e) {
        TRACE_AVERTISSEMENT("L'ouverture avec {} a échoué : {}", iCommande.front(), e.versLog());
    } catch (const std::exception& e) {
        TRACE_AVERTISSEMENT("L'ouverture avec {} a échoué : {}", iCommande.front(), e.what());
    }
    return false;
}

bool ouvrirNavigateur(const std::string& iAdresse) {
    try {
        const char* remplacant = std::getenv(kVariableNavigateur.data());
        const auto commande = commandeOuvertureNavigateur(
            kSystemeCourant, iAdresse, remplacant ? std::optional<std::string>(remplacant) : std::nullopt);
        TRACE_INFO("Ouverture dans le navigateur de {} avec {}.", adresseTracable(iAdresse), commande.front());
        return lancerOuverture(commande);
    } catch (const Probleme& e) {
        TRACE_AVERTISSEMENT("Le navigateur n'a pas pu être ouvert : {}", e.versLog());
    } catch (const std::exception& e) {
        TRACE_AVERTISSEMENT("Le navigateur n'a pas pu être ouvert : {}", e.what());
    }
    return false;
}

void definirOuvreurNavigateur(OuvreurNavigateur iOuvreur) {
    std::lock_guard verrou(gMutexOuvreur);
    gOuvreur = std::move(iOuvreur);
}

}  // namespace olvex
