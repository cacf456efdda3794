/*
 * Runs one of two Windows migrations that change how the agent is launched: creating its scheduled
 * task again, or placing a shortcut in the startup folder. The command-line parser records which
 * subcommand was given, and the execution step turns that into an action name and calls the
 * matching function. Both functions check the platform before they do anything else, and reach the
 * system through the platform object they receive.
 */
#include "systeme/commande_maintenance.hpp"

#include "commun/dossiers.hpp"
#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "liaison/integration_demarrage.hpp"

namespace olvex {

void replanifierTache(BaseEtat& ioBase, std::string_view iTriggers, Canal& ioCanal, PlateformeWindows& ioPlateforme) {
    assurePlateforme(kSystemeWindows, "replanifier_tache", ioPlateforme.systeme());
    const auto script = cheminScriptRelai(kNomScriptRelai);
    // A fresh configuration that loads just the workstation name, the one parameter the task
    // creation needs here.
    Configuration poste;
    poste.chargerListeParam(ioBase, {P::nomPoste});
    // Stays empty unless the multiple triggers were chosen; only that choice supplies an XML
    // template.
    std::optional<std::filesystem::path> patron;
    if (iTriggers == kTriggersMultiples2024) {
        ioCanal.msg("Les déchencheurs multiples (démarrage + périodique) seront utilisés.");
        patron = cheminVersRacine() / kDossierPatronsPartage / "patron_tache_cible_multi_triggers.xml";
    }
    ioCanal.msg("Démarrage de la planification. Une configuration par un admin sera demandée.");
    creerServiceWindows(script, poste.texte(P::nomPoste), patron, ioCanal, ioPlateforme);
    ioCanal.msg("Fin de la mise à jour de la tâche planifiée.");
}

void demarrageParRaccourci(bool iDemarrerEnsuite, const std::filesystem::path& iRaccourciConsole,
                           const std::filesystem::path& iDossierDemarrage, Canal& ioCanal,
                           PlateformeWindows& ioPlateforme) {
    assurePlateforme(kSystemeWindows, "demarrage_par_raccourci", ioPlateforme.systeme());
    ioCanal.msg("Un raccourci va être créé dans le dossier de démarrage l'ordinateur.");
    const auto raccourci = configurerRaccourciPourDemarrage(iRaccourciConsole, iDossierDemarrage, ioPlateforme);
    ioCanal.msg("Un raccourci va être créé : '" + raccourci.generic_string() + "'.");
    // Launches the path returned by the configuration step, so the shortcut has to be set up
    // first.
    if (iDemarrerEnsuite) ioPlateforme.lancerRaccourci(raccourci);
}

void CommandeMaintenance::declarerOptions(Configuration&, CLI::App& ioSousParseur, BaseEtat&) {
    // Exactly one action is required; the parser rejects none or several.
    ioSousParseur.require_subcommand(1, 1);
    const std::string groupe = "Actions de migration disponibles";
    // The parser owns the subcommand. The pointer is kept to ask it after parsing whether this
    // action was chosen, so it must not outlive the parser.
    mReplanifier = ioSousParseur.add_subcommand(
        "replanifier_tache", "Replanifie une tâche pour le lancement de Vorlane Cloud sous windows.");
    mReplanifier->group(groupe);
    // `default_str` only sets the text shown in the help: without the option, `mTriggers` keeps
    // the value it already had.
    mReplanifier->add_option("--triggers", mTriggers, "Types de trigger")
        ->type_name("Types de trigger")
        ->check(CLI::IsMember(kCategoriesTriggers))
        ->default_str(std::string(kTriggersBase));
    mRaccourci = ioSousParseur.add_subcommand("demarrage_par_raccourci",
                                              "Utilise le dossier de démarrage windows pour démarrer l'agent.");
    mRaccourci->group(groupe);
    mRaccourci->add_option("--demarrerEnsuite", mDemarrerEnsuite,
                           "Contrôle le démarrage immédiat de l'agent suite à la migration.")
        ->type_name("OnOff")
        ->check(CLI::IsMember(choixOnOff()))
        ->default_str("on");
}

void CommandeMaintenance::executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase, bool) {
    // The null tests cover a call made before the options were declared. The action is then empty
    // and ends in the error below.
    const std::string action = mReplanifier != nullptr && mReplanifier->parsed() ? "replanifier_tache"
                               : mRaccourci != nullptr && mRaccourci->parsed()   ? "demarrage_par_raccourci"
                                                                                 : "";
    ioConfiguration.insererCleValeur("commande_migration", action);
    auto& plateforme = plateformeWindowsSysteme();
    if (action == "replanifier_tache") {
        replanifierTache(ioBase, mTriggers, Afficher(), plateforme);
    } else if (action == "demarrage_par_raccourci") {
        // Checked here as well because the arguments of the next call, including the startup
        // folder, are evaluated before that function's own check can run.
        assurePlateforme(kSystemeWindows, action, plateforme.systeme());
        // The on/off text becomes a boolean here: only the exact text of `OnOff::on` starts the
        // agent at once.
        demarrageParRaccourci(mDemarrerEnsuite == valeur(OnOff::on), cheminProgTaches(), Dossiers::demarrage(),
                              Afficher(), plateforme);
    } else {
        throw ErreurTraitement({.titre = "Commande invalide", .publiques = Json{{"commande_migration", action}}});
    }
}

}  // namespace olvex
