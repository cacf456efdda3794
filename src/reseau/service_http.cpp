/*
 * Takes a service call from the caller's token to the encoded HTTP response. The claims read from
 * the token feed the version check and the service's logic, and the request is the "Requete" part
 * of the thread's current HTTP request. Each step signals a refusal by throwing, which skips the
 * steps after it and leaves a single place to turn failures into responses. A derived service
 * supplies the logic and may replace the token check.
 */
#include "reseau/service_http.hpp"

#include "commun/correlation_id.hpp"
#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "crypto/jeton_verification.hpp"
#include "reseau/serveur_generique.hpp"

namespace olvex {
namespace {

// Deeper documents are refused before anything walks them recursively.
constexpr int kProfondeurMaxRequete = 256;

// The parser calls the lambda at each event with the current depth, so throwing there stops the
// parse before the rest of the document is built. The outermost value is at depth 0: a number
// inside 256 nested arrays passes, one inside 257 is refused.
Json decoderRequete(std::string_view iTexte) {
    return Json::parse(iTexte, [](int iProfondeur, Json::parse_event_t, Json&) {
        if (iProfondeur > kProfondeurMaxRequete)
            throw ErreurEntree({.titre = "Requête trop imbriquée",
                                .details = "La requête dépasse la profondeur d'imbrication autorisée.",
                                .publiques = Json{{"profondeur_max", kProfondeurMaxRequete}},
                                .specialisation = CodeErreur::verificationReqRejetGrammaireEntree});
        // Returning false would silently drop the value from the document instead of keeping it.
        return true;
    });
}

// A claim that is missing or is not a string gives an empty string, so the logic must expect an
// empty performer or role.
std::string texteRevendication(const Json& iRevendications, std::string_view iCle) {
    const auto valeur = iRevendications.find(iCle);
    return valeur != iRevendications.end() && valeur->is_string() ? valeur->get<std::string>() : std::string();
}

// The status of each kind of failure, in this order of matching.
int statusEchec(const Probleme& iErreur) {
    if (dynamic_cast<const ErreurSecurite*>(&iErreur)) return 403;
    if (dynamic_cast<const ErreurEntree*>(&iErreur)) return 400;
    if (dynamic_cast<const ErreurTraitement*>(&iErreur)) return 500;
    // Other problems keep the status they carry, or 500 when they have none.
    return iErreur.accStatus().value_or(500);
}

// Consumes the result: a prepared response is moved out whole, with its own status and headers,
// while the other kinds are answered with 200.
ReponseHttp encoder(ResultatService&& iResultat) {
    ReponseHttp oReponse{.status = 200};
    if (auto* prete = std::get_if<ReponseHttp>(&iResultat)) return std::move(*prete);
    if (auto* octets = std::get_if<Octets>(&iResultat)) {
        // The bytes are copied into a string here, the copy that a service calling reponseBinaire
        // itself avoids.
        return InterfaceServiceHTTP::reponseBinaire(std::string(vueTexte(*octets)));
    } else if (auto* json = std::get_if<Json>(&iResultat); json != nullptr && !json->is_null()) {
        oReponse.entetes.emplace_back("Content-type", "application/json");
        oReponse.corps = Codec::encoder(*json);
    } else {
        // Reached both when the service returned nothing and when it returned a null JSON value;
        // no body is set.
        oReponse.entetes.emplace_back("Content-type", "application/x-empty");
    }
    return oReponse;
}

}  // namespace

ReponseHttp InterfaceServiceHTTP::reponseBinaire(std::string iCorps) {
    return ReponseHttp{.status = 200, .entetes = {{"Content-type", "application/octet-stream"}}, .corps = std::move(iCorps)};
}

InterfaceServiceHTTP::InterfaceServiceHTTP(std::string iUri, std::string iVerbe, bool iVerifierVersion,
                                           ServeurGenerique& ioServeur, std::optional<std::string> iGrammaireRequete,
                                           std::vector<TexteJeton> iRolesSupportes,
                                           GrammaireReponse iGrammaireReponse)
    : InterfaceServiceCommune(ioServeur, std::move(iGrammaireRequete), std::move(iRolesSupportes),
                              std::move(iGrammaireReponse)),
      mUri(std::move(iUri)),
      mVerbe(std::move(iVerbe)),
      mVerifierVersion(iVerifierVersion) {}

// Not pure virtual: a service that does not override it still builds, and its calls fail with this
// error.
ResultatService InterfaceServiceHTTP::_executer(const Json&, const std::string&, const std::string&, const Json&,
                                                const Configuration&) {
    throw ErreurTraitement({.titre = "Méthode _executer() non implémentée."});
}

// The token is checked against this server's name and signature register, the roles the service
// supports and the service's own URI.
Json InterfaceServiceHTTP::_verificationSecurite() const {
    const auto jeton = mServeur.accEnteteSecurite();
    return verifierJetonVorlane(jeton, mServeur.accNom(), &mServeur.accRegistreSignatures(), accRolesSupportes(),
                                {TexteJeton(mUri)}, kDefautAlgosVerif);
}

void InterfaceServiceHTTP::_verificationVersion(const Json& iRevendications) const {
    const auto version = iRevendications.find(CleJetons::version);
    // The order of the tests matters: the text is read only once the claim is known to exist and
    // to be a string, and decoderVersion below sees only text that versionValide accepted.
    if (version == iRevendications.end() || !version->is_string() || !versionValide(version->get<std::string>()))
        throw ErreurEntree({.titre = "Version manquante",
                            .details = "Le jeton ne contient pas d'information de version valide.",
                            .publiques = Json{{"jeton", iRevendications}},
                            .specialisation = CodeErreur::verificationReqVersionManquante});
    const auto texte = version->get<std::string>();
    // A client at exactly the minimum version is accepted; only a lower one is refused.
    if (decoderVersion(texte) < mServeur.accVersionMinimale())
        throw ErreurEntree({.titre = "Version non supportée",
                            .details = "Le serveur ne supporte pas cette version du client",
                            .publiques = Json{{"version_client", texte},
                                              {"version_min", encoderVersion(mServeur.accVersionMinimale())}},
                            .specialisation = CodeErreur::verificationReqVersionNonSupportee});
}

// Each call gets a fresh correlation identifier, "http-" followed by a random UUID, and the whole
// pipeline runs inside that context, error handling included.
ReponseHttp InterfaceServiceHTTP::appelerService() {
    return contexteCorrelationId("http-" + uuidAleatoire()).executer([this] { return pipeline(); });
}

ReponseHttp InterfaceServiceHTTP::pipeline() {
    try {
        // Lives as long as the try block, so on a failure it is destroyed before the catch handler
        // runs.
        Trace general("Général " + mUri);
        const Json revendications = monitorAppel("Vérification sécurité", [this] { return _verificationSecurite(); });
        // Must follow the security step, whose claims it reads.
        if (mVerifierVersion) monitorAppel("Vérification version", [&] { _verificationVersion(revendications); });
        // Fetched once, so that the size check and the logic work with the same configuration
        // object.
        const auto config = mServeur.accConfig();

        const Json requete = monitorAppel("Vérification du formattage de l'entrée", [&] {
            auto* http = requeteCourante();
            // With no current request or no such part, both optionals below stay empty, and it is
            // the grammar check that decides what a missing request means.
            const auto* partie = http != nullptr ? http->partie("Requete") : nullptr;
            std::optional<VueOctets> brute;
            if (partie != nullptr) brute = vueOctets(partie->contenu);
            // The size is checked on the raw bytes, before the cost of parsing them.
            _verifierTailleBinaire(brute, *config);
            std::optional<Json> decodee;
            if (partie != nullptr) decodee = decoderRequete(partie->contenu);
            Json oValidee = _verificationGrammaireEntree(decodee);
            // The content is encoded for the trace only in the other branch, so a secret request
            // leaves just a fixed message here.
            if (requeteSecrete())
                TRACE_DEBUG("Requête validée (contenu secret, non tracé).");
            else
                TRACE_DEBUG("Requête validée : {}", Codec::encoder(oValidee));
            return oValidee;
        });

        ResultatService resultat = monitorAppel("Logique du Service " + mUri, [&] {
            return _executer(requete, texteRevendication(revendications, CleJetons::performateur),
                             texteRevendication(revendications, CleJetons::role), revendications, *config);
        });
        // A JSON result must be an object, an array or null: a bare number, string or boolean is a
        // fault of the service, not of the caller, hence ErreurTraitement. Null passes and is
        // later encoded as an empty response.
        if (const auto* json = std::get_if<Json>(&resultat);
            json != nullptr && !json->is_null() && !json->is_object() && !json->is_array())
            throw ErreurTraitement({.titre = "Le service a renvoyé une réponse non conforme.",
                                    .privees = Json{{"uri", mUri}, {"type_retour", json->type_name()}}});

        // Has to come before the encoding, which moves the content out of the result.
        monitorAppel("Vérification du formattage de la sortie", [&] { _verificationGrammaireSortie(resultat); });
        return monitorAppel("Encodage de la réponse", [&] { return encoder(std::move(resultat)); });
    } catch (const Probleme& e) {
        TRACE_ERREUR("Échec du service {} : {}", mUri, e.versJson());
        auto oReponse = e.versReponse();
        // The kind of the error decides the final status, replacing whatever versReponse put
        // there.
        oReponse.status = statusEchec(e);
        return oReponse;
    } catch (const std::exception& e) {
        // The exception's text goes to the trace, and the exception is attached to the new error
        // as its cause. statusEchec is not consulted here: the status is the one ErreurServeur
        // gives its response.
        TRACE_ERREUR("Exception non prévue durant l'execution du service {} : {}", mUri, e.what());
        ErreurServeur erreur({.titre = "Exception non prévue durant l'execution du service",
                              .privees = Json{{"uri", mUri}}});
        erreur.definirCause(e);
        return erreur.versReponse();
    }
}

}  // namespace olvex
