#include "crypto/codec_box_nacl.hpp"

#include "commun/base_etat.hpp"
#include "commun/probleme.hpp"
#include "commun/texte.hpp"
#include "crypto/condensat.hpp"
#include "crypto/derivation_cle.hpp"
#include "crypto/erreurs_chiffrement.hpp"
#include "crypto/serialisation.hpp"

namespace olvex {
namespace {

static_assert(crypto_box_PUBLICKEYBYTES == kTailleCle && crypto_box_SECRETKEYBYTES == kTailleCle);
static_assert(CodecBoxNaCl::kSurcout == crypto_box_NONCEBYTES + crypto_box_MACBYTES);

const unsigned char* brut(VueOctets iOctets) { return reinterpret_cast<const unsigned char*>(iOctets.data()); }
unsigned char* brut(std::span<std::byte> iOctets) { return reinterpret_cast<unsigned char*>(iOctets.data()); }

[[noreturn]] void clePubInvalide(std::string_view iDetails, const Json& iPrivees = Json::object()) {
    throw ErreurTraitement({.titre = "Cle publique invalide.", .details = std::string(iDetails), .privees = iPrivees});
}

void exigerAsymetrique(FormatsChiffrement iFormat) {
    if (!estAsymetrique(iFormat))
        throw ErreurTraitement({.titre = "Format de chiffrement non supporté",
                                .details = "Un codec NaCl ne chiffre qu'au format NaCl.Box.Bin ou NaCl.Box.Bin.Indirect.",
                                .privees = Json{{"format", valeur(iFormat)}},
                                .specialisation = CodeErreur::chiffrementFormatNonSupporte});
}

void exigerTailleSortie(bool iSuffisante) {
    if (!iSuffisante)
        throw ErreurTraitement({.titre = "Erreur de chiffrement",
                                .details = "Le tampon de sortie n'a pas la taille attendue."});
}

}  // namespace

CodecBoxNaCl::CodecBoxNaCl(std::optional<CleSecrete> iClePrv, const Cle& iClePub, FormatsChiffrement iFormat)
    : mClePrv(std::move(iClePrv)), mClePub(iClePub), mFormat(iFormat) {
    exigerAsymetrique(iFormat);
}

CodecBoxNaCl CodecBoxNaCl::depuisClePrivee(const CleSecrete& iClePrv, FormatsChiffrement iFormat) {
    Cle clePub;
    crypto_scalarmult_base(reinterpret_cast<unsigned char*>(clePub.data()), iClePrv.brut());
    return CodecBoxNaCl(iClePrv, clePub, iFormat);
}

CodecBoxNaCl CodecBoxNaCl::depuisClePrv(VueOctets iCleRacine, FormatsChiffrement iFormat,
                                        const std::optional<std::string>& iTag) {
    exigerAsymetrique(iFormat);
    return depuisClePrivee(derivationCle(iCleRacine, std::string(valeur(iFormat)) + "_" + iTag.value_or("")),
                           iFormat);
}

CodecBoxNaCl CodecBoxNaCl::depuisClePub(VueOctets iClePub, FormatsChiffrement iFormat) {
    if (iClePub.size() != kTailleCle) clePubInvalide("Une clé publique fait 32 octets.");
    Cle clePub;
    std::copy(iClePub.begin(), iClePub.end(), clePub.begin());
    return CodecBoxNaCl(std::nullopt, clePub, iFormat);
}

CodecBoxNaCl CodecBoxNaCl::depuisClePubExport(std::string_view iExport) {
    const auto parties = decouper(iExport, '.');
    if (parties.size() != 3) clePubInvalide("Trop de parties différentes.", Json{{"nb_parties", parties.size()}});
    if (parties[0] != kPrefixeExport) clePubInvalide("Préfixe invalide.");
    if (CondensatClePub.condensatTxt(parties[1]) != parties[2]) clePubInvalide("Somme de contrôle invalide.");
    Octets clePub;
    try {
        clePub = SerializationBase64::TxtVersBinaire(parties[1]);
    } catch (const ErreurEntree&) {
        clePubInvalide("Une clé publique fait 32 octets.");
    }
    return depuisClePub(clePub);
}

CodecBoxNaCl CodecBoxNaCl::genCleExpediteur() {
    initialiserSodium();
    CleSecrete clePrv;
    randombytes_buf(clePrv.donnees(), kTailleCle);
    return depuisClePrivee(clePrv, FormatsChiffrement::naclBoxBin);
}

CodecBoxNaCl CodecBoxNaCl::chargerSignExpediteur(VueOctets iClePrv, FormatsChiffrement iFormat) {
    if (iClePrv.size() != kTailleCle) erreurSignatureMalFormee();
    return depuisClePrivee(CleSecrete(iClePrv), iFormat);
}

std::string CodecBoxNaCl::clePubSerSimple() const { return base64AvecRemplissage(mClePub); }

std::string CodecBoxNaCl::clePubExport() const {
    const auto cle = SerializationBase64::binaireVersTxt(mClePub);
    return std::string(kPrefixeExport) + "." + cle + "." + CondensatClePub.condensatTxt(cle);
}

void CodecBoxNaCl::enregistrerSignExpediteurDansBase(BaseEtat& ioBase) const {
    if (mFormat == FormatsChiffrement::naclBoxBinIndirect)
        throw ErreurTraitement({.titre = "Les codecs indirects ne doivent pas être enregistrés en base."});
    if (!mClePrv)
        throw ErreurTraitement({.titre = "Une clé privée est nécessaire pour enregistrer la signature expéditeur."});
    ioBase.enregistrerCV(kCleBaseExpediteur, std::string(formatChiffrement()) + " " + base64AvecRemplissage(mClePrv->vue()));
}

std::optional<CodecBoxNaCl> CodecBoxNaCl::chargerSignExpediteurDepuisBase(BaseEtat& ioBase) {
    const auto ligne = ioBase.lireCV(kCleBaseExpediteur);
    if (!ligne) return std::nullopt;
    const auto parties = decouper(*ligne, ' ');
    if (parties.size() != 2) erreurSignatureMalFormee();
    const auto format = formatDepuisTexte(parties[0]);
    if (!format || !estAsymetrique(*format)) erreurSignatureMalFormee();
    Octets clePrv;
    try {
        clePrv = SerializationBase64::TxtVersBinaire(parties[1]);
    } catch (const ErreurEntree&) {
        erreurSignatureMalFormee();
    }
    auto oCodec = chargerSignExpediteur(clePrv, *format);
    sodium_memzero(clePrv.data(), clePrv.size());
    return oCodec;
}

void CodecBoxNaCl::chiffrerDans(VueOctets iMessage, VueOctets iClePrvExpediteur, std::span<std::byte> oChiffre) const {
    if (iClePrvExpediteur.size() != kTailleCle) erreurSignatureMalFormee();
    exigerTailleSortie(oChiffre.size() == tailleChiffre(iMessage.size()));
    initialiserSodium();
    auto* nonce = brut(oChiffre);
    randombytes_buf(nonce, crypto_box_NONCEBYTES);
    if (crypto_box_easy(nonce + crypto_box_NONCEBYTES, brut(iMessage), iMessage.size(), nonce, brut(mClePub),
                        brut(iClePrvExpediteur)) != 0)
        throw ErreurTraitement({.titre = "Erreur de chiffrement",
                                .details = "La clé publique du destinataire est invalide.",
                                .privees = Json{{"type_chiffrement", formatChiffrement()}}});
}

Octets CodecBoxNaCl::chiffrer(VueOctets iMessage, VueOctets iClePrvExpediteur) const {
    Octets oChiffre(tailleChiffre(iMessage.size()));
    chiffrerDans(iMessage, iClePrvExpediteur, oChiffre);
    return oChiffre;
}

std::size_t CodecBoxNaCl::dechiffrerDans(VueOctets iChiffre, VueOctets iClePubExpediteur,
                                         std::span<std::byte> oMessage, std::string_view iIdMessage) const {
    if (!mClePrv)
        throw ErreurTraitement({.titre = "Une clé privée est nécessaire pour le déchiffrement",
                                .privees = Json{{"type_chiffrement", formatChiffrement()}},
                                .specialisation = CodeErreur::erreurDechiffrement});
    if (iChiffre.size() < kSurcout || iClePubExpediteur.size() != kTailleCle)
        erreurDecodageMessage(iIdMessage, formatChiffrement());
    const auto taille = tailleMaxMessage(iChiffre.size());
    exigerTailleSortie(oMessage.size() >= taille);
    initialiserSodium();
    // libsodium checks the tag before writing any plaintext.
    if (crypto_box_open_easy(brut(oMessage), brut(iChiffre) + crypto_box_NONCEBYTES,
                             iChiffre.size() - crypto_box_NONCEBYTES, brut(iChiffre), brut(iClePubExpediteur),
                             mClePrv->brut()) != 0)
        erreurDecodageMessage(iIdMessage, formatChiffrement());
    return taille;
}

Octets CodecBoxNaCl::dechiffrer(VueOctets iChiffre, VueOctets iClePubExpediteur, std::string_view iIdMessage) const {
    Octets oMessage(tailleMaxMessage(iChiffre.size()));
    oMessage.resize(dechiffrerDans(iChiffre, iClePubExpediteur, oMessage, iIdMessage));
    return oMessage;
}

}  // namespace olvex
