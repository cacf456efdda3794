#include "crypto/adaptateur_chiffrement.hpp"

#include "commun/probleme.hpp"
#include "crypto/erreurs_chiffrement.hpp"
#include "crypto/trousseau.hpp"

namespace olvex {
namespace {

const CodecFernet& codecFernet(const Trousseau& iTrousseau) {
    if (!iTrousseau.possedeAuMoinsUneCle())
        throw ErreurTraitement({.titre = "Aucune clé de déchiffrement des données fournie."});
    return iTrousseau.fernet();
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

AdaptateurFernet::AdaptateurFernet(const Trousseau& iTrousseau) : mCodec(codecFernet(iTrousseau)) {}

AdaptateurNaCl::AdaptateurNaCl(VueOctets iClePub, VueOctets iClePrvExpediteur, FormatsChiffrement iFormat)
    : mCodec(CodecBoxNaCl::depuisClePub(iClePub, iFormat)), mClePrvExpediteur(clePrvExpediteur(iClePrvExpediteur)) {}

}  // namespace olvex
