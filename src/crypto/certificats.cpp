#include "crypto/certificats.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>

#include "commun/probleme.hpp"
#include "crypto/cles_ecdsa.hpp"

namespace olvex {
namespace {

constexpr long kUnJour = 24 * 60 * 60;
// RFC 5280 allows a serial number at most 20 bytes.
constexpr std::size_t kOctetsNumeroSerie = 20;

// Each type held in a Ptr needs an overload here, as OpenSSL has a separate free function for
// each.
struct SupprimeurSsl {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(X509_PUBKEY* p) const { X509_PUBKEY_free(p); }
    // ASN1_INTEGER and ASN1_OCTET_STRING are both ASN1_STRING.
    void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
    void operator()(AUTHORITY_KEYID* p) const { AUTHORITY_KEYID_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
    void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, SupprimeurSsl>;

void verifierSsl(bool iReussi, std::string_view iEtape) {
    if (iReussi) return;
    // OpenSSL's error queue belongs to the thread: entries left in it could be mistaken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    throw ErreurTraitement({.titre = "Impossible de produire le certificat.",
                            .privees = Json{{"etape", iEtape}}});
}

using Attributs = std::array<std::pair<std::string_view, std::string_view>, 3>;

Ptr<X509_NAME> nom(const Attributs& iAttributs) {
    Ptr<X509_NAME> oNom(X509_NAME_new());
    verifierSsl(oNom != nullptr, "nom");
    // The type is copied into a std::string because OpenSSL wants it null-terminated; the value
    // goes with its length. The -1 appends, so the attributes keep the array's order.
    for (const auto& [type, valeurAttribut] : iAttributs)
        verifierSsl(X509_NAME_add_entry_by_txt(oNom.get(), std::string(type).c_str(), MBSTRING_UTF8,
                                               reinterpret_cast<const unsigned char*>(valeurAttribut.data()),
                                               static_cast<int>(valeurAttribut.size()), -1, 0) == 1,
                    "attribut du nom");
    return oNom;
}

// SHA-1 of the subjectPublicKey bits, as RFC 5280 suggests and clients expect.
Ptr<ASN1_OCTET_STRING> identifiantCle(const EVP_PKEY& iCle) {
    // Starting from null makes X509_PUBKEY_set allocate the object, which `cle` then owns.
    X509_PUBKEY* brut = nullptr;
    verifierSsl(X509_PUBKEY_set(&brut, const_cast<EVP_PKEY*>(&iCle)) == 1, "clé publique");
    Ptr<X509_PUBKEY> cle(brut);
    // `bits` will point inside `cle`, so it must not be used after `cle` is freed.
    const unsigned char* bits = nullptr;
    int taille = 0;
    verifierSsl(X509_PUBKEY_get0_param(nullptr, &bits, &taille, nullptr, cle.get()) == 1, "clé publique");
    std::array<unsigned char, EVP_MAX_MD_SIZE> condensat{};
    unsigned int tailleCondensat = 0;
    verifierSsl(EVP_Digest(bits, static_cast<std::size_t>(taille), condensat.data(), &tailleCondensat, EVP_sha1(),
                           nullptr) == 1,
                "identifiant de clé");
    Ptr<ASN1_OCTET_STRING> oId(ASN1_OCTET_STRING_new());
    verifierSsl(oId && ASN1_OCTET_STRING_set(oId.get(), condensat.data(), static_cast<int>(tailleCondensat)) == 1,
                "identifiant de clé");
    return oId;
}

// The value is encoded into the certificate, so the caller still owns iValeur and frees it. An
// extension already present makes X509V3_ADD_DEFAULT fail.
void ajouter(X509* ioCert, int iNid, void* iValeur, bool iCritique) {
    verifierSsl(X509_add1_ext_i2d(ioCert, iNid, iValeur, iCritique ? 1 : 0, X509V3_ADD_DEFAULT) == 1, "extension");
}

// Fixed texts only: nothing from a caller reaches the configuration syntax.
void ajouterConf(X509* ioCert, int iNid, const char* iConf) {
    // With no context, texts that need the issuer or subject, such as "keyid:always", cannot be
    // used here; this is why the key identifiers are built by hand. X509_add_ext adds a copy, so
    // `ext` is still freed here.
    Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, nullptr, iNid, iConf));
    verifierSsl(ext && X509_add_ext(ioCert, ext.get(), -1) == 1, "extension");
}

void ajouterIdAutorite(X509* ioCert, const EVP_PKEY& iCleAC) {
    Ptr<AUTHORITY_KEYID> aki(AUTHORITY_KEYID_new());
    verifierSsl(aki != nullptr, "identifiant d'autorité");
    // Ownership passes to `aki`, which frees the identifier along with itself.
    aki->keyid = identifiantCle(iCleAC).release();
    ajouter(ioCert, NID_authority_key_identifier, aki.get(), false);
}

void ajouterNomDns(X509* ioCert, std::string_view iNom) {
    Ptr<GENERAL_NAMES> noms(GENERAL_NAMES_new());
    Ptr<GENERAL_NAME> nomDns(GENERAL_NAME_new());
    verifierSsl(noms && nomDns, "nom alternatif");
    ASN1_IA5STRING* texte = ASN1_IA5STRING_new();
    verifierSsl(texte != nullptr, "nom alternatif");
    // From here `nomDns` owns `texte`, so a failure on the next line frees it too.
    GENERAL_NAME_set0_value(nomDns.get(), GEN_DNS, texte);
    verifierSsl(ASN1_STRING_set(texte, iNom.data(), static_cast<int>(iNom.size())) == 1, "nom alternatif");
    verifierSsl(sk_GENERAL_NAME_push(noms.get(), nomDns.get()) > 0, "nom alternatif");
    // The list owns the name once the push has succeeded. Releasing earlier would leak it on
    // failure; not releasing would free it twice.
    nomDns.release();
    ajouter(ioCert, NID_subject_alt_name, noms.get(), false);
}

std::string signerEtEncoder(X509* ioCert, const EVP_PKEY& iCleAC) {
    verifierSsl(X509_sign(ioCert, const_cast<EVP_PKEY*>(&iCleAC), EVP_sha256()) > 0, "signature");
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    verifierSsl(bio && PEM_write_bio_X509(bio.get(), ioCert) == 1, "encodage");
    // The text belongs to the BIO, so it is copied into the result before the BIO is freed.
    char* donnees = nullptr;
    long taille = BIO_get_mem_data(bio.get(), &donnees);
    return std::string(donnees, static_cast<std::size_t>(taille));
}

void verifierJours(int iJours) {
    if (iJours <= 0)
        throw ErreurEntree({.titre = "Durée de validité invalide.",
                            .details = "Un certificat doit être valide au moins un jour.",
                            .publiques = Json{{"jours", iJours}}});
}

// The name is both an OU and a DNS name: keep it to host-name characters.
void verifierNomSujet(std::string_view iNom) {
    // 64 is the X.509 upper bound for an OU. The explicit ranges keep the test to ASCII whatever
    // the locale, so an accented letter is refused.
    const bool valide = !iNom.empty() && iNom.size() <= 64 && std::ranges::all_of(iNom, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_';
    });
    if (!valide)
        throw ErreurEntree({.titre = "Nom de sujet invalide.",
                            .details = "Le nom d'une cible doit comporter de 1 à 64 lettres, chiffres, '-', '.' ou '_'.",
                            .publiques = Json{{"nom_sujet", iNom}}});
}

CertX509 lireCertificat(std::string_view iPem, std::string iTitre, std::string iDetails) {
    Ptr<BIO> bio(BIO_new_mem_buf(iPem.data(), static_cast<int>(iPem.size())));
    if (!bio) throw std::bad_alloc();
    CertX509 oCert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!oCert) {
        ERR_clear_error();
        throw ErreurEntree({.titre = std::move(iTitre), .details = std::move(iDetails)});
    }
    return oCert;
}

}  // namespace

void SupprimeurX509::operator()(X509* iCert) const { X509_free(iCert); }

CertX509 Certificats::certBuilder(const EVP_PKEY& iCle, int iJours) {
    verifierJours(iJours);
    CertX509 oCert(X509_new());
    verifierSsl(oCert != nullptr, "création");
    verifierSsl(X509_set_version(oCert.get(), X509_VERSION_3) == 1, "version");

    std::array<unsigned char, kOctetsNumeroSerie> alea{};
    verifierSsl(RAND_bytes(alea.data(), static_cast<int>(alea.size())) == 1, "numéro de série");
    // A first byte of 0x80 or more would need a leading zero byte in DER, taking the number to 21
    // bytes: 0xFF becomes 0x7F.
    alea[0] &= 0x7F;  // positive
    alea.back() |= 0x01;  // never zero
    Ptr<BIGNUM> nombre(BN_bin2bn(alea.data(), static_cast<int>(alea.size()), nullptr));
    verifierSsl(nombre != nullptr, "numéro de série");
    Ptr<ASN1_INTEGER> serie(BN_to_ASN1_INTEGER(nombre.get(), nullptr));
    verifierSsl(serie && X509_set_serialNumber(oCert.get(), serie.get()) == 1, "numéro de série");

    // The issuer is always nomCA, so a leaf chains only to an authority certificate with that
    // subject, as racine gives it.
    verifierSsl(X509_set_issuer_name(oCert.get(), nom(nomCA).get()) == 1, "émetteur");
    // Starting a day back lets a client whose clock runs slow accept a new certificate.
    verifierSsl(X509_gmtime_adj(X509_getm_notBefore(oCert.get()), -kUnJour) != nullptr, "validité");
    // Counted from now, not from the start date: 30 days gives a span of 31.
    verifierSsl(X509_time_adj_ex(X509_getm_notAfter(oCert.get()), iJours, 0, nullptr) != nullptr, "validité");
    verifierSsl(X509_set_pubkey(oCert.get(), const_cast<EVP_PKEY*>(&iCle)) == 1, "clé publique");
    return oCert;
}

std::string Certificats::racine(std::string_view iClePriveeAC, int iJours) {
    auto cleAC = chargerClePriveeEcdsa(iClePriveeAC);
    auto cert = certBuilder(*cleAC, iJours);
    // Subject and issuer are the same name, and the key certified is the one that signs: that
    // makes the certificate self-signed.
    verifierSsl(X509_set_subject_name(cert.get(), nom(nomCA).get()) == 1, "sujet");
    // pathlen:9 allows at most nine intermediate authorities below this one.
    ajouterConf(cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:9");
    // Subject and authority identifiers are equal here, both computed from the same key; leaves
    // repeat the value as their authority identifier, which lets a client find this certificate.
    ajouter(cert.get(), NID_subject_key_identifier, identifiantCle(*cleAC).get(), false);
    ajouterIdAutorite(cert.get(), *cleAC);
    return signerEtEncoder(cert.get(), *cleAC);
}

std::string Certificats::feuilleCible(std::string_view iClePubliqueSujet, std::string_view iNomSujet,
                                      std::string_view iClePriveeAC, int iJours, std::string_view iCertAC) {
    verifierNomSujet(iNomSujet);
    auto cleSujet = chargerClePubliqueEcdsa(iClePubliqueSujet);
    auto cleAC = chargerClePriveeEcdsa(iClePriveeAC);
    // A certificate signed by another key than the authority's would never verify.
    auto certAC = lireCertificat(iCertAC, "Certificat d'autorité invalide.",
                                 "Le certificat de l'autorité n'est pas un certificat PEM.");
    if (X509_check_private_key(certAC.get(), cleAC.get()) != 1) {
        ERR_clear_error();
        throw ErreurEntree({.titre = "La clé de l'autorité ne correspond pas à son certificat."});
    }

    auto cert = certBuilder(*cleSujet, iJours);
    const Attributs sujet{{{"C", "FR"}, {"O", valeur(Role::cibleStockage)}, {"OU", iNomSujet}}};
    verifierSsl(X509_set_subject_name(cert.get(), nom(sujet).get()) == 1, "sujet");
    ajouterIdAutorite(cert.get(), *cleAC);
    ajouterConf(cert.get(), NID_basic_constraints, "CA:FALSE");
    ajouterConf(cert.get(), NID_key_usage, "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment");
    ajouterNomDns(cert.get(), iNomSujet);
    return signerEtEncoder(cert.get(), *cleAC);
}

std::string Certificats::clePubliqueSujet(std::string_view iCertPem) {
    const auto cert = lireCertificat(iCertPem, "Certificat invalide.", "Le texte n'est pas un certificat PEM.");
    const EVP_PKEY* cle = X509_get0_pubkey(cert.get());
    if (cle == nullptr) {
        ERR_clear_error();
        throw ErreurEntree({.titre = "Certificat invalide.", .details = "Le certificat ne porte pas de clé publique lisible."});
    }
    return clePubliquePem(*cle);
}

}  // namespace olvex
