/*
 * Supplies the server's administration methods as a table of names, optional parameter grammars
 * and handlers. One handler forwards a call to a connected target and translates its answer or
 * error into JSON; the other two run an audit or repair round on the objects of the running
 * server. codeDuType helps the first one give a target's error its catalogued code again.
 */
#include "methodes_administration_sc.hpp"

#include <algorithm>

#include "commun/probleme.hpp"
#include "crypto/serialisation.hpp"
#include "reseau/routes.hpp"
#include "cibles_connectees_sc.hpp"
#include "serveur_sc.hpp"

namespace olvex::sc {
namespace {

// Only the targets' WebSocket methods: the HTTP paths of the same table are not carried there.
bool methodeCible(std::string_view iMethode) {
    // Both tests are needed: the prefix alone would accept a name absent from the table.
    return iMethode.starts_with("ws.jrpc.") &&
           std::ranges::any_of(kRoutesServeurStockage, [&](const auto& e) { return e.valeur == iMethode; });
}

// The method name is checked before the target is contacted, so an unknown one fails here without
// any exchange. params defaults to null and delai to kDelaiAppelCible.
Json appelerCible(const Json& iParams, ContexteAdministration& ioContexte) {
    const auto cible = iParams.at("cible").get<std::string>();
    const auto methode = iParams.at("methode").get<std::string>();
    if (!methodeCible(methode))
        throw ErreurEntree({.titre = "Méthode inconnue des cibles",
                            .publiques = Json{{"methode", methode}},
                            .specialisation = CodeErreur::commandeAppareilNonSupportee});
    MessageWs reponse;
    try {
        reponse = ciblesDuServeur(ioContexte.serveur)
                      .appeler(cible, methode, iParams.value("params", Json()), {},
                               iParams.value("delai", kDelaiAppelCible));
    } catch (const ErreurDurantAppelJrpc& e) {
        // The target's document is what it sent over the wire: the operator sees it whole.
        const auto& erreur = e.accPrivees().value("erreur_jrpc", Json::object());
        // An error without a data object is given a minimal document whose title is the error's
        // message, so the lines below read both cases alike.
        const Json document = erreur.is_object() && erreur.contains("data") && erreur["data"].is_object()
                                  ? erreur["data"]
                                  : Json{{"title", erreur.value("message", "")}};
        // Without a recognised code the error is still raised, with an empty specialisation.
        const auto code = codeDuType(document.value("type", ""));
        throw ErreurTraitement({.titre = "L'agent a répondu par une erreur : " + document.value("title", std::string()),
                                .details = document.value("detail", std::string()),
                                .publiques = Json{{"cible", cible}, {"methode", methode}, {"erreur_agent", document}},
                                .specialisation = code ? Specialisation(*code) : Specialisation()});
    }
    // JSON cannot carry raw bytes, hence the text encoding; the blobs keep their order.
    Json blobs = Json::array();
    for (const auto& blob : reponse.blobs) blobs.push_back(SerializationBase64::binaireVersTxt(blob));
    return Json{{"resultat", std::move(reponse.json)}, {"blobs", std::move(blobs)}};
}

}  // namespace

// Finds the root the type begins with, then looks up what follows it. If the root's id has 10
// characters, a type of 15 leaves its last five to infererCode. An unknown root gives no code.
std::optional<CodeErreur> codeDuType(std::string_view iType) {
    const auto racine = infererType(iType);
    if (!racine) return std::nullopt;
    return infererCode(iType.substr(id(*racine).size()));
}

// The entries without a grammar ignore their parameters and return the round's report as it is.
std::vector<MethodeAdministration> methodesAdministration() {
    return {
        {std::string(kMethodeAppelerCible), "schema_params_admin_appeler_cible.json", appelerCible},
        {std::string(kMethodeAuditer), std::nullopt,
         [](const Json&, ContexteAdministration& ioContexte) { return auditDuServeur(ioContexte.serveur).executerTour(); }},
        {std::string(kMethodeReparer), std::nullopt,
         [](const Json&, ContexteAdministration& ioContexte) {
             return reparationDuServeur(ioContexte.serveur).executerTour();
         }},
    };
}

}  // namespace olvex::sc
