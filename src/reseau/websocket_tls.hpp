#pragma once
// TLS of the WebSocket ends: the client trusts the service's private authority only, the
// server presents its certificate, key and chain.
#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace olvex {

struct SupprimeurContexteTls {
    void operator()(SSL_CTX* iContexte) const;
};
using ContexteTls = std::unique_ptr<SSL_CTX, SupprimeurContexteTls>;

// A client context under the TLS policy that requires a valid server certificate; host names
// are checked per connection.
ContexteTls contexteTlsClient();
// Replaces the authorities the client context trusts: those of a PEM bundle, or the system's
// when none is given. Raises ErreurConfiguration when the bundle holds no certificate.
void installerAutorites(SSL_CTX* ioContexte, const std::optional<std::string>& iAutoritesPem);

// Loads the server's certificate, its private key and the chain sent after it (PEM texts; the
// chain may be empty) into a server context, under the TLS policy. Raises ErreurConfiguration,
// never echoing the key.
void chargerIdentiteServeur(SSL_CTX* ioContexte, std::string_view iCertificat, std::string_view iCle,
                            std::string_view iChaine);

}  // namespace olvex
