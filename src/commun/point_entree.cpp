/*
 * Runs one command line from process set-up to exit status. Allocator, standard streams, folders
 * and SIGTERM handling come first, before the traces, the database and the parser are created. The
 * arguments are then parsed by sub-commands that the registry's commands declare themselves, and
 * the result is merged into one configuration. The chosen command runs with that configuration
 * inside a correlation context. Two successive error boundaries turn exceptions into traces and a
 * status. The termination handler is shared, under a mutex, between the watcher thread and whoever
 * sets it.
 */
#include "commun/point_entree.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "commun/affichage.hpp"
#include "commun/allocateur.hpp"
#include "commun/correlation_id.hpp"
#include "commun/dossiers.hpp"
#include "commun/environnement.hpp"
#include "commun/ligne_commande_fr.hpp"
#include "commun/probleme.hpp"
#include "commun/profileur.hpp"
#include "commun/reglages.hpp"
#include "commun/surveillance.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"
#include "commun/traces_threads.hpp"

namespace olvex {
namespace {

std::mutex gMutexTerminaison;
std::function<void(int)> gGestionTerminaison;

// A windowed launch has no standard streams: they become sinks to the null device.
void reconfigurerStdout() {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        // `F_GETFD` fails on a closed descriptor, so open streams are left alone.
        if (fcntl(fd, F_GETFD) != -1) continue;
        int nul = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // `open` takes the lowest free descriptor, which may already be `fd`: then there is
        // nothing to copy, and closing it would undo the work. If descriptor 0 is also closed,
        // `open` returns 0, which is copied to 1 and released.
        if (nul >= 0 && nul != fd) {
            ::dup2(nul, fd);
            ::close(nul);
        }
    }
    // Only the character type category changes, so number parsing keeps its own locale. The second
    // name is tried where the first is not available; `pointEntree` checks the resulting encoding
    // later.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr && std::setlocale(LC_CTYPE, "en_US.UTF-8") == nullptr) {
        ErreurFatale erreur({.titre = "La configuration de l'encodage de la sortie n'est pas bon.",
                             .details = "Une erreur empêche Olvex de s'exécuter. Veuillez contacter " +
                                        std::string(reglages::kEmailSupport) + " à ce sujet."});
        std::cerr << erreur.versTexte() << std::endl;
        std::_Exit(kStatutEncodage);
    }
}

// SIGTERM is blocked in every thread and received by one watcher thread, so that what it does
// runs outside a signal handler.
void installerGestionTerminaison() {
    sigset_t signaux;
    sigemptyset(&signaux);
    sigaddset(&signaux, SIGTERM);
    // Threads inherit the mask of the thread that creates them, so this has to precede the
    // creation of any thread that should not receive SIGTERM directly.
    pthread_sigmask(SIG_BLOCK, &signaux, nullptr);
    lancerThread("Terminaison", [signaux] {
        int signal = 0;
        if (sigwait(&signaux, &signal) != 0) return;
        std::function<void(int)> gestion;
        {
            // The function is copied under the lock and called after its release, so a handler may
            // itself call `definirGestionTerminaison` without deadlock.
            std::lock_guard verrou(gMutexTerminaison);
            gestion = gGestionTerminaison;
        }
        // A handler takes over the whole shutdown: the watcher ends after calling it once and does
        // not exit the process itself. Without one, `std::exit` runs the `atexit` actions.
        if (gestion) {
            gestion(signal);
            return;
        }
        TRACE_INFO("Signal de terminaison reçu : {}", signal);
        std::exit(kStatutSucces);
    }, true).detach();
}

// Registered with `atexit` after the traces are started; it runs on a return from main and on
// `std::exit`, but not on `std::_Exit`.
void actionsDeSortie() {
    TRACE_INFO("Terminaison gracieuse");
    loggerEtatThreads();
    Controle::fermer();
}

std::string uuid4() {
    std::random_device alea;
    std::uniform_int_distribution<int> octet(0, 255);
    unsigned char o[16];
    for (auto& x : o) x = static_cast<unsigned char>(octet(alea));
    // Sets the version to 4 and, two bytes further, the variant bits to 10, leaving 122 random
    // bits: 0xAB becomes 0x4B here, and 0xFF in `o[8]` becomes 0xBF.
    o[6] = (o[6] & 0x0F) | 0x40;
    o[8] = (o[8] & 0x3F) | 0x80;
    char texte[37];
    std::snprintf(texte, sizeof texte, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", o[0],
                  o[1], o[2], o[3], o[4], o[5], o[6], o[7], o[8], o[9], o[10], o[11], o[12], o[13], o[14], o[15]);
    return texte;
}

// Ties each command of the registry to the sub-parser it declared. It holds raw pointers: the
// commands belong to the registry and the sub-parsers to `mApp`, so the registry must outlive this
// object.
class LigneDeCommande {
public:
    LigneDeCommande(Configuration& ioConfiguration, const RegistreCommandes& iRegistre, BaseEtat& ioBase)
        : mApp("Gestion des sauvegardes Vorlane-Cloud.") {
        mApp.name("olvex");
        mApp.set_version_flag("--version", "Olvex " + kIdVersionCh(), "Affiche la version du programme et quitte.");
        configurerParseurFrancais(mApp);
        ioConfiguration.ajouterParametre(mApp, "--ignore-gooey", true, "Sans effet.");
        for (auto p : {P::profiler, P::errJson, P::silencieux, P::notif}) ioConfiguration.ajouterParamEnum(mApp, p);
        mApp.require_subcommand(0, 1);
        for (const auto& commande : iRegistre) {
            CLI::App* sous = commande->decorerSubParser(ioConfiguration, mApp, ioBase);
            mSousParseurs.emplace_back(commande.get(), sous);
        }
    }

    // Parses the arguments; the chosen command, or none.
    std::optional<std::string> analyser(std::vector<std::string> iArguments) {
        // CLI11 consumes this vector from its end, so {"cible", "--notif"} must be passed as
        // {"--notif", "cible"}. The parameter is a copy, which keeps the caller's list in order
        // for a second parse.
        std::reverse(iArguments.begin(), iArguments.end());
        mApp.parse(iArguments);
        for (const auto& [commande, sous] : mSousParseurs)
            if (sous->parsed()) return std::string(commande->COMMANDE());
        return std::nullopt;
    }

    Json resultat(const Configuration& iConfiguration, const std::optional<std::string>& iCommande) const {
        std::vector<const CLI::App*> parseurs{&mApp};
        for (const auto& [commande, sous] : mSousParseurs)
            if (iCommande && commande->COMMANDE() == *iCommande) parseurs.push_back(sous);
        Json oResultat = iConfiguration.resultatAnalyse(parseurs);
        oResultat["commande"] = iCommande ? Json(*iCommande) : Json(nullptr);
        return oResultat;
    }

    CLI::App& app() { return mApp; }

private:
    CLI::App mApp;
    std::vector<std::pair<const Commande*, CLI::App*>> mSousParseurs;
};

struct ResultatInitialisation {
    Configuration configuration;
    std::string commande;
};

}  // namespace

// Takes effect for a signal received after the call; an empty function brings back the default
// exit.
void definirGestionTerminaison(std::function<void(int)> iGestion) {
    std::lock_guard verrou(gMutexTerminaison);
    gGestionTerminaison = std::move(iGestion);
}

CLI::App* Commande::decorerSubParser(Configuration& ioConfiguration, CLI::App& ioSousParseurs, BaseEtat& ioBase) {
    CLI::App* sous = ioSousParseurs.add_subcommand(std::string(COMMANDE()), std::string(description()));
    sous->group("Commandes disponibles");
    sous->name(std::string(COMMANDE()));
    declarerOptions(ioConfiguration, *sous, ioBase);
    return sous;
}

int pointEntree(int argc, char** argv, RegistreCommandes iRegistre, ActionDefautAgentLie iActionDefautLie) {
    reglerAllocateur();
    reconfigurerStdout();
    if (Environnement::phaseActive() != Phase::dev || Environnement::forcerSentry())
        surveillance::init(reglages::kPointSurveillance);
    Dossiers::initialiser(std::string(kNomApplication), std::string(kNomEntreprise));
    installerGestionTerminaison();

    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::unique_ptr<BaseEtat> base;
    Configuration configuration;
    std::string commande;

    // First boundary: set-up and command line.
    try {
        Controle::initialiseTraces(std::string(kNomApplication), Dossiers::traces(), false);
        std::atexit(actionsDeSortie);
        base = std::make_unique<BaseEtat>(Dossiers::configuration() / std::string(kNomBaseDefaut));

        Configuration declarations;
        LigneDeCommande ligne(declarations, iRegistre, *base);
        std::optional<std::string> choisie;
        try {
            choisie = ligne.analyser(arguments);
            // With no command, a linked agent runs the default action and returns at once, outside
            // the second boundary. Otherwise `srv_liaison` is appended and a fresh parser reads
            // the list again: `--notif` becomes `--notif srv_liaison`.
            if (!choisie) {
                if (base->fanionActif(Fanion::agentLie)) {
                    if (!iActionDefautLie)
                        throw ErreurTraitement({.titre = "Aucune commande donnée.",
                                                .details = "Précisez une commande : olvex --help les liste."});
                    iActionDefautLie(*base);
                    return kStatutSucces;
                }
                arguments.push_back("srv_liaison");
                LigneDeCommande ligneDefaut(declarations, iRegistre, *base);
                choisie = ligneDefaut.analyser(arguments);
                configuration = Configuration().fusionner(ligneDefaut.resultat(declarations, choisie));
            } else {
                configuration = Configuration().fusionner(ligne.resultat(declarations, choisie));
            }
        } catch (const CLI::CallForHelp& e) {
            return ligne.app().exit(e);
        } catch (const CLI::CallForAllHelp& e) {
            return ligne.app().exit(e);
        } catch (const CLI::CallForVersion& e) {
            return ligne.app().exit(e);
        } catch (const CLI::ParseError& e) {
            // `exit` prints the message; its own code is dropped for `kStatutUsage`. This handler
            // must follow the three above, whose types derive from `CLI::ParseError`.
            ligne.app().exit(e);
            return kStatutUsage;
        }
        commande = choisie.value_or("");

        const char* encodage = nl_langinfo(CODESET);
        if (!egalSansCasse(encodage ? encodage : "", "utf-8"))
            throw std::runtime_error("L'encodage utf-8 n'est pas respecté.");
    } catch (const Probleme& e) {
        std::cerr << e.versJson() << std::endl;
        TRACE_FATAL("{}", e.versJson());
        return kStatutEchec;
    } catch (const std::exception& e) {
        TRACE_FATAL("{}", e.what());
        return kStatutEchec;
    }

    // Second boundary: the command itself. Its failure is traced inside the run's correlation
    // context, so that the fatal record belongs to the run it ends.
    const std::string profil = configuration.texte(P::profiler);
    int statut = kStatutSucces;
    // Runs a body and turns a standard exception into traces and a failed status, so the code
    // after it still runs, including the profile output.
    const auto borne = [&](auto&& iCorps) {
        try {
            iCorps();
        } catch (const Probleme& e) {
            std::cerr << e.versJson() << std::endl;
            TRACE_FATAL("{}", e.versJson(true));
            statut = kStatutEchec;
        } catch (const std::exception& e) {
            Afficher().erreur("Une erreur inattendue est arrivée. Arrêt de la commande.");
            TRACE_FATAL("{} : {}", typeid(e).name(), e.what());
            statut = kStatutEchec;
        }
    };
    Commande* choisie = nullptr;
    std::string idCorrelation;
    borne([&] {
        Afficher().silencieux(configuration.vrai(P::silencieux));
        auto it = std::find_if(iRegistre.begin(), iRegistre.end(),
                               [&](const auto& c) { return c->COMMANDE() == commande; });
        if (it == iRegistre.end())
            throw ErreurTraitement({.titre = "Commande " + commande + " non supportée."});
        choisie = it->get();
        if (!profil.empty()) Profileur::demarrer();

        Configuration agent(Json{{"idCible", ""}});
        agent.chargerListeParam(*base, {P::idCible}, false);
        const std::string idCible = agent.texte(P::idCible);
        // Assigned last, so a failure anywhere in this block leaves it empty and the command is
        // skipped. An agent identifier `a1` gives `o-agent-a1`; without one, a fresh identifier
        // marks the single run.
        idCorrelation = idCible.empty() ? "o-cli-" + uuid4() : "o-agent-" + idCible;
    });
    if (choisie && !idCorrelation.empty())
        contexteCorrelationId(idCorrelation).executer([&] {
            borne([&] {
                TRACE_INFO("Exécution de la commande {}.", commande);
                choisie->executionAvecConfiguration(configuration, *base, true);
            });
        });

    // Reached after a failed command too. With profile `p1`, `srv_liaison` writes
    // `srv_liaison_p1.profile`; `cible` also puts its `idCible` in the name.
    if (!profil.empty()) {
        Profileur::arreter();
        const std::string nomFichier = commande == "cible"
            ? "CibleStockage_" + configuration.get("idCible", "").get<std::string>() + "_" + profil + ".profile"
            : commande + "_" + profil + ".profile";
        Profileur::ecrireCallgrind(Dossiers::traces() / nomFichier);
    }
    return statut;
}

}  // namespace olvex
