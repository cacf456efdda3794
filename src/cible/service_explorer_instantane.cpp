/*
 * Answers a WebSocket request for the file tree of one backup version. It rebuilds a configuration
 * from the state database, signs a short-lived token with the agent's own key, fetches the
 * version's composition from the central server, then loads the map with the local keyring and
 * returns it as JSON.
 */
#include "cible/service_explorer_instantane.hpp"

#include "commun/param_olvex.hpp"
#include "commun/traces.hpp"
#include "crypto/jeton.hpp"
#include "crypto/registre_signatures.hpp"
#include "crypto/trousseau.hpp"
#include "reseau/configuration_centrale.hpp"
#include "restauration/orchestrateur.hpp"
#include "sauvegarde/arbre_carte.hpp"

namespace olvex {

ServiceWSExplorerInstantane::ServiceWSExplorerInstantane(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::wsExplorerInstantane,
                     std::string("schema_req_ws_explorer_instantane.json"),
                     std::string("schema_rep_ws_explorer_instantane.json")) {}

MessageWs ServiceWSExplorerInstantane::executer(MessageWs iParams, const std::string&, const std::string&) {
    auto& base = mServeurStockage.accBaseEtat();
    Configuration configuration;
    for (const auto* ensemble : {&kParametresSC, &kParametresUtilisateur, &kParametresAgent})
        configuration.chargerListeParam(base, *ensemble);
    // These three take their declared defaults, set after the lists are loaded; each must have a
    // default, since it is dereferenced unchecked.
    for (auto p : {P::nbEssaisRest, P::concurrenceSegments, P::indexationSegParBinaire})
        configuration.insererCleValeur(p, *parametre(p).defaut);
    const auto idAgent = configuration.texte(P::idCible);
    RegistreSignatures registre(base);
    const auto clePrivee = registre.assertClePrive(idAgent, TexteJeton(Role::cibleStockage));
    const Trousseau trousseau = chargerTrousseau(base);
    // Comes after the key lookup because the central request needs the agent's key; the identifier
    // was read earlier from the local values.
    if (configuration.vrai(P::confCentrale))
        configuration = chargerConfiguration(configuration, base, Role::cibleStockage, idAgent, clePrivee);

    // The token names only the three central services used here and is addressed to the configured
    // central server.
    const auto jeton = construireJeton(
        clePrivee, TexteJeton(idAgent), TexteJeton(Role::cibleStockage), DestinataireJeton(TexteJeton(configuration.texte(P::idSC))),
        ressourcesJeton({AccesServeurCentral::obtenirCompositionInstantane, AccesServeurCentral::obtenirCompagnonBase,
                         AccesServeurCentral::pivotRecupSegment}),
        kValiditeJetonExploration);
    // A missing field or one of the wrong type throws, which ends the request before any download.
    const auto nomVolume = iParams.json.at("nom_volume").get<std::string>();
    const auto increment = iParams.json.at("increment").get<std::int64_t>();
    TRACE_INFO("Exploration de la version {} de la sauvegarde '{}'.", increment, nomVolume);
    const auto serveurCentral = configuration.texte(P::serveurCentral);
    auto composition = RecuperationMetadonnees::executer(nomVolume, "", increment, serveurCentral, jeton);
    CanalLog canal;
    ChargementCarteJson chargement(
        {.serveurCentral = serveurCentral,
         .registre = &registre,
         .pivot = iParams.json.at("pivot").get<std::string>() == "on",
         .canal = &canal,
         .nombreEssaisMax = static_cast<int>(configuration.entier(P::nbEssaisRest)),
         .jetonSc = jeton,
         .concurrenceSeg = static_cast<int>(configuration.entier(P::concurrenceSegments)),
         .indexationSegParBinaire = configuration.vrai(P::indexationSegParBinaire)},
        trousseau);
    // chargement holds pointers to registre and canal, so both must outlive this call.
    return MessageWs{Json{{"carte", conditionnementCarte(chargement.chargerCarteJson(composition))}}, {}};
}

}  // namespace olvex
