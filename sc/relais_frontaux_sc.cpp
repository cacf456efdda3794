/*
 * Carries a call for a target through another front end and turns the answer back into the result
 * or exception the caller expects. RelaisFrontaux::appeler signs a token, sends the order with its
 * optional blob and waits; on the other side executerRelais runs it on the connection held there.
 * Two expected failures travel as ordinary JSON answers, so the keys written by one function and
 * read by the other must stay in step. Blobs come back as base64 text inside that JSON.
 */
#include "relais_frontaux_sc.hpp"

#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "commun/traces.hpp"
#include "crypto/jeton.hpp"
#include "crypto/serialisation.hpp"
#include "reseau/client_http.hpp"
#include "cibles_connectees_sc.hpp"
#include "pivot_sc.hpp"
#include "serveur_sc.hpp"

namespace olvex::sc {
namespace {

// Long enough for a slow clock between two machines; a token is made for each order.
constexpr std::int64_t kValiditeJetonRelais = 120;
// The time the holder may take beyond the target's own limit.
constexpr double kMargeRelais = 10.0;
constexpr std::string_view kChampBloc = "Bloc";

std::string urlFrontal(const EntreeFrontal& iFrontal) {
    // A front end listening on every interface is reached on its loopback one from its machine.
    std::string adresse = iFrontal.adresse == "0.0.0.0" ? "127.0.0.1" : iFrontal.adresse == "::" ? "::1" : iFrontal.adresse;
    // A colon marks an IPv6 address, which needs brackets to stand apart from the port: "::" with
    // port 8443 ends as "[::1]:8443".
    if (adresse.find(':') != std::string::npos) adresse = "[" + adresse + "]";
    return "https://" + adresse + ":" + std::to_string(iFrontal.port);
}

Json blobsEnTexte(const std::vector<Octets>& iBlobs) {
    Json oBlobs = Json::array();
    for (const auto& blob : iBlobs) oBlobs.push_back(SerializationBase64::binaireVersTxt(blob));
    return oBlobs;
}

// Only the two exceptions caught here become answers that appeler can rebuild; any other leaves
// the function as an exception.
Json executerRelais(const Json& iParams, ContexteAdministration& ioContexte) {
    const auto cible = iParams.at("cible").get<std::string>();
    const auto methode = iParams.at("methode").get<std::string>();
    std::vector<Octets> blobs;
    if (const auto bloc = ioContexte.serveur.accChargeBinaire(kChampBloc)) blobs.emplace_back(bloc->begin(), bloc->end());
    try {
        auto reponse = ciblesDuServeur(ioContexte.serveur)
                           .appelerIci(cible, methode, iParams.value("params", Json()), std::move(blobs),
                                       iParams.value("delai", kDelaiAppelCible));
        return Json{{"resultat", std::move(reponse.json)}, {"blobs", blobsEnTexte(reponse.blobs)}};
    } catch (const DestinataireWSNonConnecte&) {
        return Json{{"non_connectee", true}};
    } catch (const ErreurDurantAppelJrpc& e) {
        return Json{{"erreur_jrpc", e.accErreurJrpc()}};
    }
}

}  // namespace

std::vector<MethodeAdministration> methodesRelais() {
    return {{std::string(kMethodeRelayerCible), "schema_params_admin_appeler_cible.json", executerRelais}};
}

// The identity is kept by reference and must outlive this object; the key is its own copy.
RelaisFrontaux::RelaisFrontaux(const IdentiteSC& iIdentite, std::string iCleAdministration)
    : mIdentite(iIdentite), mCleAdministration(std::move(iCleAdministration)) {}

MessageWs RelaisFrontaux::appeler(const EntreeFrontal& iTenant, const std::string& iIdCible, std::string_view iMethode,
                                  const Json& iParams, std::vector<Octets> iBlobs, double iDelai) {
    // The request has a single binary field, so a second blob is refused before anything is sent.
    if (iBlobs.size() > 1)
        throw ErreurTraitement({.titre = "Un ordre relayé vers un autre frontal porte au plus une pièce jointe",
                                .publiques = Json{{"cible", iIdCible}, {"methode", iMethode}, {"pieces_jointes", iBlobs.size()}}});
    const auto jeton = construireJeton(mCleAdministration, TexteJeton(PerformateursSM::AD), TexteJeton(Role::administrateur),
                                       DestinataireJeton(TexteJeton(mIdentite.idSC)),
                                       {TexteJeton(std::string(kCheminRelais))}, kValiditeJetonRelais);
    // iDelai travels in the order as the target's limit, and the HTTP call waits longer: 30 gives
    // 40, which leaves the holder time to answer. The URL is built from the front end's listening
    // address, hence the separate host name for the certificate check.
    ParametresAppel parametres{
        .requete = Json{{"methode", kMethodeRelayerCible},
                        {"params", Json{{"cible", iIdCible}, {"methode", iMethode}, {"params", iParams}, {"delai", iDelai}}}},
        .jetonSecurite = jeton,
        // Base64 answers: a block relayed whole.
        .limiteTaille = static_cast<std::size_t>(2 * kTailleMaxChargePivot),
        .certAC = mIdentite.certAC,
        .echeance = iDelai + kMargeRelais,
        .nEssais = 2,
        .nomCertDest = mIdentite.hote};
    // The parameter is a view: it stays valid because iBlobs is held by value until this method
    // returns.
    if (!iBlobs.empty()) parametres.bloc = VueOctets(iBlobs.front());
    TRACE_DEBUG("Ordre {} pour la cible {} relayé vers le frontal {}.", iMethode, iIdCible, iTenant.id);
    Json reponse;
    try {
        reponse = std::get<Json>(appelSecurise(urlFrontal(iTenant), std::string(kCheminRelais),
                                               TypeReponse::dictionnaire, parametres))
                      .at("resultat");
    } catch (const ErreurAppelExterne& e) {
        // A holder that cannot be reached is gone: its targets are not connected any more, as its
        // heartbeat's end will soon record, and callers take their other way.
        if (!e.correspondAuCode(CodeErreur::httpEcheanceConnexionDepassee)) throw;
        TRACE_AVERTISSEMENT("Le frontal {} qui tient la cible {} est injoignable.", iTenant.id, iIdCible);
        throw DestinataireWSNonConnecte(iIdCible, iMethode, iParams);
    }
    // Both markers are tested before "resultat" is read, because an answer that carries one of
    // them has no such key and at() would throw.
    if (reponse.value("non_connectee", false)) throw DestinataireWSNonConnecte(iIdCible, iMethode, iParams);
    if (reponse.contains("erreur_jrpc")) throw ErreurDurantAppelJrpc::depuisErrJrpc(reponse.at("erreur_jrpc"));
    MessageWs oMessage{.json = reponse.at("resultat")};
    for (const auto& blob : reponse.at("blobs")) oMessage.blobs.push_back(SerializationBase64::TxtVersBinaire(blob.get<std::string>()));
    return oMessage;
}

}  // namespace olvex::sc
