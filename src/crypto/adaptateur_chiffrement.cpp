/*
 * Builds the encryption adapters and checks their keys up front, so a missing or badly sized key
 * fails at construction, not at the first segment. The allocating chiffrer is a wrapper that sizes
 * a buffer and hands it to the adapter's chiffrerDans.
 */
#include "crypto/adaptateur_chiffrement.hpp"

#include "commun/probleme.hpp"
#include "crypto/erreurs_chiffrement.hpp"
#include "crypto/trousseau.hpp"

namespace olvex {
namespace {

const Trousseau& trousseauAvecCle(const Trousseau& iTrousseau) {
    if (!iTrousseau.possedeAuMoinsUneCle())
        throw ErreurTraitement({.titre = "Aucune clé de déchiffrement des données fournie."});
    return iTrousseau;
}

CleSecrete clePrvExpediteur(VueOctets iClePrv) {
    if (iClePrv.size() != kTailleCle) erreurSignatureMalFormee();
    return CleSecrete(iClePrv);
}

}  // namespace

Octets AdaptateurChiffrement::chiffrer(VueOctets iMessage) const {
    Octets oChiffre(tailleChiffre(iMessage.size()));
    chiffrerDans(iMessage, oChiffre);
    return oChiffre;
}

// The keyring check and fabriqueFernet() run on the calling thread; only the callable it returns
// runs on the new one.
AdaptateurFernet::AdaptateurFernet(const Trousseau& iTrousseau)
    : mCodec(std::async(std::launch::async, trousseauAvecCle(iTrousseau).fabriqueFernet()).share()) {}

AdaptateurNaCl::AdaptateurNaCl(VueOctets iClePub, VueOctets iClePrvExpediteur, FormatsChiffrement iFormat)
    : mCodec(CodecBoxNaCl::depuisClePub(iClePub, iFormat)), mClePrvExpediteur(clePrvExpediteur(iClePrvExpediteur)) {}

}  // namespace olvex
