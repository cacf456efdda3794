#pragma once
// ECDSA P-256 signing keys as PEM texts: SEC 1 ("EC PRIVATE KEY") for private keys,
// SubjectPublicKeyInfo ("PUBLIC KEY") for public keys.
#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace olvex {

inline constexpr std::string_view kPrefixeClePrivee = "-----BEGIN EC PRIVATE KEY-----";

struct CoupleCles {
    std::string privee;
    std::string publique;
};

// A new P-256 pair.
CoupleCles genererCleAsymetrique();

// Raises ErreurSecurite (authPrefixeSignatureInvalide) unless the text starts like an EC private key.
void verifierClePrivee(std::string_view iPem);

// The base64 body of a PEM text, without its marker lines and surrounding blanks.
std::string extraireCle(std::string_view iPem);

struct SupprimeurCleEvp {
    void operator()(EVP_PKEY* iCle) const;
};
using CleEvp = std::unique_ptr<EVP_PKEY, SupprimeurCleEvp>;

// Load a P-256 key; anything else (other curve, other type, encrypted, garbage) raises
// ErreurConfiguration without echoing the text.
CleEvp chargerClePriveeEcdsa(std::string_view iPem);
CleEvp chargerClePubliqueEcdsa(std::string_view iPem);

std::string clePubliquePem(const EVP_PKEY& iCle);

}  // namespace olvex
