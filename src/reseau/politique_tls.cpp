/*
 * Restricts an OpenSSL context to the shared protocol floor and cipher suites, or throws.
 */
#include "reseau/politique_tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "commun/probleme.hpp"

namespace olvex {

void appliquerPolitiqueTls(SSL_CTX* ioContexte) {
    // The string copies give OpenSSL the null-terminated text a string_view does not promise.
    const bool applique = SSL_CTX_set_min_proto_version(ioContexte, TLS1_2_VERSION) == 1 &&
                          SSL_CTX_set_cipher_list(ioContexte, std::string(kSuitesTls12).c_str()) == 1 &&
                          SSL_CTX_set_ciphersuites(ioContexte, std::string(kSuitesTls13).c_str()) == 1;
    if (applique) return;
    // Empties this thread's error queue, so a later OpenSSL call does not report this refusal.
    ERR_clear_error();
    throw ErreurConfiguration({.titre = "Politique TLS refusée",
                               .details = "La bibliothèque TLS ne propose pas les suites de chiffrement requises.",
                               .specialisation = CodeErreur::configurationInvalide});
}

}  // namespace olvex
