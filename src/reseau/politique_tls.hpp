#pragma once
// The one TLS policy of every end, server and client: TLS 1.3, or TLS 1.2 with forward-secret
// AEAD suites only (no CBC, no static RSA key exchange).
#include <openssl/types.h>

#include <string_view>

namespace olvex {

// OpenSSL cipher lists. AES-128-GCM first: block bodies dominate the traffic and it encrypts
// them faster than AES-256-GCM.
inline constexpr std::string_view kSuitesTls12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr std::string_view kSuitesTls13 =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Sets the lowest version and the suites on a context; raises ErreurConfiguration when OpenSSL
// refuses them.
void appliquerPolitiqueTls(SSL_CTX* ioContexte);

}  // namespace olvex
