#pragma once
// The central server process: its HTTPS listener with the services for the agents, until it
// is asked to stop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "audit_sc.hpp"
#include "cibles_connectees_sc.hpp"
#include "nettoyage_sc.hpp"
#include "espace_cibles_sc.hpp"
#include "frontaux_sc.hpp"
#include "reparation_sc.hpp"
#include "reseau/serveur_generique.hpp"

namespace olvex::sc {

// Written in the data folder once the listener is up, removed when it stops:
// {"url", "adresse", "port", "pid"}; a named front end writes "serveur-<name>.json".
inline constexpr std::string_view kFichierEcoute = "serveur.json";
std::string fichierEcoute(const std::optional<std::string>& iFrontal);
// The name of the front end of a server started without one.
inline constexpr std::string_view kFrontalParDefaut = "principal";
// Raises ErreurEntree unless the name is 1 to 64 letters, digits, "-" or "_".
void assertNomFrontal(const std::string& iNom);

struct OptionsServeur {
    std::filesystem::path dossier;
    // Several server processes share one store, each under its own front-end name.
    std::optional<std::string> frontal;
    ReglagesFrontal frontaux;
    std::string adresse = "127.0.0.1";
    // Absent: the port given at initialisation; 0: any free port.
    std::optional<std::uint16_t> port;
    ReglagesNettoyage nettoyage;
    // Seconds between two rounds asking connected targets the room they accept.
    double periodeSuiviEspace = static_cast<double>(kPeriodeSuiviEspace.count());
    ReglagesAudit audit;
    ReglagesReparation reparation;
};

// The targets connected to the running server, for its services (`ioServeur` is the server a
// service was built with).
CiblesConnectees& ciblesDuServeur(ServeurGenerique& ioServeur);
// Its audit and repair rounds, for the administration methods that run one at once.
AuditBlocs& auditDuServeur(ServeurGenerique& ioServeur);
ReparationBlocs& reparationDuServeur(ServeurGenerique& ioServeur);

// Serves until SIGTERM or an interrupt; traces go to the data folder's "traces" folder. SIGUSR2
// runs a clean-up round at once (demande_nettoyage_sc).
void executerServeur(const OptionsServeur& iOptions);

}  // namespace olvex::sc
