/*
 * Turns the central server's requests into tasks and reports on them. Each launch service builds
 * what its task needs, hands the task to the server's GestionnaireTaches and answers with the id
 * alone, which ServiceWSResultatTache takes to look up the status. Once run, a task opens a
 * CanalStatut under its own id and returns its result through the manager's variant type. A stop
 * reaches a backup through the tar controller it has lent to the task, and a scan through a
 * callback that throws.
 */
#include "cible/taches_distantes.hpp"

#include "cible/scan_acces.hpp"
#include "commun/correlation_id.hpp"
#include "commun/param_olvex.hpp"
#include "commun/traces.hpp"
#include "crypto/registre_signatures.hpp"
#include "reseau/configuration_centrale.hpp"
#include "restauration/carte_precedente.hpp"
#include "restauration/commande_restauration.hpp"
#include "sauvegarde/televersement.hpp"

namespace olvex {
namespace {

// Every catalogue default, as a command line without options gives them: the command bodies
// read more than their technical parameters, and the server need not send what it leaves as is.
Configuration defautsEtRecus(const Json& iParametres) {
    // Only parameters that have a default are written. The others stay absent unless received, so
    // code reading them must test for their presence first, as the backup does with idOperation.
    Json valeurs = Json::object();
    for (auto p : tousLesParametres())
        if (const auto& defaut = parametre(p).defaut) valeurs[std::string(nom(p))] = *defaut;
    return Configuration(std::move(valeurs)).fusionner(correctionType(iParametres));
}

// The answer shared by the launch services: the id to quote when asking for the task's status.
MessageWs identifiant(const std::string& iId) { return MessageWs{Json{{"id_tache", iId}}, {}}; }

}  // namespace

GestionnaireTaches& gestionnaireDe(ServeurStockage& ioServeur) {
    // The cast gives null both when the server has no manager and when its manager is of another
    // type, so one test covers the two cases.
    auto* gestionnaire = dynamic_cast<GestionnaireTaches*>(ioServeur.accGestionnaireTaches());
    if (gestionnaire == nullptr) throw ErreurFatale({.titre = "Le serveur n'a pas de gestionnaire de tâches."});
    return *gestionnaire;
}

Configuration configurationTeleversementDistant(const Json& iParametres) {
    return defautsEtRecus(iParametres);
}

Configuration configurationRestaurationDistante(const Json& iParametres) {
    return defautsEtRecus(iParametres);
}

// The task owns its configuration but only borrows the database and the WebSocket client, which
// must both outlive it.
TacheTeleversement::TacheTeleversement(Configuration iConfig, BaseEtat& ioBase, ClientWebsocket* ioWs)
    : mConfig(std::move(iConfig)), mBase(ioBase), mWs(ioWs) {}

// The backup calls this through confierControleur once its controller exists. A stop asked for
// earlier found no controller to warn, so it is caught up here by throwing into the backup. The
// lock is the one under which the pointer is later withdrawn.
void TacheTeleversement::definirPropagationStop(ControleurTar& ioControleur) {
    std::lock_guard verrou(mMutex);
    if (stopDemande()) throw genExepStop();
    mControleur = &ioControleur;
}

void TacheTeleversement::propagerStop() {
    // There is no controller before the backup lends one or after it takes it back; the call then
    // does nothing. The stop error is handed over as a pointer, so it is not thrown at whoever
    // asked for the stop.
    if (mControleur) mControleur->arretUrgenceDemande(std::make_exception_ptr(genExepStop()));
}

std::variant<Json, ResultatTache> TacheTeleversement::_exec() {
    const auto idOperation = mConfig.contient(P::idOperation) ? mConfig.texte(P::idOperation) : std::string();
    // A backup tied to an operation is traced under that operation, another under its task: an
    // idOperation of "42" gives "sav-opp-42", and an absent or empty one gives "sav-tache-"
    // followed by the task's id.
    const auto contexte = contexteCorrelationId(idOperation.empty() ? "sav-tache-" + accId() : "sav-opp-" + idOperation);
    return contexte.executer([&]() -> ResultatTache {
        CanalStatut canal(gestionnaire(), accId());
        OptionsTeleversement options{.redirectionTraces = false,
                                     .canal = &canal,
                                     .ws = mWs,
                                     .confierControleur = [this](ControleurTar& c) { definirPropagationStop(c); },
                                     .retirerControleur =
                                         [this] {
                                             // The controller belongs to the backup, and the task
                                             // holds a bare pointer to it. Clearing that under the
                                             // lock, before the controller goes away, keeps a late
                                             // stop from reaching a destroyed object.
                                             std::lock_guard verrou(mMutex);
                                             mControleur = nullptr;
                                         }};
        const auto resultat = executerTeleversement(mConfig, mBase, chargerCartePrecedente, options);
        // The report takes the second place of the result, and is null when the backup produced
        // none.
        return {Json(), resultat.rapport.value_or(Json())};
    });
}

TacheRestauration::TacheRestauration(Configuration iConfig, BaseEtat& ioBase) : mConfig(std::move(iConfig)), mBase(ioBase) {}

std::variant<Json, ResultatTache> TacheRestauration::_exec() {
    // The whole restore runs inside this context, named after the task alone; its outcome takes
    // the same place in the result as a backup's report.
    return contexteCorrelationId("rest-tache-" + accId()).executer([&]() -> ResultatTache {
        CanalStatut canal(gestionnaire(), accId());
        return {Json(), CommandeRestauration::restaurer(mConfig, mBase, false, canal)};
    });
}

TacheScan::TacheScan(std::filesystem::path iRacine, std::vector<std::string> iNomsExclus,
                     std::vector<std::string> iExtensionsExclues)
    : mRacine(std::move(iRacine)), mNomsExclus(std::move(iNomsExclus)), mExtensionsExclues(std::move(iExtensionsExclues)) {}

std::variant<Json, ResultatTache> TacheScan::_exec() {
    CanalStatut canal(gestionnaire(), accId());
    // A stopped server does not wait for the end of a large tree.
    const auto arret = [this] {
        // The stop is signalled by throwing rather than by a return value, so the callback returns
        // normally for as long as the scan may go on.
        if (stopDemande()) throw genExepStop();
    };
    return scannerAccesArborescence(mRacine, canal, mNomsExclus, mExtensionsExclues, arret).versReponse();
}

ServiceWSLancerTeleversement::ServiceWSLancerTeleversement(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::wsLancerTeleversement,
                     std::string("schema_req_ws_lancer_televersement.json"),
                     std::string("schema_rep_ws_lancer_televersement.json")) {}

MessageWs ServiceWSLancerTeleversement::executer(MessageWs iParams, const std::string&, const std::string&) {
    // The configuration is built before the task exists, so an error in the received parameters
    // ends the request with nothing launched.
    auto tache = std::make_shared<TacheTeleversement>(configurationTeleversementDistant(iParams.json),
                                                      mServeurStockage.accBaseEtat(),
                                                      &mServeurStockage.accClientWebsocket());
    return identifiant(gestionnaireDe(mServeurStockage).lancerTache(std::move(tache)));
}

ServiceWSLancerRestauration::ServiceWSLancerRestauration(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::wsLancerRestauration,
                     std::string("schema_req_ws_lancer_restauration.json"),
                     std::string("schema_rep_ws_lancer_restauration.json")) {}

MessageWs ServiceWSLancerRestauration::executer(MessageWs iParams, const std::string&, const std::string&) {
    auto tache = std::make_shared<TacheRestauration>(configurationRestaurationDistante(iParams.json),
                                                     mServeurStockage.accBaseEtat());
    return identifiant(gestionnaireDe(mServeurStockage).lancerTache(std::move(tache)));
}

ServiceWsLancerScanAccesArborescence::ServiceWsLancerScanAccesArborescence(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::wsLancerScanAccesArborescence,
                     std::string("schema_req_ws_lancer_scan_acces_arborescence.json"),
                     std::string("schema_rep_ws_lancer_scan_acces_arborescence.json")) {}

// Unlike a backup or a restore, a scan receives only its root. Its exclusions come from the
// agent's configuration, which is assembled here before the launch, so a failure to obtain it is
// thrown to the caller and not recorded in a task's status.
MessageWs ServiceWsLancerScanAccesArborescence::executer(MessageWs iParams, const std::string&, const std::string&) {
    auto& base = mServeurStockage.accBaseEtat();
    Configuration configuration;
    for (const auto* ensemble : {&kParametresSC, &kParametresUtilisateur, &kParametresAgent})
        configuration.chargerListeParam(base, *ensemble);
    // The defaults are read without testing that they exist, so both parameters must keep one in
    // the catalogue. They go in before chargerConfiguration is given the configuration.
    for (auto p : {P::fichiersExclus, P::extensionsExclues}) configuration.insererCleValeur(p, *parametre(p).defaut);
    const auto idAgent = configuration.texte(P::idCible);
    // The agent's id must already have been loaded from the database: it selects the private key,
    // and both are then needed to load the configuration in the storage target's role.
    const auto clePrivee = RegistreSignatures(base).assertClePrive(idAgent, TexteJeton(Role::cibleStockage));
    configuration = chargerConfiguration(configuration, base, Role::cibleStockage, idAgent, clePrivee);
    // The task receives copies of the root and of the two lists, taken from the final
    // configuration, so it does not depend on this call's local variables.
    auto tache = std::make_shared<TacheScan>(iParams.json.at("racine").get<std::string>(),
                                             configuration.liste(P::fichiersExclus),
                                             configuration.liste(P::extensionsExclues));
    return identifiant(gestionnaireDe(mServeurStockage).lancerTache(std::move(tache)));
}

ServiceWSResultatTache::ServiceWSResultatTache(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::wsResultatTache, std::string("schema_req_ws_resultat_tache.json"),
                     std::string("schema_rep_ws_resultat_tache.json")) {}

MessageWs ServiceWSResultatTache::executer(MessageWs iParams, const std::string&, const std::string&) {
    // The id is the one a launch service answered with; a request without it throws before the
    // status is looked up.
    return MessageWs{traiterStatutTache(gestionnaireDe(mServeurStockage), iParams.json.at("id_tache").get<std::string>()),
                     {}};
}

}  // namespace olvex
