#pragma once
// JWS compact serialisation with ES256: base64url sections without padding, signatures
// carried as the 64-byte r‖s form rather than OpenSSL's DER.
#include <openssl/types.h>

#include <string>
#include <string_view>

#include "commun/codec.hpp"

namespace olvex {

std::string encoderBase64Url(std::string_view iOctets);
// Strict: URL-safe alphabet only, no padding; raises ErreurValidationJeton otherwise.
std::string decoderBase64Url(std::string_view iTexte);

// The three sections of a token, decoded.
struct JwsDecoupe {
    Json entete;
    Json charge;
    std::string_view entreeSignee;  // "header.payload", as received
    std::string signature;          // raw bytes
};

// Raises ErreurValidationJeton unless the text is three base64url sections whose first two
// are JSON objects. The token itself never enters the error.
JwsDecoupe decouperJws(std::string_view iJeton);

// Signs header and payload (compact JSON) with a P-256 key.
std::string signerJws(const Json& iEntete, const Json& iCharge, const EVP_PKEY& iCle);

std::string signerES256(const EVP_PKEY& iCle, std::string_view iDonnees);
// False for any signature that does not verify, including one of the wrong length.
bool verifierES256(const EVP_PKEY& iCle, std::string_view iDonnees, std::string_view iSignatureBrute);

}  // namespace olvex
