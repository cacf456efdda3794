#include "crypto/codec_fernet.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <ctime>
#include <memory>
#include <stdexcept>

#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "crypto/derivation_cle.hpp"
#include "crypto/erreurs_chiffrement.hpp"

namespace olvex {
namespace {

constexpr unsigned char kVersionJeton = 0x80;
constexpr std::size_t kTailleEntete = 1 + 8 + 16;
constexpr std::size_t kTailleIV = 16;
constexpr std::size_t kTailleMac = 32;
constexpr std::size_t kTailleDemiCle = 16;
// Encryption and MAC walk the message together, one cache-sized piece at a time.
constexpr std::size_t kMorceau = 64 * 1024;

using CtxChiffre = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using CtxMac = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// Fetched once: an implicit fetch at every initialisation is costly in OpenSSL 3.
struct Algorithmes {
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> aes{EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr),
                                                                EVP_CIPHER_free};
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> hmac{EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free};
};

const Algorithmes& algorithmes() {
    static const Algorithmes sAlgorithmes;
    return sAlgorithmes;
}

[[noreturn]] void erreurOpenSSL(std::string_view iOperation) {
    throw ErreurTraitement({.titre = "Erreur de chiffrement",
                            .details = "L'opération " + std::string(iOperation) + " d'OpenSSL a échoué."});
}

void exigerTaille(bool iSuffisante) {
    if (!iSuffisante)
        throw ErreurTraitement({.titre = "Erreur de chiffrement",
                                .details = "Le tampon de sortie n'a pas la taille attendue."});
}

// HMAC-SHA256 keyed with the signing half of the Fernet key.
CtxMac macInitialise(const CleSecrete& iCle) {
    CtxMac oMac(EVP_MAC_CTX_new(algorithmes().hmac.get()), EVP_MAC_CTX_free);
    char sha256[] = "SHA256";
    OSSL_PARAM parametres[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256, 0),
                               OSSL_PARAM_construct_end()};
    if (!oMac || EVP_MAC_init(oMac.get(), iCle.brut(), kTailleDemiCle, parametres) != 1) return {nullptr, EVP_MAC_CTX_free};
    return oMac;
}

int versionEntiere(const std::string& iVersion) {
    try {
        return versVersionEntiere(decoderVersion(iVersion));
    } catch (const std::logic_error&) {
        throw ErreurEntree({.titre = "Version de trousseau invalide",
                            .details = "La version d'une clé est faite de trois nombres séparés par des points.",
                            .specialisation = CodeErreur::argumentInvalide});
    }
}

}  // namespace

CodecFernet::CodecFernet(const std::optional<CleSecrete>& iCleRacine, const std::optional<std::string>& iTag,
                         const std::optional<std::string>& iVersion) {
    if (!iCleRacine) return;
    if (iVersion && versionEntiere(*iVersion) >= kVersionDerivation)
        mCle = derivationCle(iCleRacine->vue(), std::string(valeur(kFormat)) + "_" + iTag.value_or(""));
    else
        mCle = *iCleRacine;
}

const CleSecrete& CodecFernet::cle() const {
    if (!mCle) erreurPasDeCle();
    return *mCle;
}

std::size_t CodecFernet::tailleMaxMessage(std::size_t iTailleChiffre) {
    return iTailleChiffre > kSurcout ? iTailleChiffre - kSurcout : 0;
}

void CodecFernet::chiffrerDans(VueOctets iMessage, std::span<std::byte> oChiffre) const {
    const auto& k = cle();
    exigerTaille(oChiffre.size() == tailleChiffre(iMessage.size()));
    auto* sortie = reinterpret_cast<unsigned char*>(oChiffre.data());
    const auto* entree = reinterpret_cast<const unsigned char*>(iMessage.data());

    sortie[0] = kVersionJeton;
    const auto maintenant = static_cast<std::uint64_t>(std::time(nullptr));
    for (int i = 0; i < 8; ++i) sortie[1 + i] = static_cast<unsigned char>(maintenant >> (56 - 8 * i));
    initialiserSodium();
    randombytes_buf(sortie + 9, kTailleIV);

    CtxChiffre aes(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!aes || EVP_EncryptInit_ex2(aes.get(), algorithmes().aes.get(), k.brut() + kTailleDemiCle, sortie + 9,
                                    nullptr) != 1)
        erreurOpenSSL("EncryptInit");
    auto mac = macInitialise(k);
    if (!mac || EVP_MAC_update(mac.get(), sortie, kTailleEntete) != 1) erreurOpenSSL("MAC");

    std::size_t position = kTailleEntete;
    for (std::size_t lu = 0; lu < iMessage.size(); lu += kMorceau) {
        const auto taille = std::min(kMorceau, iMessage.size() - lu);
        int ecrits = 0;
        if (EVP_EncryptUpdate(aes.get(), sortie + position, &ecrits, entree + lu, static_cast<int>(taille)) != 1 ||
            EVP_MAC_update(mac.get(), sortie + position, static_cast<std::size_t>(ecrits)) != 1)
            erreurOpenSSL("EncryptUpdate");
        position += static_cast<std::size_t>(ecrits);
    }
    int ecrits = 0;
    if (EVP_EncryptFinal_ex(aes.get(), sortie + position, &ecrits) != 1 ||
        EVP_MAC_update(mac.get(), sortie + position, static_cast<std::size_t>(ecrits)) != 1)
        erreurOpenSSL("EncryptFinal");
    position += static_cast<std::size_t>(ecrits);
    std::size_t tailleMac = 0;
    if (EVP_MAC_final(mac.get(), sortie + position, &tailleMac, kTailleMac) != 1 || tailleMac != kTailleMac)
        erreurOpenSSL("MAC");
}

Octets CodecFernet::chiffrer(VueOctets iMessage) const {
    Octets oChiffre(tailleChiffre(iMessage.size()));
    chiffrerDans(iMessage, oChiffre);
    return oChiffre;
}

std::size_t CodecFernet::dechiffrerDans(VueOctets iChiffre, std::span<std::byte> oMessage,
                                        std::string_view iIdMessage) const {
    const auto& k = cle();
    const auto* entree = reinterpret_cast<const unsigned char*>(iChiffre.data());
    const auto taille = iChiffre.size();
    if (taille < kSurcout + 16 || (taille - kSurcout) % 16 != 0 || entree[0] != kVersionJeton)
        erreurDecodageMessage(iIdMessage, formatChiffrement());
    exigerTaille(oMessage.size() >= tailleMaxMessage(taille));
    auto* sortie = reinterpret_cast<unsigned char*>(oMessage.data());

    CtxChiffre aes(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!aes || EVP_DecryptInit_ex2(aes.get(), algorithmes().aes.get(), k.brut() + kTailleDemiCle, entree + 9,
                                    nullptr) != 1)
        erreurOpenSSL("DecryptInit");
    auto mac = macInitialise(k);
    if (!mac || EVP_MAC_update(mac.get(), entree, kTailleEntete) != 1) erreurOpenSSL("MAC");

    // The plaintext is released only once the MAC matched; until then a failure wipes it, and
    // the padding is looked at only after the MAC, so no failure tells anything about the key.
    std::size_t position = 0;
    const auto finCorps = taille - kTailleMac;
    bool valide = true;
    for (std::size_t lu = kTailleEntete; lu < finCorps && valide; lu += kMorceau) {
        const auto morceau = std::min(kMorceau, finCorps - lu);
        int ecrits = 0;
        valide = EVP_MAC_update(mac.get(), entree + lu, morceau) == 1 &&
                 EVP_DecryptUpdate(aes.get(), sortie + position, &ecrits, entree + lu, static_cast<int>(morceau)) == 1;
        position += static_cast<std::size_t>(ecrits);
    }
    unsigned char calcule[kTailleMac];
    std::size_t tailleMac = 0;
    valide = valide && EVP_MAC_final(mac.get(), calcule, &tailleMac, kTailleMac) == 1 && tailleMac == kTailleMac &&
             CRYPTO_memcmp(calcule, entree + finCorps, kTailleMac) == 0;
    int ecrits = 0;
    valide = valide && EVP_DecryptFinal_ex(aes.get(), sortie + position, &ecrits) == 1;
    if (!valide) {
        OPENSSL_cleanse(sortie, position);
        erreurDecodageMessage(iIdMessage, formatChiffrement());
    }
    return position + static_cast<std::size_t>(ecrits);
}

}  // namespace olvex
