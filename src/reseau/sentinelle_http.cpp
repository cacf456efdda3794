/*
 * Turns what goes wrong in an HTTP call into errors the application can report. In
 * verifierStatutReponse, a problem document goes to gererRFC7807, which throws an
 * ErreurAppelExterne, and another response with a status from 400 up raises StatutHttpErreur.
 * assertTypeReponse compares the content type with the one expected. SentinelleHTTP::traduire
 * takes a captured exception and converts transport failures and StatutHttpErreur into
 * ErreurAppelExterne, with the original kept as the cause. Raw bytes from the remote side pass
 * through texteRecu before they enter a JSON value.
 */
#include "reseau/sentinelle_http.hpp"

#include <fmt/format.h>

#include <span>
#include <vector>

#include "commun/probleme.hpp"
#include "commun/reglages.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"
#include "crypto/octets.hpp"

namespace olvex {
namespace {

constexpr std::size_t kCaracteresReponse = 500;

std::string detailsConnexion() {
    return fmt::format(
        "L'appel au service externe a échoué. Veuillez vérifier que votre ordinateur est bien connecté à internet. "
        "Si le problème persiste, merci de le signaler à '{}'.",
        reglages::kEmailSupport);
}

// Length of the valid UTF-8 sequence starting the text, 0 when it is not one.
std::size_t longueurSequence(std::string_view iTexte) {
    // The cast matters: where char is signed, a byte such as 0xC3 would be negative and the range
    // tests below would fail. The text must not be empty, since byte 0 is read at once.
    const auto octet = [&](std::size_t i) { return static_cast<unsigned char>(iTexte[i]); };
    const unsigned char premier = octet(0);
    std::size_t n = 0;
    // Bounds of the second byte, narrowed below for four first bytes: E0 and F0 exclude overlong
    // forms, ED excludes the surrogates U+D800 to U+DFFF, and F4 stops at U+10FFFF. So ED A0 80
    // gives 0, while C3 A9 gives 2.
    unsigned char min2 = 0x80, max2 = 0xBF;
    if (premier < 0x80) return 1;
    if (premier >= 0xC2 && premier <= 0xDF) n = 2;
    else if (premier >= 0xE0 && premier <= 0xEF) {
        n = 3;
        if (premier == 0xE0) min2 = 0xA0;
        if (premier == 0xED) max2 = 0x9F;
    } else if (premier >= 0xF0 && premier <= 0xF4) {
        n = 4;
        if (premier == 0xF0) min2 = 0x90;
        if (premier == 0xF4) max2 = 0x8F;
    } else {
        // Continuation bytes cannot start a sequence, C0 and C1 could only start overlong forms,
        // and F5 to FF have no use in UTF-8.
        return 0;
    }
    // Must come before the second byte is read: a sequence cut short by the end of the text is
    // invalid.
    if (iTexte.size() < n) return 0;
    if (octet(1) < min2 || octet(1) > max2) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (octet(i) < 0x80 || octet(i) > 0xBF) return 0;
    return n;
}

// The received bytes as text a JSON document can hold: invalid sequences replaced by U+FFFD,
// at most `iMaxCaracteres` characters.
std::string texteRecu(std::string_view iOctets, std::size_t iMaxCaracteres = std::string::npos) {
    std::string oTexte;
    std::size_t caracteres = 0;
    while (!iOctets.empty() && caracteres < iMaxCaracteres) {
        const std::size_t n = longueurSequence(iOctets);
        if (n == 0) {
            oTexte += "\xEF\xBF\xBD";
            // Drops a single byte, so that valid text right after a broken sequence is kept: E2 82
            // 41 yields two replacement characters and then A.
            iOctets.remove_prefix(1);
        } else {
            oTexte.append(iOctets.substr(0, n));
            iOctets.remove_prefix(n);
        }
        ++caracteres;
    }
    return oTexte;
}

// On a key present in both, the value from iAjouts wins.
Json avec(Json iBase, const Json& iAjouts) {
    for (const auto& [cle, valeur] : iAjouts.items()) iBase[cle] = valeur;
    return iBase;
}

// A missing key gives an empty text, a string its bare content without quotes, and another value
// its JSON encoding, so the number 3 gives "3".
std::string texteChamp(const Json& iDocument, std::string_view iCle) {
    const auto it = iDocument.find(iCle);
    if (it == iDocument.end()) return {};
    return it->is_string() ? it->get<std::string>() : Codec::encoder(*it);
}

// Returns quietly when the type has no required content type or the texts are equal as a whole;
// otherwise throws the error matching the expected type. The two empty arguments mean that no
// remote code and no response are attached.
void verifierTypeContenu(std::string_view iTypeContenu, TypeReponse iType, const Json& iRegistre) {
    const auto requis = typeContenuRequis(iType);
    if (!requis || iTypeContenu == *requis) return;
    switch (iType) {
        case TypeReponse::dictionnaire:
            throw ErreurAppelExterne({.titre = "Une réponse json était attendue",
                                      .details = "La réponse reçu ne contient pas un json valide comme attendu.",
                                      .publiques = iRegistre,
                                      .specialisation = CodeErreur::httpReponseJsonAttendue},
                                     std::nullopt, std::nullopt);
        case TypeReponse::vide:
            throw ErreurAppelExterne({.titre = "L'en-tête de la réponse devrait indiquer une réponse vide",
                                      .publiques = iRegistre,
                                      .specialisation = CodeErreur::httpReponseVideAttendue},
                                     std::nullopt, std::nullopt);
        case TypeReponse::binaire:
            throw ErreurAppelExterne({.titre = "L'en-tête de la réponse devrait indiquer une réponse binaire",
                                      .publiques = iRegistre,
                                      .specialisation = CodeErreur::httpReponseBinaireAttendue},
                                     std::nullopt, std::nullopt);
        case TypeReponse::brut: break;
    }
}

}  // namespace

std::string_view valeur(TypeReponse iType) {
    switch (iType) {
        case TypeReponse::binaire: return "binaire";
        case TypeReponse::dictionnaire: return "json-dict";
        case TypeReponse::vide: return "vide";
        case TypeReponse::brut: return "brut";
    }
    return "";
}

// An empty result means that no content type is imposed, which is the case of brut;
// verifierTypeContenu relies on it.
std::optional<std::string_view> typeContenuRequis(TypeReponse iType) {
    switch (iType) {
        case TypeReponse::binaire: return "application/octet-stream";
        case TypeReponse::dictionnaire: return "application/json";
        case TypeReponse::vide: return "application/x-empty";
        case TypeReponse::brut: break;
    }
    return std::nullopt;
}

std::string detailsCommunsAppel() {
    return fmt::format(
        "L'appel au service externe a échoué. Vous pouvez ré-essayer dans quelques instants. "
        "Si le problème persiste, merci de le signaler à '{}'.",
        reglages::kEmailSupport);
}

// A header present several times becomes one entry with its values joined in iteration order: two
// Vary headers with A and B give "A, B".
Json entetesVersJson(const EntetesHttp& iEntetes) {
    Json oEntetes = Json::object();
    for (const auto& [nom, valeur] : iEntetes) {
        const std::string cle = texteRecu(nom);
        const std::string texte = texteRecu(valeur);
        auto it = oEntetes.find(cle);
        if (it == oEntetes.end()) {
            oEntetes[cle] = texte;
        } else {
            *it = it->get<std::string>() + ", " + texte;
        }
    }
    return oEntetes;
}

// The base class is initialised before mReponse, so the status is read before iReponse is moved
// from.
StatutHttpErreur::StatutHttpErreur(ReponseHttp iReponse)
    : std::runtime_error("statut HTTP " + std::to_string(iReponse.status)), mReponse(std::move(iReponse)) {}

// Rethrows the captured exception to select a handler by its type. Exceptions of other types match
// no handler and leave unchanged, so the function never returns normally. The pointer must hold an
// exception: rethrowing an empty one is undefined behaviour.
void SentinelleHTTP::traduire(const std::exception_ptr& iEchec) const {
    try {
        std::rethrow_exception(iEchec);
    } catch (const EchecTransport& echec) {
        InfosProbleme infos{.titre = "Une erreur inattendue a eu lieu lors de l'appel à un service externe",
                            .details = mDetails,
                            .publiques = mRegistre,
                            .specialisation = CodeErreur::httpErreurInattendue};
        switch (echec.accNature()) {
            case NatureEchec::connexion:
                infos.titre = "La connexion au service externe a échoué";
                infos.details = detailsConnexion();
                infos.specialisation = CodeErreur::httpEcheanceConnexionDepassee;
                break;
            case NatureEchec::echeanceConnexion:
                infos.titre = "La connexion n'a pas pu être établie dans le temps imparti";
                infos.details = detailsConnexion();
                infos.specialisation = CodeErreur::httpEcheanceConnexionDepassee;
                break;
            case NatureEchec::echeanceLecture:
                infos.titre = "Le service externe a répondu trop lentement";
                infos.details = detailsConnexion();
                infos.specialisation = CodeErreur::httpEcheanceLectureDepassee;
                break;
            // Keeps the general title, mDetails and the code set before the switch.
            case NatureEchec::autre: break;
        }
        ErreurAppelExterne erreur(infos, std::nullopt, std::nullopt);
        erreur.definirCause(echec);
        throw erreur;
    } catch (const StatutHttpErreur& statut) {
        // The start of the body goes into privees, not publiques, limited to 500 characters and
        // with invalid bytes replaced.
        ErreurAppelExterne erreur(
            {.titre = "Le serveur a répondu avec un code d'erreur différent de 200 OK.",
             .details = mDetails,
             .publiques = mRegistre,
             .privees = Json{{"reponse", texteRecu(statut.accReponse().corps, kCaracteresReponse)}},
             .specialisation = CodeErreur::httpRequeteKOAutres},
            std::nullopt, statut.accReponse());
        erreur.definirCause(statut);
        throw erreur;
    }
}

// Reads the body as a problem document whose type is a root followed by a code, and always throws.
// The checks narrow step by step: a usable type with a known root, a known code, a message
// specific to that code, and otherwise a general error carrying the document's remaining fields.
void gererRFC7807(const ReponseHttp& iReponse, const Json& iRegistre, std::string_view iDetails) {
    Json document;
    try {
        document = Codec::decoder(vueOctets(iReponse.corps));
    } catch (const std::exception&) {
        // Not JSON: reported below as a document without a valid type.
        document = nullptr;
    }
    TRACE_ERREUR("Le rapport d'erreur suivant a été reçu : {}",
                 document.is_null() ? texteRecu(iReponse.corps, kCaracteresReponse) : Codec::encoder(document));

    const bool typeTexte = document.is_object() && document.contains("type") && document.at("type").is_string();
    const std::string type = typeTexte ? document.at("type").get<std::string>() : std::string();
    const auto racine = typeTexte ? infererType(type) : std::nullopt;
    if (!racine) {
        // Reports the type as received, even when it is not a string: {"type": 5} gives 5, and a
        // missing type gives null.
        const Json recu = document.is_object() && document.contains("type") ? document.at("type") : Json(nullptr);
        throw ErreurAppelExterne(
            {.titre = "Le service externe a rencontré une erreur et n'a pas retourné de type valide.",
             .details = std::string(iDetails),
             .publiques = avec(iRegistre, Json{{"type_erreur", recu}}),
             .specialisation = CodeErreur::httpTypeErreurInvalide},
            std::nullopt, iReponse);
    }

    // Removes the root by its length, which relies on the type starting with the root's id: with
    // an id of 10 characters, the code is the text from position 10.
    const std::string codeBrut = type.substr(id(*racine).size());
    const auto code = infererCode(codeBrut);
    if (!code)
        throw ErreurAppelExterne({.titre = "Le service externe a rencontré une erreur dont le code n'est pas connu",
                                  .details = std::string(iDetails),
                                  .publiques = avec(iRegistre, Json{{"code_brut", codeBrut}}),
                                  .specialisation = CodeErreur::httpCodeErreurInconnu},
                                 std::nullopt, iReponse);

    constexpr std::string_view kDetailsIdentite =
        "Veuillez vérifier que votre compte est bien activé sur cet ordinateur et que votre signature n'a pas été "
        "modifiée. Dans le doute vous pouvez ré-activer le compte sans risque (à condition de ne pas générer de "
        "nouveau trousseau de chiffrement).";
    // These cases keep the remote code as the specialisation and give the user a precise message.
    // The others leave the switch for the general error, where the code appears in code_detecte
    // and as the error's second argument.
    switch (*code) {
        case CodeErreur::authIdentifiantInvalide:
            throw ErreurAppelExterne({.titre = "Le service externe a rejeté votre identifiant",
                                      .details = std::string(kDetailsIdentite),
                                      .publiques = iRegistre,
                                      .specialisation = *code},
                                     code, iReponse);
        case CodeErreur::authSignatureInvalide:
            throw ErreurAppelExterne({.titre = "Le service externe a rejeté votre signature",
                                      .details = std::string(kDetailsIdentite),
                                      .publiques = iRegistre,
                                      .specialisation = *code},
                                     code, iReponse);
        case CodeErreur::verificationReqVersionNonSupportee:
            throw ErreurAppelExterne(
                {.titre = "Le service externe ne supporte pas la version de ce logiciel",
                 .details = fmt::format("Le service requiert la version '{}' au minimum et vous utilisez la version "
                                        "'{}'. Veuillez mettre à jour Olvex via la commande 'Mettre à jour' du menu "
                                        "principal.",
                                        texteChamp(document, "version_min"), texteChamp(document, "version_client")),
                 .publiques = iRegistre,
                 .specialisation = *code},
                code, iReponse);
        default: break;
    }
    // The remote document's own problem fields would replace this error's title and type.
    Json publiques =
        filtrerDict(document, std::vector<std::string>(std::begin(kChampsRfc7807), std::end(kChampsRfc7807)));
    // The order sets precedence: the document's fields come first, the local iRegistre entries
    // overwrite them, and code_detecte is written last so that neither can replace it.
    publiques = avec(std::move(publiques), iRegistre);
    publiques["code_detecte"] = std::string(valeur(*code));
    throw ErreurAppelExterne({.titre = "Le service externe a rencontré une erreur",
                              .details = std::string(iDetails),
                              .publiques = publiques,
                              .specialisation = CodeErreur::httpRequeteKOAutres},
                             code, iReponse);
}

// The problem document is tested first, as it says more than the status: a 404 with one throws
// ErreurAppelExterne, a 404 without one StatutHttpErreur. A 302 without one passes.
void verifierStatutReponse(const ReponseHttp& iReponse, const Json& iRegistre, std::string_view iDetails) {
    if (iReponse.status != kCodeOk && iReponse.entete("Content-type") == kTypeProbleme)
        gererRFC7807(iReponse, iRegistre, iDetails);
    if (iReponse.status >= 400) throw StatutHttpErreur(iReponse);
}

// Variant for a body not yet read: a status of 200, or another below 400 without a problem
// document, returns before this function reads the body, which is left to the caller.
void verifierStatutReponse(ReponseClient& ioReponse, const Json& iRegistre, std::string_view iDetails,
                           std::size_t iLimiteCorps) {
    if (ioReponse.accStatus() == kCodeOk) return;
    if (ioReponse.entete("Content-type") == kTypeProbleme)
        gererRFC7807(ioReponse.versReponseHttp(iLimiteCorps), iRegistre, iDetails);
    if (ioReponse.accStatus() < 400) return;
    // Only the beginning of the body is reported.
    ReponseHttp reponse{.status = ioReponse.accStatus(), .entetes = ioReponse.accEntetes(), .corps = {}};
    // 500 * 4 = 2000 bytes, enough for 500 characters of four bytes each. If the cut splits a
    // character of valid text, at least 1997 bytes of whole ones precede it, hence 500 characters,
    // and the broken end is not shown.
    reponse.corps.resize(kCaracteresReponse * 4);
    const std::size_t lus = ioReponse.lire(std::as_writable_bytes(std::span(reponse.corps)));
    // The read may give fewer bytes than asked; without this the body would end in zero bytes.
    reponse.corps.resize(lus);
    throw StatutHttpErreur(std::move(reponse));
}

void assertTypeReponse(const ReponseHttp& iReponse, TypeReponse iType, const Json& iRegistre) {
    verifierTypeContenu(iReponse.entete("Content-Type"), iType, iRegistre);
}

// Looks at the headers only, so the check can come before the body of a streamed response is read.
void assertTypeReponse(const ReponseClient& iReponse, TypeReponse iType, const Json& iRegistre) {
    verifierTypeContenu(iReponse.entete("Content-Type"), iType, iRegistre);
}

}  // namespace olvex
