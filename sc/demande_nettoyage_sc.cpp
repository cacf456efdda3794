/*
 * Carries a clean-up request and its report between the command and the running server through
 * files in a shared folder, with a signal as the wake-up. demanderNettoyage drops a request,
 * signals the server and polls for the report; on the server side, demandesNettoyage lists the
 * requests and repondreDemandesNettoyage answers them. A request and its report share a random
 * stem, which keeps simultaneous commands apart.
 */
#include "demande_nettoyage_sc.hpp"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "commun/dossiers_fichiers.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "reseau/serveur_requete.hpp"
#include "serveur_sc.hpp"

namespace olvex::sc {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDossierDemandes = "demandes_nettoyage";
constexpr std::string_view kExtensionDemande = ".demande";
constexpr std::string_view kExtensionRapport = ".rapport";

// Only the extension changes: "ab12.demande" is answered by "ab12.rapport".
fs::path rapportDe(const fs::path& iDemande) {
    auto oRapport = iDemande;
    oRapport.replace_extension(kExtensionRapport);
    return oRapport;
}

}  // namespace

std::vector<fs::path> demandesNettoyage(const fs::path& iDossier) {
    std::vector<fs::path> oDemandes;
    std::error_code erreur;
    // A folder that does not exist yet sets the error code and gives an empty list instead of
    // raising.
    for (fs::directory_iterator it(iDossier / kDossierDemandes, erreur), fin; !erreur && it != fin; it.increment(erreur))
        if (it->path().extension() == kExtensionDemande) oDemandes.push_back(it->path());
    return oDemandes;
}

void repondreDemandesNettoyage(const std::vector<fs::path>& iDemandes, const Json& iRapport) {
    for (const auto& demande : iDemandes) {
        const auto rapport = rapportDe(demande);
        // The waiting command polls for the final name, so it must appear only once the content is
        // complete. The added ".tmp" also keeps this file out of demandesNettoyage.
        const auto temporaire = fs::path(rapport).concat(".tmp");
        {
            std::ofstream fichier(temporaire, std::ios::trunc);
            fichier << Codec::encoder(iRapport);
            // On a failed write the request stays in place, so a later listing finds it again.
            if (!fichier.flush()) {
                TRACE_ERREUR("Impossible d'écrire le rapport de nettoyage {}.", temporaire.string());
                continue;
            }
        }
        std::error_code erreur;
        fs::rename(temporaire, rapport, erreur);
        fs::remove(demande, erreur);
    }
}

Json demanderNettoyage(const fs::path& iDossier, double iDelai) {
    std::error_code erreur;
    const auto ecoute = iDossier / kFichierEcoute;
    if (!fs::is_regular_file(ecoute, erreur))
        throw ErreurConfiguration({.titre = "Le serveur central n'est pas lancé",
                                   .details = "Le nettoyage est exécuté par le serveur en cours d'exécution "
                                              "(« olvex-sc serveur »).",
                                   .publiques = Json{{"dossier", iDossier.string()}},
                                   .specialisation = CodeErreur::dossierNonInitialise});
    const auto pid = static_cast<pid_t>(Codec::decoder(verifierEtLire(ecoute, "t")).at("pid").get<std::int64_t>());
    fs::create_directories(iDossier / kDossierDemandes);
    const auto demande = iDossier / kDossierDemandes / (uuidAleatoire() + std::string(kExtensionDemande));
    // The request must exist before the signal goes out, or the woken server could list the folder
    // without it.
    std::ofstream(demande).close();
    const auto rapport = rapportDe(demande);
    if (::kill(pid, SIGUSR2) != 0) {
        // Withdrawn so that a server started later does not find a request nobody waits on.
        fs::remove(demande, erreur);
        throw ErreurConfiguration({.titre = "Le serveur central n'est pas lancé",
                                   .details = "Le processus annoncé par le fichier d'écoute n'existe plus.",
                                   .publiques = Json{{"pid", pid}},
                                   .specialisation = CodeErreur::dossierNonInitialise});
    }
    // A steady clock keeps the wait right if the system time is changed meanwhile.
    const auto fin = std::chrono::steady_clock::now() + std::chrono::duration<double>(iDelai);
    while (!fs::exists(rapport, erreur)) {
        if (std::chrono::steady_clock::now() > fin) {
            // A round that has not listed this request yet will then not answer it.
            fs::remove(demande, erreur);
            throw ErreurTraitement({.titre = "Le serveur central n'a pas rendu le rapport de nettoyage à temps",
                                    .publiques = Json{{"delai", iDelai}}});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto oRapport = Codec::decoder(verifierEtLire(rapport, "t"));
    fs::remove(rapport, erreur);
    return oRapport;
}

}  // namespace olvex::sc
