#pragma once
// "NaCl.Box.Bin" and "NaCl.Box.Bin.Indirect": libsodium crypto_box (X25519, XSalsa20-Poly1305)
// from a sender's private key to a recipient's public key, laid out as
//   nonce (24 random bytes) | Poly1305 tag (16) | ciphertext (as long as the plaintext)
//
// A codec always holds a public key, and a private key when it can decrypt. It is immutable
// once built and shared by worker threads without locking.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/cle_secrete.hpp"
#include "crypto/formats_chiffrement.hpp"

namespace olvex {

class BaseEtat;

class CodecBoxNaCl {
public:
    // State-database key of the sender key pair (the sender's signature).
    static constexpr std::string_view kCleBaseExpediteur = "NaCl.Expediteur";
    static constexpr std::string_view kPrefixeExport = "mpub";
    static constexpr std::size_t kSurcout = 24 + 16;

    // Private key = derivationCle(root key, "<format>_<tag>"), whatever the keyring's version.
    static CodecBoxNaCl depuisClePrv(VueOctets iCleRacine, FormatsChiffrement iFormat,
                                     const std::optional<std::string>& iTag);
    // Encrypts only. `iClePub` must be 32 bytes.
    static CodecBoxNaCl depuisClePub(VueOctets iClePub, FormatsChiffrement iFormat = FormatsChiffrement::naclBoxBin);
    // Checks and decodes "mpub.<key>.<checksum>"; format "NaCl.Box.Bin".
    static CodecBoxNaCl depuisClePubExport(std::string_view iExport);
    // A new sender key pair from the system's secure random source.
    static CodecBoxNaCl genCleExpediteur();
    static CodecBoxNaCl chargerSignExpediteur(VueOctets iClePrv,
                                              FormatsChiffrement iFormat = FormatsChiffrement::naclBoxBin);

    const Cle& clePub() const { return mClePub; }
    // URL-safe base64 with padding (44 characters).
    std::string clePubSerSimple() const;
    // "mpub" "." unpadded base64 (43) "." CondensatClePub of that text (8): 57 characters.
    std::string clePubExport() const;
    const std::optional<CleSecrete>& clePrv() const { return mClePrv; }
    FormatsChiffrement format() const { return mFormat; }
    std::string_view formatChiffrement() const { return valeur(mFormat); }

    // Writes the sender-key row "<format> <base64 of the private key>", replacing any other.
    void enregistrerSignExpediteurDansBase(BaseEtat& ioBase) const;
    // The stored sender key pair, or nothing when none was ever stored.
    static std::optional<CodecBoxNaCl> chargerSignExpediteurDepuisBase(BaseEtat& ioBase);

    static std::size_t tailleChiffre(std::size_t iTailleMessage) { return iTailleMessage + kSurcout; }
    static std::size_t tailleMaxMessage(std::size_t iTailleChiffre) {
        return iTailleChiffre > kSurcout ? iTailleChiffre - kSurcout : 0;
    }

    // Box from the sender (`iClePrvExpediteur`, 32 bytes) to this codec's public key, written into
    // `oChiffre` (exactly `tailleChiffre(iMessage.size())` bytes).
    void chiffrerDans(VueOctets iMessage, VueOctets iClePrvExpediteur, std::span<std::byte> oChiffre) const;
    Octets chiffrer(VueOctets iMessage, VueOctets iClePrvExpediteur) const;
    // Opens a box from that sender with this codec's private key, into `oMessage` (at least
    // `tailleMaxMessage(iChiffre.size())` bytes); returns the plaintext's length.
    std::size_t dechiffrerDans(VueOctets iChiffre, VueOctets iClePubExpediteur, std::span<std::byte> oMessage,
                               std::string_view iIdMessage) const;
    Octets dechiffrer(VueOctets iChiffre, VueOctets iClePubExpediteur, std::string_view iIdMessage) const;

private:
    CodecBoxNaCl(std::optional<CleSecrete> iClePrv, const Cle& iClePub, FormatsChiffrement iFormat);
    static CodecBoxNaCl depuisClePrivee(const CleSecrete& iClePrv, FormatsChiffrement iFormat);

    std::optional<CleSecrete> mClePrv;
    Cle mClePub;
    FormatsChiffrement mFormat;
};

}  // namespace olvex
