#pragma once
// What segment packaging encrypts through: one adapter per run, shared read-only by the segment
// workers. `chiffrerDans` writes into a buffer the caller sized with `tailleChiffre`, so a
// segment is never copied beyond its ciphertext.
#include <future>
#include <span>
#include <string_view>

#include "crypto/codec_box_nacl.hpp"
#include "crypto/codec_fernet.hpp"

namespace olvex {

class Trousseau;

class AdaptateurChiffrement {
public:
    virtual ~AdaptateurChiffrement() = default;

    Octets chiffrer(VueOctets iMessage) const;
    virtual std::string_view format() const = 0;

    virtual std::size_t tailleChiffre(std::size_t iTailleMessage) const = 0;
    // `oChiffre` holds exactly `tailleChiffre(iMessage.size())` bytes.
    virtual void chiffrerDans(VueOctets iMessage, std::span<std::byte> oChiffre) const = 0;
};

// "Cryptography.Fernet.Bin" with the keyring's Fernet key.
// The key derivation (Argon2id, a good fraction of a second) starts at construction on its own
// thread, so the run's start-up goes on beside it; the first encryption waits for it and raises
// its error, if any.
class AdaptateurFernet final : public AdaptateurChiffrement {
public:
    explicit AdaptateurFernet(const Trousseau& iTrousseau);

    std::string_view format() const override { return valeur(CodecFernet::kFormat); }
    std::size_t tailleChiffre(std::size_t iTailleMessage) const override {
        return CodecFernet::tailleChiffre(iTailleMessage);
    }
    void chiffrerDans(VueOctets iMessage, std::span<std::byte> oChiffre) const override {
        mCodec.get().chiffrerDans(iMessage, oChiffre);
    }

private:
    std::shared_future<CodecFernet> mCodec;
};

// A box from the sender's private key to a recipient's public key, in an asymmetric format.
class AdaptateurNaCl final : public AdaptateurChiffrement {
public:
    AdaptateurNaCl(VueOctets iClePub, VueOctets iClePrvExpediteur,
                   FormatsChiffrement iFormat = FormatsChiffrement::naclBoxBin);

    std::string_view format() const override { return mCodec.formatChiffrement(); }
    std::size_t tailleChiffre(std::size_t iTailleMessage) const override {
        return CodecBoxNaCl::tailleChiffre(iTailleMessage);
    }
    void chiffrerDans(VueOctets iMessage, std::span<std::byte> oChiffre) const override {
        mCodec.chiffrerDans(iMessage, mClePrvExpediteur.vue(), oChiffre);
    }

private:
    CodecBoxNaCl mCodec;
    CleSecrete mClePrvExpediteur;
};

}  // namespace olvex
