/*
 * Builds, splits and verifies three-section tokens signed with ES256. signerJws encodes header and
 * payload, signs the joined text and appends the encoded signature. decouperJws undoes the
 * encoding but does not check the signature, so its header and payload stay unproven until
 * entreeSignee and signature have gone through verifierES256. OpenSSL produces and reads DER
 * signatures while the token carries two fixed 32-byte numbers, so signerES256 and verifierES256
 * convert between the two forms.
 */
#include "crypto/jeton_jws.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "commun/probleme.hpp"

namespace olvex {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kTailleCoordonnee = 32;

struct SupprimeurSsl {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, SupprimeurSsl>;

[[noreturn]] void jetonMalForme(std::string_view iDetails) {
    throw ErreurValidationJeton("", {.details = std::string(iDetails)});
}

Json objetJson(std::string_view iSection, std::string_view iQuoi) {
    // With exceptions turned off, invalid JSON gives a discarded value, which is not an object
    // either, so the test below catches bad syntax as well as arrays and plain numbers.
    Json oObjet = Json::parse(decoderBase64Url(iSection), nullptr, false);
    // The parser's message would quote the decoded claims: report the section only.
    if (!oObjet.is_object()) jetonMalForme(std::string(iQuoi) + " du jeton n'est pas un objet JSON.");
    return oObjet;
}

const unsigned char* octets(std::string_view iTexte) { return reinterpret_cast<const unsigned char*>(iTexte.data()); }

[[noreturn]] void echecSignature() {
    ERR_clear_error();
    throw ErreurTraitement({.titre = "Impossible de signer le jeton."});
}

}  // namespace

std::string encoderBase64Url(std::string_view iOctets) {
    std::string oTexte;
    oTexte.reserve((iOctets.size() * 4 + 2) / 3);
    std::uint32_t tampon = 0;
    int bits = 0;
    for (unsigned char c : iOctets) {
        tampon = (tampon << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            oTexte.push_back(kAlphabet[(tampon >> bits) & 0x3F]);
        }
    }
    // One or two bytes past a group of three leave 2 or 4 bits, shifted left so that zeros fill
    // the last character. The byte 0x4D gives 19 (T), then its last bits 01 become 010000, which
    // is 16 (Q): TQ.
    if (bits > 0) oTexte.push_back(kAlphabet[(tampon << (6 - bits)) & 0x3F]);
    return oTexte;
}

std::string decoderBase64Url(std::string_view iTexte) {
    if (iTexte.size() % 4 == 1) jetonMalForme("Une section du jeton n'a pas une longueur base64url valide.");
    std::string oOctets;
    oOctets.reserve(iTexte.size() * 3 / 4);
    std::uint32_t tampon = 0;
    int bits = 0;
    for (char c : iTexte) {
        auto position = kAlphabet.find(c);
        if (position == std::string_view::npos) jetonMalForme("Une section du jeton n'est pas en base64url.");
        tampon = (tampon << 6) | static_cast<std::uint32_t>(position);
        bits += 6;
        // For TQ, 12 bits come in, 8 go out as 0x4D and four zeros remain; TR would leave 0001 and
        // be refused after the loop.
        if (bits >= 8) {
            bits -= 8;
            oOctets.push_back(static_cast<char>((tampon >> bits) & 0xFF));
        }
    }
    // The bits past the last byte must be zero: a token has one text only.
    if ((tampon & ((1u << bits) - 1)) != 0) jetonMalForme("Une section du jeton n'est pas en base64url canonique.");
    return oOctets;
}

JwsDecoupe decouperJws(std::string_view iJeton) {
    auto point1 = iJeton.find('.');
    // A missing first dot carries npos into point2, so one test covers either dot missing; the
    // third search refuses a fourth section.
    auto point2 = point1 == std::string_view::npos ? point1 : iJeton.find('.', point1 + 1);
    if (point2 == std::string_view::npos || iJeton.find('.', point2 + 1) != std::string_view::npos)
        jetonMalForme("Le jeton doit comporter exactement trois sections.");
    JwsDecoupe oJws;
    oJws.entete = objetJson(iJeton.substr(0, point1), "L'en-tête");
    oJws.charge = objetJson(iJeton.substr(point1 + 1, point2 - point1 - 1), "Le contenu");
    // This view points into iJeton, so the token's characters must outlive the result. The
    // signature covers the text as received: dumping the parsed JSON again could change spacing or
    // key order and break verification.
    oJws.entreeSignee = iJeton.substr(0, point2);
    oJws.signature = decoderBase64Url(iJeton.substr(point2 + 1));
    return oJws;
}

std::string signerJws(const Json& iEntete, const Json& iCharge, const EVP_PKEY& iCle) {
    std::string entreeSignee;
    try {
        entreeSignee = encoderBase64Url(iEntete.dump()) + "." + encoderBase64Url(iCharge.dump());
    } catch (const Json::type_error&) {
        // Only texts that are not UTF-8 make the encoder fail; they cannot travel in a token.
        throw ErreurTraitement({.titre = "Le contenu du jeton n'est pas un texte UTF-8 valide."});
    }
    return entreeSignee + "." + encoderBase64Url(signerES256(iCle, entreeSignee));
}

std::string signerES256(const EVP_PKEY& iCle, std::string_view iDonnees) {
    Ptr<EVP_MD_CTX> contexte(EVP_MD_CTX_new());
    // The first EVP_DigestSign, given no output buffer, only reports the largest DER size; the
    // second signs and sets tailleDer to the bytes really written, which is why the parse below
    // uses it and not der.size().
    std::size_t tailleDer = 0;
    if (!contexte ||
        EVP_DigestSignInit(contexte.get(), nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(&iCle)) != 1 ||
        EVP_DigestSign(contexte.get(), nullptr, &tailleDer, octets(iDonnees), iDonnees.size()) != 1)
        echecSignature();
    std::string der(tailleDer, '\0');
    if (EVP_DigestSign(contexte.get(), reinterpret_cast<unsigned char*>(der.data()), &tailleDer, octets(iDonnees),
                       iDonnees.size()) != 1)
        echecSignature();
    const unsigned char* curseur = octets(der);
    Ptr<ECDSA_SIG> signature(d2i_ECDSA_SIG(nullptr, &curseur, static_cast<long>(tailleDer)));
    if (!signature) echecSignature();
    std::string oBrute(2 * kTailleCoordonnee, '\0');
    auto* sortie = reinterpret_cast<unsigned char*>(oBrute.data());
    // Each number is left-padded with zeros to 32 bytes: an r that fits in 31 bytes starts with
    // 0x00, and s still begins at offset 32. A number too large for 32 bytes, as a bigger curve
    // can give, makes the call return -1.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), sortie, kTailleCoordonnee) < 0 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), sortie + kTailleCoordonnee, kTailleCoordonnee) < 0)
        echecSignature();
    return oBrute;
}

bool verifierES256(const EVP_PKEY& iCle, std::string_view iDonnees, std::string_view iSignatureBrute) {
    if (iSignatureBrute.size() != 2 * kTailleCoordonnee) return false;
    Ptr<ECDSA_SIG> signature(ECDSA_SIG_new());
    Ptr<BIGNUM> r(BN_bin2bn(octets(iSignatureBrute), kTailleCoordonnee, nullptr));
    Ptr<BIGNUM> s(BN_bin2bn(octets(iSignatureBrute) + kTailleCoordonnee, kTailleCoordonnee, nullptr));
    if (!signature || !r || !s || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) {
        ERR_clear_error();
        throw std::bad_alloc();
    }
    // ECDSA_SIG_set0 has taken ownership of both numbers, and without these releases they would be
    // freed twice. Until it succeeds they belong to r and s, which free them on the throw above.
    r.release();
    s.release();
    unsigned char* derBrut = nullptr;
    int tailleDer = i2d_ECDSA_SIG(signature.get(), &derBrut);
    Ptr<unsigned char> der(derBrut);
    Ptr<EVP_MD_CTX> contexte(EVP_MD_CTX_new());
    bool oValide =
        tailleDer > 0 && contexte &&
        EVP_DigestVerifyInit(contexte.get(), nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(&iCle)) == 1 &&
        EVP_DigestVerify(contexte.get(), der.get(), static_cast<std::size_t>(tailleDer), octets(iDonnees),
                         iDonnees.size()) == 1;
    ERR_clear_error();
    return oValide;
}

}  // namespace olvex
