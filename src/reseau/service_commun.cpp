/*
 * Checks what enters and leaves a service: the raw size first, then the decoded request, then the
 * result of its logic. A derived service calls the three protected checks in that order, and each
 * reports a refusal by throwing a typed error instead of returning a flag. The grammars are fixed
 * at construction, where an empty name is turned into "no grammar", so the checks test only for
 * presence. The grammar registry is reached through the server at each check and is not kept here.
 */
#include "reseau/service_commun.hpp"

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "reseau/serveur_generique.hpp"

namespace olvex {
namespace {

// True for no result, JSON null, {} and []. Scalars such as 0, false or "" do not count as empty,
// nor do zero-length bytes or a prepared response with no body.
bool reponseVide(const ResultatService& iReponse) {
    if (std::holds_alternative<std::monostate>(iReponse)) return true;
    const auto* json = std::get_if<Json>(&iReponse);
    return json != nullptr && (json->is_null() || ((json->is_object() || json->is_array()) && json->empty()));
}

}  // namespace

// The server is kept as a reference, so it must outlive the service.
InterfaceServiceCommune::InterfaceServiceCommune(ServeurGenerique& ioServeur,
                                                 std::optional<std::string> iGrammaireRequete,
                                                 std::vector<TexteJeton> iRolesSupportes,
                                                 GrammaireReponse iGrammaireReponse)
    : mServeur(ioServeur),
      mGrammaireRequete(iGrammaireRequete && !iGrammaireRequete->empty() ? std::move(iGrammaireRequete)
                                                                         : std::nullopt),
      mRolesSupportes(std::move(iRolesSupportes)),
      mGrammaireReponse(std::move(iGrammaireReponse)) {
    // A grammar named "" becomes "no grammar" here, so the output check skips it instead of asking
    // the registry for an empty name. A pair is left as given.
    if (const auto* nom = std::get_if<std::string>(&mGrammaireReponse); nom != nullptr && nom->empty())
        mGrammaireReponse = std::monostate{};
}

std::vector<RegistreGrammairesOpt::EntreeGrammaire> InterfaceServiceCommune::accToutesLesGrammaires() const {
    std::vector<RegistreGrammairesOpt::EntreeGrammaire> oNoms;
    if (mGrammaireRequete) oNoms.emplace_back(*mGrammaireRequete);
    if (const auto* nom = std::get_if<std::string>(&mGrammaireReponse)) oNoms.emplace_back(*nom);
    // An absent first element is listed as "": the pair (absent, "g") gives the entry ("", "g").
    if (const auto* paire = std::get_if<PaireGrammaire>(&mGrammaireReponse))
        oNoms.emplace_back(std::pair(paire->premier.value_or(""), paire->nom));
    return oNoms;
}

void InterfaceServiceCommune::_verifierTailleBinaire(std::optional<VueOctets> iRequete,
                                                     const Configuration& iConfig) const {
    if (!iRequete) return;
    const auto limite = iConfig.entier(nom(PConf::tailleMaxRequete));
    const auto taille = static_cast<std::int64_t>(iRequete->size());
    // The limit itself is allowed: with a maximum of 1000, a request of 1000 bytes passes and one
    // of 1001 throws.
    if (taille > limite)
        throw ErreurSecurite({.titre = "La taille de la requête dépasse la taille maximale autorisée",
                              .publiques = Json{{"taille_section_req", taille}, {"max_autorise", limite}},
                              .specialisation = CodeErreur::secuFormReqTropGros});
}

// Presence must match the configuration both ways: without a grammar a request is refused and its
// absence yields {}, while with a grammar a missing request is refused. The caller thus always
// gets a document, never an optional.
Json InterfaceServiceCommune::_verificationGrammaireEntree(const std::optional<Json>& iRequete) const {
    if (!mGrammaireRequete) {
        if (iRequete)
            throw ErreurEntree({.titre = "Champ requête non autorisé pour ce service",
                                .privees = Json{{"nom_service", nomService()}},
                                .specialisation = CodeErreur::verificationReqReqNonAttendue});
        return Json::object();
    }
    if (!iRequete)
        throw ErreurEntree({.titre = "Ce service attend une requête et a reçu une requête vide",
                            .privees = Json{{"nom_service", nomService()}},
                            .specialisation = CodeErreur::verificationReqReqVide});
    try {
        // A refusal arrives as kValidationException and is rethrown as an input error. Other
        // exceptions, such as a fault in the registry itself, pass through unchanged.
        mServeur.accRegistreGrammaire().verifier(*iRequete, *mGrammaireRequete);
    } catch (const RegistreGrammairesOpt::kValidationException&) {
        ErreurEntree erreur({.titre = "Requête invalide",
                             .details = "La requête soumise ne valide pas la grammaire du service.",
                             .specialisation = CodeErreur::verificationReqRejetGrammaireEntree});
        erreur.definirCause(std::current_exception());
        throw erreur;
    }
    return *iRequete;
}

// An empty result passes whatever the grammar, so a service may return nothing even when it
// declares a response grammar.
void InterfaceServiceCommune::_verificationGrammaireSortie(const ResultatService& iReponse) const {
    if (reponseVide(iReponse) || std::holds_alternative<std::monostate>(mGrammaireReponse)) return;
    std::string grammaire;
    if (const auto* paire = std::get_if<PaireGrammaire>(&mGrammaireReponse)) {
        if (paire->premier)
            throw ErreurTraitement({.titre = "Grammaire de réponse mal configurée",
                                    .details = "Le premier élément d'une paire de grammaires de réponse doit être "
                                               "absent.",
                                    .privees = Json{{"nom_service", nomService()}}});
        // This exemption belongs to the pair form. Under a plain grammar name, the same bytes or
        // prepared response reach the JSON test below and are refused.
        if (std::holds_alternative<Octets>(iReponse) || std::holds_alternative<ReponseHttp>(iReponse)) {
            TRACE_DEBUG("Non vérification pour les réponses entières et binaires : autorisée pour ce service.");
            return;
        }
        grammaire = paire->nom;
    } else {
        // std::get cannot throw here: the first test removed the case without a grammar, and the
        // branch above took the pair.
        grammaire = std::get<std::string>(mGrammaireReponse);
    }
    // Shared by the two ways of failing, a result that is not JSON and JSON that breaks the
    // grammar, so that callers see the same error for both.
    const auto reponseInvalide = [] {
        return ErreurTraitement({.titre = "Réponse invalide",
                                 .details = "La réponse générée ne valide pas la grammaire du service.",
                                 .specialisation = CodeErreur::verificationReqRejetGrammaireSortie});
    };
    const auto* json = std::get_if<Json>(&iReponse);
    // Bytes and prepared responses cannot follow a JSON grammar.
    if (json == nullptr) throw reponseInvalide();
    try {
        mServeur.accRegistreGrammaire().verifier(*json, grammaire);
    } catch (const RegistreGrammairesOpt::kValidationException&) {
        auto erreur = reponseInvalide();
        erreur.definirCause(std::current_exception());
        throw erreur;
    }
}

}  // namespace olvex
