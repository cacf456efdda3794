/*
 * Keeps the Windows storage target running and applies waiting updates between two runs of it.
 * Each turn first runs at most one installer, then reads the console shortcut and launches the
 * program it points to. Both steps catch their own exceptions, so a failed update does not prevent
 * the launch and a failed launch does not end the loop. The loop has no exit; the supervisor stops
 * with its process.
 */
#include "systeme/lanceur.hpp"

#include <algorithm>
#include <vector>

#include "commun/dossiers.hpp"
#include "commun/traces.hpp"
#include "liaison/integration_demarrage.hpp"
#include "liaison/raccourci_windows.hpp"
#include "liaison/utf16.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

// The trace written after a failed launch states this delay in words, so the two must change
// together.
constexpr auto kAttenteEchecLancement = std::chrono::seconds(10);

// A directory iterator gives no set order, so the paths are sorted to make the choice of the first
// one repeatable. A missing folder throws, which `appliquerMiseAJour` catches.
std::vector<fs::path> installateursEnAttente(const fs::path& iDossier) {
    std::vector<fs::path> oInstallateurs;
    for (const auto& entree : fs::directory_iterator(iDossier))
        if (entree.path().extension() == kDictExtensionPackageMaj[kSystemeWindows] && entree.is_regular_file())
            oInstallateurs.push_back(entree.path());
    std::sort(oInstallateurs.begin(), oInstallateurs.end());
    return oInstallateurs;
}

}  // namespace

Superviseur::Superviseur(EmplacementsLanceur iEmplacements, PlateformeWindows& ioPlateforme)
    : mEmplacements(std::move(iEmplacements)), mPlateforme(ioPlateforme) {}

void Superviseur::iteration() {
    appliquerMiseAJour();
    lancerCible();
}

void Superviseur::executer() {
    for (;;) iteration();
}

void Superviseur::appliquerMiseAJour() {
    TRACE_INFO("Vérification des mises à jour à appliquer.");
    try {
        const auto installateurs = installateursEnAttente(mEmplacements.installateurs);
        if (installateurs.empty()) {
            TRACE_INFO("Aucune mise à jour en attente.");
            return;
        }
        // One per turn: the others wait for the next ones.
        const auto& installateur = installateurs.front();
        std::vector<std::string> commande{installateur.string()};
        for (auto option : kOptionsInstallationSilencieuse) commande.emplace_back(option);
        TRACE_INFO("Application de la mise à jour {}.", installateur.string());
        const auto execution = mPlateforme.lancerSansConsole(commande);
        TRACE_INFO("Fin de l'installeur {} : code {}. Sorties :\n{}", installateur.string(), execution.code,
                   utf8Lisible(execution.sorties));
        // Reached whatever the installer's exit code, which is only traced, so the next turn does
        // not run the same file again. If the launch itself throws, this line is skipped and the
        // file is tried again next turn.
        fs::remove(installateur);
        // The start-up shortcut is written again only where one already exists, so an update does
        // not turn on start at log-on for a user who does not have it.
        const auto raccourci = mEmplacements.dossierDemarrage / kNomRaccourciDemarrage;
        if (fs::exists(raccourci))
            configurerRaccourciPourDemarrage(mEmplacements.raccourciConsole, mEmplacements.dossierDemarrage, mPlateforme);
    } catch (const std::exception& e) {
        TRACE_AVERTISSEMENT("Échec de l'application de la mise à jour : {}", e.what());
    }
}

void Superviseur::lancerCible() {
    try {
        // Read again on each turn rather than kept, so a shortcut changed by an installer takes
        // effect at the next launch.
        const auto executable = extraireCheminLnk(mEmplacements.raccourciConsole);
        TRACE_INFO("Lancement de la cible de stockage : {}.", executable);
        const auto execution = mPlateforme.lancerSansConsole({executable, "--silencieux", "on", "cible"});
        TRACE_INFO("Fin de la cible de stockage : code {}. Sorties :\n{}", execution.code, utf8Lisible(execution.sorties));
    } catch (const std::exception& e) {
        TRACE_AVERTISSEMENT("Échec du lancement de la cible de stockage : {}. Nouvel essai dans 10 secondes.", e.what());
        // Without this pause a lasting failure, such as an unreadable shortcut, would make the
        // endless loop spin and fill the log.
        mPlateforme.attendre(kAttenteEchecLancement);
    }
}

void CommandeLanceur::executionAvecConfiguration(Configuration&, BaseEtat&, bool iRedirectionTraces) {
    // Hidden, without a console: errors go to its log only.
    if (iRedirectionTraces) Controle::changerFichierSortie("Lanceur", Dossiers::traces(), false);
    auto& plateforme = plateformeWindowsSysteme();
    // Has to come before the supervisor is started, because `executer` never returns.
    assurePlateforme(kSystemeWindows, "Lanceur", plateforme.systeme());
    Superviseur({.installateurs = Dossiers::installateurMaj(),
                 .raccourciConsole = cheminProgTaches(),
                 .dossierDemarrage = Dossiers::demarrage()},
                plateforme)
        .executer();
}

}  // namespace olvex
