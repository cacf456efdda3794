/*
 * Decides whether a received token may be acted on and hands back its claims. The checks run in a
 * fixed order: size, splitting and decoding, issuer, role, resources, choice of key, signature,
 * then audience and dates. The steps before the signature read claims that are not yet proven, so
 * they can only refuse the token or select the key. The claims reach the caller once every enabled
 * check has passed. The delegated variant runs the same chain and then compares one more claim.
 */
#include "crypto/jeton_verification.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/jeton.hpp"
#include "crypto/jeton_jws.hpp"
#include "crypto/registre_signatures.hpp"

namespace olvex {
namespace {

// Whole seconds since the Unix epoch, rounded down, the same unit as the token's date claims.
std::int64_t maintenant() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

// Shared exit for malformed or premature claims. Being noreturn, it lets dateNumerique end on a
// call to it without a return value.
[[noreturn]] void jetonInvalide(std::string_view iDetails) {
    throw ErreurSecurite({.titre = "Jeton invalide",
                          .details = std::string(iDetails),
                          .specialisation = CodeErreur::authJetonAutreErreur});
}

// A claim set to JSON null counts as absent: "exp": null fails the mandatory check, and "nbf":
// null is skipped.
bool present(const Json& iRevendications, std::string_view iNom) {
    auto it = iRevendications.find(iNom);
    return it != iRevendications.end() && !it->is_null();
}

// A NumericDate in whole seconds; fractions are dropped and out-of-range values saturate.
std::int64_t dateNumerique(const Json& iRevendications, std::string_view iNom) {
    // at() throws when the claim is missing, so callers test present() first.
    const Json& valeurDate = iRevendications.at(iNom);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // Unsigned must be tested before integer, because nlohmann's is_number_integer() is also true
    // for unsigned values. A claim of 9223372036854775808 (2^63) would otherwise wrap to a
    // negative date; here it becomes kMax.
    if (valeurDate.is_number_unsigned())
        return valeurDate.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax) ? kMax
                                                                                   : valeurDate.get<std::int64_t>();
    if (valeurDate.is_number_integer()) return valeurDate.get<std::int64_t>();
    if (valeurDate.is_number_float() && !std::isnan(valeurDate.get<double>())) {
        // Truncation goes towards zero: 1700000000.9 gives 1700000000 and -1.5 gives -1.
        double d = std::trunc(valeurDate.get<double>());
        // kMax converted to double rounds up to 2^63, which int64 cannot hold, so the comparison
        // has to be >= for the cast below to stay defined. NaN would fail both comparisons and
        // reach that cast, hence its exclusion above.
        if (d >= static_cast<double>(kMax)) return kMax;
        if (d <= static_cast<double>(kMin)) return kMin;
        return static_cast<std::int64_t>(d);
    }
    // Strings, booleans, arrays, objects and NaN end here.
    jetonInvalide("La revendication '" + std::string(iNom) + "' du jeton n'est pas une date numérique.");
}

// The algorithm is settled before the key is loaded. It must be ES256 and also appear in iAlgos,
// so an empty list refuses every token.
void verifierSignature(const JwsDecoupe& iJws, std::string_view iJeton, const std::vector<std::string>& iAlgos,
                       const std::string& iClePublique) {
    auto alg = iJws.entete.find("alg");
    // ES256 is the only signature this code can check, whatever the caller accepts.
    if (alg == iJws.entete.end() || !alg->is_string() || alg->get_ref<const std::string&>() != kDefautAlgoEnc ||
        std::ranges::find(iAlgos, alg->get<std::string>()) == iAlgos.end())
        throw ErreurMauvaisAlgorithme(iJeton);
    auto cle = chargerClePubliqueEcdsa(iClePublique);
    // The signature is checked over the header and payload text as received, not over
    // re-serialised JSON, whose bytes could differ.
    if (!verifierES256(*cle, iJws.entreeSignee, iJws.signature))
        throw ErreurSecurite({.titre = "Signature invalide", .specialisation = CodeErreur::authSignatureInvalide});
}

// Accepts the audience as one string or as an array containing the expected one. The claim must
// exist, since at() throws otherwise.
void verifierDestinataire(const Json& iRevendications, std::string_view iAttendu, std::string_view iJeton) {
    const Json& aud = iRevendications.at(CleJetons::destinataire);
    // nlohmann's empty() is false for any string, so texts are checked apart.
    if ((aud.is_string() && aud.get_ref<const std::string&>().empty()) || (aud.is_array() && aud.empty()))
        jetonInvalide("Le jeton ne désigne pas son destinataire.");
    bool oTrouve = false;
    // An array counts only if all its elements are strings: ["a", 3] is refused even when "a" is
    // expected. Any other JSON type leaves oTrouve false.
    if (aud.is_string()) {
        oTrouve = aud.get<std::string>() == iAttendu;
    } else if (aud.is_array() && std::ranges::all_of(aud, [](const Json& e) { return e.is_string(); })) {
        oTrouve = std::ranges::any_of(aud, [&](const Json& e) { return e.get<std::string>() == iAttendu; });
    }
    if (!oTrouve) throw ErreurDestinataireInvalide(iJeton);
}

// Mandatory claims are tested for presence first, so the reads of exp and aud further down cannot
// miss.
void verifierRevendications(const Json& iRevendications, std::string_view iDestinataireAttendu,
                            const OptionsVerifJeton& iOptions, std::string_view iJeton) {
    if (iOptions.verifierExpiration && !present(iRevendications, CleJetons::expiration))
        jetonInvalide("La revendication 'exp' est obligatoire.");
    if (iOptions.verifierDestinataire && !present(iRevendications, CleJetons::destinataire))
        jetonInvalide("La revendication 'aud' est obligatoire.");
    // One clock reading serves all the date checks, so they judge the token at the same instant.
    const auto instant = maintenant();
    if (iOptions.verifierDateEmission && present(iRevendications, CleJetons::dateEmission) &&
        dateNumerique(iRevendications, CleJetons::dateEmission) > instant)
        jetonInvalide("Le jeton n'est pas encore valide (iat).");
    // Applied whenever the claim is there; no option turns it off.
    if (present(iRevendications, "nbf") && dateNumerique(iRevendications, "nbf") > instant)
        jetonInvalide("Le jeton n'est pas encore valide (nbf).");
    // The bounds differ and there is no tolerance: at instant 100, exp = 100 is already expired,
    // whereas nbf = 100 or iat = 100 is accepted.
    if (iOptions.verifierExpiration && dateNumerique(iRevendications, CleJetons::expiration) <= instant)
        throw ErreurJetonExpire(iJeton);
    if (iOptions.verifierDestinataire) verifierDestinataire(iRevendications, iDestinataireAttendu, iJeton);
}

// Every expected resource must be in the token's list, in any order, and extra ones are allowed:
// ["a","b"] satisfies an expected ["a"], but not ["a","c"].
void verifierRessources(const Json& iRevendications, const std::vector<TexteJeton>& iAttendues) {
    if (iAttendues.empty()) return;
    auto sub = iRevendications.find(CleJetons::ressource);
    // A missing claim becomes null, which then fails the array test below and shows as null in the
    // error's private data.
    const Json recue = sub == iRevendications.end() ? Json(nullptr) : *sub;
    const Json privees{{"ressource_reçue", recue}, {"ressource_attendue", versListeJson(iAttendues)}};
    if (!recue.is_array())
        throw ErreurSecurite({.titre = "Ressource invalide",
                              .details = "La ressource doit être une liste.",
                              .privees = privees,
                              .specialisation = CodeErreur::authRessourceInvalide});
    for (const auto& attendue : iAttendues)
        if (std::ranges::find(recue, Json(attendue.texte())) == recue.end())
            throw ErreurSecurite({.titre = "Ressource invalide",
                                  .privees = privees,
                                  .specialisation = CodeErreur::authRessourceInvalide});
}

}  // namespace

Json verifierJetonVorlane(std::string_view iJeton, std::string_view iDestinataireAttendu,
                          const RegistreSignatures* iRegistre, const std::vector<TexteJeton>& iRolesAcceptes,
                          const std::vector<TexteJeton>& iRessourcesAttendues,
                          const std::vector<std::string>& iAlgosAcceptes, std::optional<std::string_view> iClePublique,
                          const OptionsVerifJeton& iOptions) {
    // Bounds the input before any decoding or JSON parsing is done on it.
    assertPresenceEtTailleJeton(iJeton, kTailleMaxJeton);

    JwsDecoupe jws;
    std::string performateur;
    // Whatever fails while reading, the missing issuer included, leaves as one generic
    // ErreurSecurite with the original exception attached as its cause.
    try {
        jws = decouperJws(iJeton);
        auto iss = jws.charge.find(CleJetons::performateur);
        if (iss == jws.charge.end() || !iss->is_string())
            throw ErreurValidationJeton(iJeton, {.details = "Le jeton ne désigne pas son émetteur."});
        performateur = iss->get<std::string>();
    } catch (const std::exception&) {
        ErreurSecurite oErreur({.titre = "Erreur inattendue durant la lecture du jeton."});
        oErreur.definirCause(std::current_exception());
        throw oErreur;
    }

    auto roleRecu = jws.charge.find(CleJetons::role);
    // The role must be a string before it is compared. In the error, a missing role shows as empty
    // text and a non-string one as its JSON dump, so 3 shows as "3".
    const bool roleTexte = roleRecu != jws.charge.end() && roleRecu->is_string();
    const std::string role = roleTexte ? roleRecu->get<std::string>() : "";
    if (!roleTexte || std::ranges::find(iRolesAcceptes, role, &TexteJeton::texte) == iRolesAcceptes.end())
        throw ErreurRoleNonAutorise(roleRecu == jws.charge.end() ? "" : roleTexte ? role : roleRecu->dump(),
                                    versListeJson(iRolesAcceptes), iJeton);

    verifierRessources(jws.charge, iRessourcesAttendues);

    std::optional<std::string> clePublique;
    // A key given by the caller takes precedence and the registry is then not consulted. Otherwise
    // the lookup uses the token's own issuer and its role, already known to be an accepted one.
    if (iClePublique) clePublique = std::string(*iClePublique);
    else if (iRegistre) clePublique = iRegistre->accClePublique(performateur, role);
    // Without a signature check no key is used, so none is required.
    if (!clePublique && iOptions.verifierSignature) throw ErreurIdentiteInconnue(performateur, role, iJeton);

    TRACE_DEBUG("Vérification de l'audience = {}", iDestinataireAttendu);
    // ErreurSecurite has to be caught first so that precise errors pass through unchanged; other
    // exceptions, such as a JSON one, are wrapped with their cause.
    try {
        if (iOptions.verifierSignature) verifierSignature(jws, iJeton, iAlgosAcceptes, *clePublique);
        verifierRevendications(jws.charge, iDestinataireAttendu, iOptions, iJeton);
    } catch (const ErreurSecurite&) {
        throw;
    } catch (const std::exception&) {
        ErreurSecurite oErreur({.titre = "Erreur inattendue durant la vérification de l'en-tête de sécurité."});
        oErreur.definirCause(std::current_exception());
        throw oErreur;
    }
    // A member of a local is not moved implicitly on return, so std::move avoids copying the whole
    // JSON tree.
    return std::move(jws.charge);
}

// The delegate is compared only after verifierJetonVorlane has accepted the token. A missing,
// non-string or different value gives the same error.
Json verifierJetonDelegue(std::string_view iJeton, std::string_view iDestinataireAttendu,
                          const RegistreSignatures* iRegistre, const std::vector<TexteJeton>& iRolesAcceptes,
                          const std::vector<TexteJeton>& iRessourcesAttendues,
                          const std::vector<std::string>& iAlgosAcceptes, std::optional<std::string_view> iClePublique,
                          const OptionsVerifJeton& iOptions, std::string_view iDelegueAttendu) {
    Json oRevendications = verifierJetonVorlane(iJeton, iDestinataireAttendu, iRegistre, iRolesAcceptes,
                                                iRessourcesAttendues, iAlgosAcceptes, iClePublique, iOptions);
    auto delegue = oRevendications.find(CleJetons::delegue);
    if (delegue == oRevendications.end() || !delegue->is_string() ||
        delegue->get_ref<const std::string&>() != iDelegueAttendu)
        throw ErreurSecurite({.titre = "Le délégué du jeton est absent ou ne correspond pas à celui attendu.",
                              .privees = Json{{"revendications", oRevendications}, {"delegue_attendu", iDelegueAttendu}},
                              .specialisation = CodeErreur::authDelegueInvalide});
    return oRevendications;
}

}  // namespace olvex
