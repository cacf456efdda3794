/*
 * Prepares OpenSSL contexts for both ends of a WebSocket connection and turns OpenSSL failures
 * into ErreurConfiguration. On the client side, contexteTlsClient gives a context that demands a
 * valid peer certificate, and installerAutorites then decides which authorities can validate it.
 * On the server side, chargerIdentiteServeur fills a context owned by the caller. PEM texts pass
 * through memory BIOs, and unique_ptr deleters free OpenSSL objects when an exception leaves a
 * function halfway.
 */
#include "reseau/websocket_tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "commun/probleme.hpp"
#include "reseau/politique_tls.hpp"

namespace olvex {
namespace {

struct SupprimeurBio {
    void operator()(BIO* iBio) const { BIO_free(iBio); }
};
struct SupprimeurX509Local {
    void operator()(X509* iCert) const { X509_free(iCert); }
};
struct SupprimeurCle {
    void operator()(EVP_PKEY* iCle) const { EVP_PKEY_free(iCle); }
};
using Bio = std::unique_ptr<BIO, SupprimeurBio>;
using Certificat = std::unique_ptr<X509, SupprimeurX509Local>;

// OpenSSL keeps its errors in a per-thread queue. It is emptied before throwing, so that a later
// TLS call on this thread does not take these errors for its own.
[[noreturn]] void echecTls(std::string_view iTitre, std::string_view iDetails) {
    ERR_clear_error();
    throw ErreurConfiguration({.titre = std::string(iTitre), .details = std::string(iDetails)});
}

// The memory BIO reads the caller's text in place, without a copy, so the text must outlive it. A
// text without a certificate gives an empty vector: callers that need one test for that, while an
// empty chain is accepted.
std::vector<Certificat> lireCertificats(std::string_view iPem) {
    Bio bio(BIO_new_mem_buf(iPem.data(), static_cast<int>(iPem.size())));
    if (!bio) echecTls("Lecture de certificats impossible", "Mémoire insuffisante.");
    std::vector<Certificat> oCertificats;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) oCertificats.emplace_back(cert);
    // The loop ends on the "no more PEM" error.
    ERR_clear_error();
    return oCertificats;
}

}  // namespace

void SupprimeurContexteTls::operator()(SSL_CTX* iContexte) const { SSL_CTX_free(iContexte); }

ContexteTls contexteTlsClient() {
    ContexteTls oContexte(SSL_CTX_new(TLS_client_method()));
    if (!oContexte) echecTls("Contexte TLS client impossible", "OpenSSL n'a pas pu créer le contexte TLS.");
    appliquerPolitiqueTls(oContexte.get());
    SSL_CTX_set_verify(oContexte.get(), SSL_VERIFY_PEER, nullptr);
    return oContexte;
}

void installerAutorites(SSL_CTX* ioContexte, const std::optional<std::string>& iAutoritesPem) {
    // A fresh store replaces the context's current one, which OpenSSL frees, so authorities
    // trusted earlier do not remain beside the new ones.
    X509_STORE* magasin = X509_STORE_new();
    if (magasin == nullptr) echecTls("Magasin de certificats impossible", "Mémoire insuffisante.");
    // The context owns the store from here on, even when loading fails below.
    SSL_CTX_set_cert_store(ioContexte, magasin);
    if (!iAutoritesPem) {
        if (X509_STORE_set_default_paths(magasin) != 1)
            echecTls("Autorités du système illisibles",
                     "Les autorités de certification du système n'ont pas pu être chargées.");
        return;
    }
    auto autorites = lireCertificats(*iAutoritesPem);
    if (autorites.empty())
        echecTls("Autorité de certification invalide",
                 "Le texte fourni comme autorité de confiance ne contient aucun certificat PEM.");
    // The store takes its own reference to a certificate, so the vector can still free its own at
    // the end.
    for (const auto& cert : autorites)
        if (X509_STORE_add_cert(magasin, cert.get()) != 1) ERR_clear_error();  // a duplicate is harmless
}

void chargerIdentiteServeur(SSL_CTX* ioContexte, std::string_view iCertificat, std::string_view iCle,
                            std::string_view iChaine) {
    appliquerPolitiqueTls(ioContexte);
    auto feuille = lireCertificats(iCertificat);
    if (feuille.empty())
        echecTls("Certificat du serveur invalide", "Le certificat du serveur websocket n'est pas un certificat PEM.");
    Bio bioCle(BIO_new_mem_buf(iCle.data(), static_cast<int>(iCle.size())));
    std::unique_ptr<EVP_PKEY, SupprimeurCle> cle(
        bioCle ? PEM_read_bio_PrivateKey(bioCle.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cle) echecTls("Clé du serveur invalide", "La clé privée du serveur websocket n'est pas une clé PEM lisible.");
    // The check comes last because it compares the private key with the certificate already loaded
    // in the context.
    if (SSL_CTX_use_certificate(ioContexte, feuille.front().get()) != 1 ||
        SSL_CTX_use_PrivateKey(ioContexte, cle.get()) != 1 || SSL_CTX_check_private_key(ioContexte) != 1)
        echecTls("Identité TLS du serveur incohérente",
                 "Le certificat et la clé privée du serveur websocket ne vont pas ensemble.");
    // Unlike SSL_CTX_use_certificate, adding to the chain takes over the caller's reference. It is
    // released after success only: earlier, a failure would leak the certificate; without it, the
    // certificate would be freed twice.
    for (auto& cert : lireCertificats(iChaine)) {
        if (SSL_CTX_add_extra_chain_cert(ioContexte, cert.get()) != 1)
            echecTls("Chaîne du serveur invalide", "Un certificat de la chaîne n'a pas pu être ajouté.");
        static_cast<void>(cert.release());  // the context owns it now
    }
}

}  // namespace olvex
