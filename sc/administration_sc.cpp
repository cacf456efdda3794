/*
 * Runs administration methods by name from a table given at construction. A request's "methode"
 * selects the entry, its "params" are checked against that entry's grammar if it has one, and the
 * entry's function then runs with references to the server and the store. Its return value is sent
 * back under "resultat". An unknown name or rejected parameters end in an ErreurEntree before any
 * method runs.
 */
#include "administration_sc.hpp"

#include <algorithm>

#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "commun/traces.hpp"
#include "reseau/serveur_generique.hpp"

namespace olvex::sc {

ServiceAdministration::ServiceAdministration(ServeurGenerique& ioServeur, MagasinSC& ioMagasin,
                                             std::vector<MethodeAdministration> iMethodes, std::string_view iChemin)
    // The operator's client is this program: there is no agent version to check.
    : InterfaceServiceHTTP(std::string(iChemin), "POST", false, ioServeur,
                           std::string("schema_req_administration.json"), {TexteJeton(Role::administrateur)},
                           std::string("schema_rep_administration.json")),
      mMagasin(ioMagasin),
      mMethodes(std::move(iMethodes)) {}

// Starts from the base service's grammars and adds those of the methods. Two methods that share a
// grammar yield a single entry.
std::vector<RegistreGrammairesOpt::EntreeGrammaire> ServiceAdministration::accToutesLesGrammaires() const {
    auto oNoms = InterfaceServiceHTTP::accToutesLesGrammaires();
    for (const auto& methode : mMethodes)
        if (methode.grammaireParams && std::ranges::find(oNoms, RegistreGrammairesOpt::EntreeGrammaire(*methode.grammaireParams)) == oNoms.end())
            oNoms.emplace_back(*methode.grammaireParams);
    return oNoms;
}

ResultatService ServiceAdministration::_executer(const Json& iRequete, const std::string&, const std::string&,
                                                 const Json&, const Configuration&) {
    const auto nomMethode = iRequete.at("methode").get<std::string>();
    // Exact match on nom; if two entries had the same name, the first would run.
    const auto methode = std::ranges::find(mMethodes, nomMethode, &MethodeAdministration::nom);
    if (methode == mMethodes.end()) {
        Json connues = Json::array();
        for (const auto& m : mMethodes) connues.push_back(m.nom);
        throw ErreurEntree({.titre = "Méthode d'administration inconnue",
                            .publiques = Json{{"methode", nomMethode}, {"methodes_connues", std::move(connues)}},
                            .specialisation = CodeErreur::operationInconnue});
    }
    // An absent "params" becomes {}, which still goes through the grammar, so required fields are
    // reported as missing.
    const Json params = iRequete.value("params", Json::object());
    if (methode->grammaireParams) {
        try {
            mServeur.accRegistreGrammaire().verifier(params, *methode->grammaireParams);
        } catch (const RegistreGrammairesOpt::kValidationException&) {
            ErreurEntree erreur({.titre = "Requête invalide",
                                 .details = "Les paramètres ne valident pas la grammaire de la méthode d'administration.",
                                 .publiques = Json{{"methode", nomMethode}},
                                 .specialisation = CodeErreur::verificationReqRejetGrammaireEntree});
            // current_exception() is only set inside this handler, so the validation failure is
            // attached here, before the new error is thrown.
            erreur.definirCause(std::current_exception());
            throw erreur;
        }
    }
    TRACE_INFO("Méthode d'administration {} demandée.", nomMethode);
    // Holds references only, valid for the duration of this call.
    ContexteAdministration contexte{.serveur = mServeur, .magasin = mMagasin};
    return Json{{"resultat", methode->executer(params, contexte)}};
}

}  // namespace olvex::sc
