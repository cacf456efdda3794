#pragma once
// Checking the Ed25519 signatures of update installers against the delivery key, an OpenSSH
// public key ("ssh-ed25519 AAAA… comment"). Signing belongs to the release process.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "commun/probleme.hpp"
#include "crypto/cles_ecdsa.hpp"

namespace olvex {

inline constexpr std::size_t kLongeurSignMaj = 64;

// The installer does not carry a valid signature of the delivery key.
class ErreurSignatureMaj : public ErreurSecurite {
public:
    ErreurSignatureMaj();
    std::string_view nomClasse() const override { return "ErreurSignatureMaj"; }
};

class CleVerifMaj {
public:
    // Raises ErreurConfiguration unless the line is an OpenSSH Ed25519 public key.
    static CleVerifMaj depuisTexte(std::string_view iLigne);

    // Raises ErreurSignatureMaj unless `iSignature` signs exactly `iDonnees`.
    void verifier(std::span<const std::byte> iSignature, std::span<const std::byte> iDonnees) const;

private:
    explicit CleVerifMaj(CleEvp iCle) : mCle(std::move(iCle)) {}
    CleEvp mCle;
};

CleVerifMaj chargerCleVerifMaj(const std::filesystem::path& iChemin);

}  // namespace olvex
