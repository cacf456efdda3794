#pragma once
// "Cryptography.Fernet.Bin": a Fernet token kept as raw bytes instead of its base64 text.
//   0x80 | timestamp (8 bytes, big-endian seconds) | IV (16) | AES-128-CBC, PKCS#7 | HMAC-SHA256 (32)
// The 32-byte Fernet key is the signing key (first 16 bytes) then the encryption key. Tokens
// carry no expiry: decryption never applies a time-to-live.
//
// A codec is immutable once built and shared by worker threads without locking.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/cle_secrete.hpp"
#include "crypto/formats_chiffrement.hpp"

namespace olvex {

class CodecFernet {
public:
    static constexpr FormatsChiffrement kFormat = FormatsChiffrement::fernetBin;
    // Keyrings from this integer version on encrypt with a key derived from the root key.
    static constexpr int kVersionDerivation = 61850;
    // Version, timestamp, IV and MAC around the ciphertext.
    static constexpr std::size_t kSurcout = 1 + 8 + 16 + 32;

    // From a keyring's (root key, timestamp tag, version text): the root key itself, or from
    // version 6.18.50 on the key derived with the tag "Cryptography.Fernet.Bin_<tag>". Without
    // root key every use fails.
    CodecFernet(const std::optional<CleSecrete>& iCleRacine, const std::optional<std::string>& iTag,
                const std::optional<std::string>& iVersion);
    // From the Fernet key itself.
    explicit CodecFernet(const CleSecrete& iCleFernet) : mCle(iCleFernet) {}

    std::string_view formatChiffrement() const { return valeur(kFormat); }

    // 57 + 16 × (n / 16 + 1) bytes.
    static std::size_t tailleChiffre(std::size_t iTailleMessage) { return kSurcout + 16 * (iTailleMessage / 16 + 1); }
    // Room a decryption needs: the plaintext is shorter than the token's AES part.
    static std::size_t tailleMaxMessage(std::size_t iTailleChiffre);

    // Encrypts into `oChiffre`, exactly `tailleChiffre(iMessage.size())` bytes.
    void chiffrerDans(VueOctets iMessage, std::span<std::byte> oChiffre) const;
    Octets chiffrer(VueOctets iMessage) const;
    // Checks the MAC (in constant time) and decrypts into `oMessage` (at least
    // `tailleMaxMessage(iChiffre.size())` bytes); returns the plaintext's length. `iIdMessage`
    // names the message in the error (a segment's digest, for instance).
    std::size_t dechiffrerDans(VueOctets iChiffre, std::span<std::byte> oMessage, std::string_view iIdMessage) const;
    // Into a fresh container of bytes or chars: a caller that hands the plaintext on as text
    // (an HTTP body) gets it without a copy.
    template <typename Conteneur = Octets>
    Conteneur dechiffrer(VueOctets iChiffre, std::string_view iIdMessage) const {
        Conteneur oMessage(tailleMaxMessage(iChiffre.size()), typename Conteneur::value_type{});
        oMessage.resize(dechiffrerDans(iChiffre, std::as_writable_bytes(std::span(oMessage)), iIdMessage));
        return oMessage;
    }

private:
    const CleSecrete& cle() const;

    std::optional<CleSecrete> mCle;
};

}  // namespace olvex
