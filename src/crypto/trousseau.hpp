#pragma once
// The user's keyring: one 32-byte root key with the version of the program that created it and
// its creation timestamp, from which the working keys are derived.
//
// Database line ("Trousseau" row): "<root format> <base64 key, padded> <version> <timestamp>".
// Export form: that line in unpadded URL-safe base64, the text a user keeps.
//
// The key never changes once loaded or created. The reentrant mutex guards loading, key creation
// and the first build of the codecs, which are then cached for the keyring's life (each costs an
// Argon2id derivation); encrypting and decrypting with them needs no lock.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/cle_secrete.hpp"
#include "crypto/codec_box_nacl.hpp"
#include "crypto/codec_fernet.hpp"

namespace olvex {

class BaseEtat;

class Trousseau {
public:
    static constexpr std::string_view kCleBase = "Trousseau";
    static constexpr std::string_view kFormatRootKey = "Random32.RootKey";
    // The root format of older keyrings, still read and written back unchanged.
    static constexpr std::string_view kFormatRootFernet = "Cryptography.Fernet.Bin";

    Trousseau() = default;
    Trousseau(Trousseau&& ioAutre);
    Trousseau& operator=(Trousseau&&) = delete;
    Trousseau(const Trousseau&) = delete;
    Trousseau& operator=(const Trousseau&) = delete;

    bool possedeAuMoinsUneCle() const;
    // Fails with `trousseauPasDeCle` when the keyring is empty.
    void assertCleBinaire() const;
    // major × 10000 + minor × 100 + patch; 0 until a key is loaded.
    int version() const;
    std::optional<CleSecrete> cleRacine() const;

    static std::optional<std::string> extraireTxtBase(BaseEtat& ioBase);
    void enregistrerDansBase(BaseEtat& ioBase) const;
    // Loads the first line of the text (a warning is traced when there are more); an empty text
    // loads nothing.
    void remplirDepuisBase(std::string_view iTexte);
    void remplirDepuisSerialisation(std::string_view iExport);
    // A random key stamped with this program's version and the current local time.
    void ajouterCleAleatoire();

    std::string serialiserBase() const;
    std::string serialiserExport() const;

    // Built at the first call, then cached. Without key, the Fernet codec fails on every use.
    const CodecFernet& fernet() const;
    // Builds the same codec as `fernet` from copies of the key material, so that it can run on
    // another thread after this keyring is gone.
    std::function<CodecFernet()> fabriqueFernet() const;
    // Built at the first call with `iFormat`, then the same codec whatever the format asked.
    const CodecBoxNaCl& nacl(FormatsChiffrement iFormat = FormatsChiffrement::naclBoxBin) const;

private:
    mutable std::recursive_mutex mMutex;
    std::optional<CleSecrete> mCleRacine;
    std::optional<std::string> mVersion;
    int mVersionEntiere = 0;
    std::optional<std::string> mHorodatage;
    mutable std::optional<CodecFernet> mFernet;
    mutable std::optional<CodecBoxNaCl> mNaCl;
    std::string mFormatRacine{kFormatRootKey};
};

// The user's keyring from the state database, or `ErreurConfiguration` "Trousseau inexistant".
Trousseau chargerTrousseau(BaseEtat& ioBase);

}  // namespace olvex
