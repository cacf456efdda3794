/*
 * Assembles the claims of tokens and storage proofs as JSON objects and signs them.
 * `construireJeton` and `construirePreuve` each fill their own set of claims, then both go through
 * `signer`, which checks the algorithm before it loads the private key. In the other direction,
 * `decodageSansVerification` only extracts claims, and `assertPresenceEtTailleJeton` lets a caller
 * bound the size of a token before decoding it.
 */
#include "crypto/jeton.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/jeton_jws.hpp"

namespace olvex {
namespace {

// The claims every token gets; an extra claim may only replace them when allowed.
constexpr std::array<std::string_view, 7> kReservees{
    CleJetons::performateur, CleJetons::role,         CleJetons::version,  CleJetons::destinataire,
    CleJetons::expiration,   CleJetons::dateEmission, CleJetons::ressource,
};

// Whole seconds since the Unix epoch, rounded down, so the issue date is not ahead of the clock
// that was read.
std::int64_t maintenant() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

Json versJson(const DestinataireJeton& iDestinataire) {
    if (const auto* un = std::get_if<TexteJeton>(&iDestinataire)) return un->texte();
    return versListeJson(std::get<std::vector<TexteJeton>>(iDestinataire));
}

// `signerJws` signs with ES256 whatever the header says. Refusing other names here is what keeps
// the "alg" field from announcing an algorithm that was not used.
std::string signer(const Json& iRevendications, std::string_view iClePrivee, std::string_view iAlgorithme) {
    if (iAlgorithme != kDefautAlgoEnc)
        throw ErreurTraitement({.titre = "Algorithme de signature non supporté.",
                                .publiques = Json{{"algorithme", iAlgorithme}, {"supporte", kDefautAlgoEnc}}});
    auto cle = chargerClePriveeEcdsa(iClePrivee);
    return signerJws(Json{{"alg", iAlgorithme}, {"typ", "JWT"}}, iRevendications, *cle);
}

}  // namespace

std::string construireJeton(std::string_view iClePrivee, const TexteJeton& iPerformateur, const TexteJeton& iRole,
                            const std::optional<DestinataireJeton>& iDestinataire,
                            const std::vector<TexteJeton>& iRessources, std::int64_t iValidite,
                            const Json& iSupplementaires, std::string_view iAlgorithme, bool iSurchargeAutorisee) {
    // One clock reading serves both dates, so they differ by exactly `iValidite`: issued at 1000
    // with a validity of 3600, a token expires at 4600.
    const auto instant = maintenant();
    Json revendications{
        {CleJetons::performateur, iPerformateur.texte()},
        {CleJetons::role, iRole.texte()},
        {CleJetons::version, kIdVersionCh()},
        {CleJetons::destinataire, iDestinataire ? versJson(*iDestinataire) : Json(nullptr)},
        {CleJetons::expiration, instant + iValidite},
        {CleJetons::dateEmission, instant},
        {CleJetons::ressource, versListeJson(iRessources)},
    };
    // An absent audience is left out rather than written as null.
    if (!iDestinataire) revendications.erase(CleJetons::destinataire);
    // Checked before the merge because `update` raises the JSON library's own exception on a value
    // that is not an object. An empty object is accepted and adds nothing.
    if (!iSupplementaires.is_object())
        throw ErreurTraitement({.titre = "Les revendications supplémentaires d'un jeton doivent former un objet."});
    for (const auto& element : iSupplementaires.items()) {
        // The key is compared with the fixed list, not with the claims present, so an extra
        // audience is refused even when `iDestinataire` is absent.
        if (!iSurchargeAutorisee && std::ranges::find(kReservees, element.key()) != kReservees.end())
            throw ErreurTraitement({.titre = "Impossible d'ajouter une valeur réservée à un jeton.",
                                    .privees = Json{{"revendications", revendications},
                                                    {"supplementaires", iSupplementaires}}});
    }
    // `update` overwrites equal keys. When overriding is allowed the extra claims therefore win,
    // and may bring back the audience erased above; otherwise the loop has ruled out reserved keys
    // and this can only add.
    revendications.update(iSupplementaires);
    return signer(revendications, iClePrivee, iAlgorithme);
}

// Unlike `construireJeton`, the role is fixed to `Role::cibleStockage`, the audience is mandatory,
// no version claim is written and no extra claims are taken. The single resource is still wrapped
// in an array.
std::string construirePreuve(std::string_view iCondensatBloc, std::uint64_t iTailleBloc,
                             std::string_view iClePrivee, const TexteJeton& iPerformateur,
                             const TexteJeton& iDestinataire, const TexteJeton& iRessource,
                             std::string_view iDelegue, std::int64_t iValidite, std::string_view iAlgorithme) {
    const auto instant = maintenant();
    Json revendications{
        {CleJetons::condensatBloc, iCondensatBloc},
        {CleJetons::tailleBloc, iTailleBloc},
        {CleJetons::performateur, iPerformateur.texte()},
        {CleJetons::role, valeur(Role::cibleStockage)},
        {CleJetons::delegue, iDelegue},
        {CleJetons::destinataire, iDestinataire.texte()},
        {CleJetons::expiration, instant + iValidite},
        {CleJetons::dateEmission, instant},
        {CleJetons::ressource, Json::array({iRessource.texte()})},
    };
    return signer(revendications, iClePrivee, iAlgorithme);
}

// All three sections must decode, even though only the claims are kept: a signature that is not
// base64url also raises an exception.
Json decodageSansVerification(std::string_view iJeton) { return decouperJws(iJeton).charge; }

// The limit is inclusive and counts bytes: with `iTailleMax` at 10, a token of 10 bytes passes and
// one of 11 is refused. The error carries the size, not the token.
void assertPresenceEtTailleJeton(std::string_view iJeton, std::size_t iTailleMax) {
    if (iJeton.empty())
        throw ErreurSecurite({.titre = "Jeton manquant",
                              .details = "Le jeton est nécessaire pour l'inscription.",
                              .specialisation = CodeErreur::authJetonManquant});
    if (iJeton.size() > iTailleMax)
        throw ErreurSecurite({.titre = "Le jeton dépasse la taille autorisée.",
                              .details = "Le jeton dépasse la taille maximale autorisée de " +
                                         std::to_string(iTailleMax) + " octets.",
                              .privees = Json{{"taille_jeton", iJeton.size()}},
                              .specialisation = CodeErreur::authJetonTropLong});
}

}  // namespace olvex
