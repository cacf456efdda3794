/*
 * Reads an OpenSSH Ed25519 public key and checks detached signatures with it through OpenSSL.
 * chargerCleVerifMaj reads a bounded file and hands its text to depuisTexte, which decodes the
 * base64 body, takes its two length-prefixed fields and builds the key that verifier uses. A
 * malformed key ends in a configuration error, a failed check in ErreurSignatureMaj.
 */
#include "crypto/ed25519_maj.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace olvex {
namespace {

constexpr std::string_view kTypeCle = "ssh-ed25519";
constexpr std::size_t kTailleClePublique = 32;
// A public key line is short; anything bigger is not one.
constexpr std::size_t kTailleMaxFichier = 16 * 1024;

[[noreturn]] void cleInvalide() {
    // OpenSSL's error queue belongs to the thread; entries left there could be taken for the
    // failure of a later call.
    ERR_clear_error();
    throw ErreurConfiguration({.titre = "Clé de vérification des mises à jour invalide.",
                               .details = "La clé doit être une clé publique Ed25519 au format OpenSSH.",
                               .specialisation = CodeErreur::configurationInvalide});
}

std::string decoderBase64(std::string_view iTexte) {
    // An upper bound, cut down at the end. A normal key blob is 4 + 11 + 4 + 32 = 51 bytes, or 68
    // characters, for which 54 bytes are reserved.
    std::string oOctets(iTexte.size() / 4 * 3 + 3, '\0');
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> contexte(EVP_ENCODE_CTX_new(),
                                                                             EVP_ENCODE_CTX_free);
    if (!contexte || iTexte.size() % 4 != 0) cleInvalide();
    EVP_DecodeInit(contexte.get());
    int taille = 0, fin = 0;
    auto* sortie = reinterpret_cast<unsigned char*>(oOctets.data());
    // Zero is not a failure here: it means the end of the data was reached, for instance after
    // padding. Only a negative result is an error.
    if (EVP_DecodeUpdate(contexte.get(), sortie, &taille, reinterpret_cast<const unsigned char*>(iTexte.data()),
                         static_cast<int>(iTexte.size())) < 0 ||
        EVP_DecodeFinal(contexte.get(), sortie + taille, &fin) != 1)
        cleInvalide();
    oOctets.resize(static_cast<std::size_t>(taille + fin));
    return oOctets;
}

// One length-prefixed field of the OpenSSH wire format.
std::string_view lireChamp(std::string_view& ioBlob) {
    if (ioBlob.size() < 4) cleInvalide();
    std::size_t taille = 0;
    // Big-endian length: the bytes 0, 0, 0, 11 announce 11 bytes, the size of "ssh-ed25519".
    for (int i = 0; i < 4; ++i) taille = (taille << 8) | static_cast<unsigned char>(ioBlob[i]);
    // Subtracting from the size, already known to be at least 4, avoids an addition that could
    // overflow.
    if (ioBlob.size() - 4 < taille) cleInvalide();
    auto oChamp = ioBlob.substr(4, taille);
    // Moves the caller's view past the field, so successive calls read successive fields. The
    // views point into the caller's buffer, which must outlive them.
    ioBlob.remove_prefix(4 + taille);
    return oChamp;
}

}  // namespace

ErreurSignatureMaj::ErreurSignatureMaj()
    : ErreurSecurite({.titre = "Signature Ed25519 invalide.",
                      .details = "La signature ne correspond pas aux données avec la clé de livraison."}) {}

CleVerifMaj CleVerifMaj::depuisTexte(std::string_view iLigne) {
    constexpr std::string_view kBlancs = " \t\r\n";
    auto debutType = iLigne.find_first_not_of(kBlancs);
    if (debutType == std::string_view::npos) cleInvalide();
    auto finType = iLigne.find_first_of(kBlancs, debutType);
    if (finType == std::string_view::npos || iLigne.substr(debutType, finType - debutType) != kTypeCle)
        cleInvalide();
    auto debutCorps = iLigne.find_first_not_of(kBlancs, finType);
    if (debutCorps == std::string_view::npos) cleInvalide();
    // Without a comment or line end after the body, the search gives npos and the minimum falls
    // back to the end of the text. Whatever follows the body is ignored.
    auto finCorps = std::min(iLigne.find_first_of(kBlancs, debutCorps), iLigne.size());

    const std::string blob = decoderBase64(iLigne.substr(debutCorps, finCorps - debutCorps));
    std::string_view reste = blob;
    // The type is repeated inside the encoded key and must agree with the line's.
    if (lireChamp(reste) != kTypeCle) cleInvalide();
    auto brute = lireChamp(reste);
    // Exactly 32 bytes, and nothing after them.
    if (brute.size() != kTailleClePublique || !reste.empty()) cleInvalide();
    CleEvp cle(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(brute.data()), brute.size()));
    if (!cle) cleInvalide();
    return CleVerifMaj(std::move(cle));
}

void CleVerifMaj::verifier(std::span<const std::byte> iSignature, std::span<const std::byte> iDonnees) const {
    if (iSignature.size() != kLongeurSignMaj) throw ErreurSignatureMaj();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> contexte(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing and takes the message in
    // one call. Results are compared with 1 because OpenSSL also reports errors with other values
    // than 0.
    const bool valide =
        contexte && EVP_DigestVerifyInit(contexte.get(), nullptr, nullptr, nullptr, mCle.get()) == 1 &&
        EVP_DigestVerify(contexte.get(), reinterpret_cast<const unsigned char*>(iSignature.data()), iSignature.size(),
                         reinterpret_cast<const unsigned char*>(iDonnees.data()), iDonnees.size()) == 1;
    ERR_clear_error();
    if (!valide) throw ErreurSignatureMaj();
}

CleVerifMaj chargerCleVerifMaj(const std::filesystem::path& iChemin) {
    std::ifstream fichier(iChemin, std::ios::binary);
    std::string contenu;
    if (fichier) {
        // One byte over the limit, so that a file that is too big shows itself by filling the
        // buffer.
        contenu.resize(kTailleMaxFichier + 1);
        fichier.read(contenu.data(), static_cast<std::streamsize>(contenu.size()));
        contenu.resize(static_cast<std::size_t>(fichier.gcount()));
    }
    // A file shorter than the buffer sets both failbit and eofbit; failure without end of file
    // means that it could not be opened or read.
    if (!fichier && !fichier.eof())
        throw ErreurConfiguration({.titre = "Impossible de lire la clé de vérification des mises à jour.",
                                   .privees = Json{{"chemin_cle", iChemin.string()}},
                                   .specialisation = CodeErreur::configurationInvalide});
    if (contenu.size() > kTailleMaxFichier) cleInvalide();
    return CleVerifMaj::depuisTexte(contenu);
}

}  // namespace olvex
