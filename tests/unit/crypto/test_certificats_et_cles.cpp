#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "commun/probleme.hpp"
#include "crypto/certificats.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/ed25519_maj.hpp"
#include "outils/outils_test.hpp"

using namespace olvex;

namespace {

CertX509 lire(const std::string& iPem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(iPem.data(), static_cast<int>(iPem.size())),
                                                  BIO_free);
    CertX509 oCert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(oCert);
    return oCert;
}

std::string nom(const X509_NAME* iNom) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    X509_NAME_print_ex(bio.get(), iNom, 0, XN_FLAG_RFC2253);
    char* d = nullptr;
    long n = BIO_get_mem_data(bio.get(), &d);
    return std::string(d, static_cast<std::size_t>(n));
}

std::string octets(const ASN1_OCTET_STRING* iTexte) {
    if (!iTexte) return {};
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(iTexte)),
                       static_cast<std::size_t>(ASN1_STRING_length(iTexte)));
}

bool critique(X509* iCert, int iNid) {
    int position = X509_get_ext_by_NID(iCert, iNid, -1);
    EXPECT_GE(position, 0) << OBJ_nid2sn(iNid);
    return position >= 0 && X509_EXTENSION_get_critical(X509_get_ext(iCert, position));
}

// Whether a certificate time lies `iJours` days from now, give or take the test's own duration.
bool aJoursDeMaintenant(const ASN1_TIME* iInstant, int iJours) {
    int jours = 0, secondes = 0;
    ASN1_TIME_diff(&jours, &secondes, nullptr, iInstant);
    const long ecart = jours * 86400L + secondes - iJours * 86400L;
    return ecart <= 0 && ecart > -600;
}

int verifierChaine(X509* iRacine, X509* iFeuille, const std::string& iHote) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> magasin(X509_STORE_new(), X509_STORE_free);
    X509_STORE_add_cert(magasin.get(), iRacine);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), magasin.get(), iFeuille, nullptr);
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), iHote.c_str(), iHote.size());
    X509_verify_cert(ctx.get());
    return X509_STORE_CTX_get_error(ctx.get());
}

}  // namespace

TEST(ClesEcdsa, GenerationFormatsEtControles) {
    auto couple = genererCleAsymetrique();
    EXPECT_TRUE(couple.privee.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
    EXPECT_TRUE(couple.publique.starts_with("-----BEGIN PUBLIC KEY-----\n"));
    EXPECT_NE(genererCleAsymetrique().privee, couple.privee);
    EXPECT_EQ(clePubliquePem(*chargerClePriveeEcdsa(couple.privee)), couple.publique);
    EXPECT_NO_THROW(verifierClePrivee(couple.privee));

    try {
        verifierClePrivee(couple.publique);
        ADD_FAILURE();
    } catch (const ErreurSecurite& e) {
        EXPECT_EQ(e.accTitre(), "Prefixe de clé invalide.");
        EXPECT_EQ(e.accDetails(),
                  "Les clés doivent commencer par le préfixe '-----BEGIN EC PRIVATE KEY-----'. Veuillez vérifier que "
                  "la clé fournie est bien une clé privée valide.");
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::authPrefixeSignatureInvalide));
        EXPECT_EQ(e.versJson(true).find(extraireCle(couple.publique).substr(0, 40)), std::string::npos);
    }

    auto corps = extraireCle("\n  " + couple.publique + "  \n");
    EXPECT_FALSE(corps.starts_with("-") || corps.ends_with("-") || corps.ends_with("\n"));
    EXPECT_NE(couple.publique.find(corps), std::string::npos);
    EXPECT_THROW(extraireCle("MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"), ErreurEntree);
}

TEST(ClesEcdsa, ClesRefusees) {
    auto pem = [](EVP_PKEY* iCle, const EVP_CIPHER* iChiffrement, char* iMotDePasse) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PrivateKey(bio.get(), iCle, iChiffrement, nullptr, 0, nullptr, iMotDePasse);
        char* d = nullptr;
        long n = BIO_get_mem_data(bio.get(), &d);
        return std::string(d, static_cast<std::size_t>(n));
    };
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p384(EVP_EC_gen("P-384"), EVP_PKEY_free);
    const auto pemP384 = pem(p384.get(), nullptr, nullptr);
    auto couple = genererCleAsymetrique();
    char motDePasse[] = "secret";
    const auto chiffre = pem(chargerClePriveeEcdsa(couple.privee).get(), EVP_aes_128_cbc(), motDePasse);

    // An encrypted key must fail at once rather than ask for a password on the terminal.
    ASSERT_NE(chiffre.find("ENCRYPTED"), std::string::npos);
    for (const std::string& texte : {pemP384, chiffre, couple.publique, std::string("garbage"), std::string()})
        EXPECT_THROW(chargerClePriveeEcdsa(texte), ErreurConfiguration);
    for (const std::string& texte :
         {couple.privee, std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")})
        EXPECT_THROW(chargerClePubliqueEcdsa(texte), ErreurConfiguration);
}

TEST(Certificats, RacineEtFeuilleCible) {
    auto ac = genererCleAsymetrique();
    auto cible = genererCleAsymetrique();
    const std::string idCible = "4f1c2a9e-7d3b-4c55-9a0e-2b6f8d1e3c70";
    auto racinePem = Certificats::racine(ac.privee, 3650);
    auto feuillePem = Certificats::feuilleCible(cible.publique, idCible, ac.privee, 365, racinePem);
    auto racine = lire(racinePem);
    auto feuille = lire(feuillePem);

    EXPECT_EQ(nom(X509_get_subject_name(racine.get())), "OU=autorite_cert,O=Vorlane-Cloud,C=FR");
    EXPECT_EQ(nom(X509_get_issuer_name(racine.get())), "OU=autorite_cert,O=Vorlane-Cloud,C=FR");
    EXPECT_TRUE(X509_get_extension_flags(racine.get()) & EXFLAG_CA);
    EXPECT_EQ(X509_get_pathlen(racine.get()), 9);
    EXPECT_TRUE(critique(racine.get(), NID_basic_constraints));
    EXPECT_FALSE(critique(racine.get(), NID_subject_key_identifier));
    EXPECT_FALSE(critique(racine.get(), NID_authority_key_identifier));
    const auto ski = octets(X509_get0_subject_key_id(racine.get()));
    EXPECT_EQ(ski.size(), 20u);
    EXPECT_EQ(octets(X509_get0_authority_key_id(racine.get())), ski);

    EXPECT_EQ(nom(X509_get_subject_name(feuille.get())), "OU=" + idCible + ",O=Cible_Stockage,C=FR");
    EXPECT_EQ(nom(X509_get_issuer_name(feuille.get())), "OU=autorite_cert,O=Vorlane-Cloud,C=FR");
    EXPECT_EQ(octets(X509_get0_authority_key_id(feuille.get())), ski);
    EXPECT_FALSE(X509_get_extension_flags(feuille.get()) & EXFLAG_CA);
    EXPECT_EQ(X509_get_key_usage(feuille.get()),
              static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_ENCIPHERMENT |
                                    KU_DATA_ENCIPHERMENT));
    EXPECT_EQ(X509_get_ext_by_NID(feuille.get(), NID_subject_key_identifier, -1), -1);
    for (int nid : {NID_authority_key_identifier, NID_basic_constraints, NID_key_usage, NID_subject_alt_name})
        EXPECT_FALSE(critique(feuille.get(), nid)) << OBJ_nid2sn(nid);
    auto* noms = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(feuille.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_EQ(sk_GENERAL_NAME_num(noms), 1);
    int type = 0;
    auto* dns = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(noms, 0), &type));
    EXPECT_EQ(type, GEN_DNS);
    EXPECT_EQ(octets(dns), idCible);
    GENERAL_NAMES_free(noms);

    for (X509* cert : {racine.get(), feuille.get()}) {
        EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
        EXPECT_TRUE(aJoursDeMaintenant(X509_get0_notBefore(cert), -1));
        EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
        const ASN1_INTEGER* serie = X509_get0_serialNumber(cert);
        EXPECT_NE(ASN1_STRING_type(serie), V_ASN1_NEG_INTEGER);
        EXPECT_GE(ASN1_STRING_length(serie), 16);
    }
    EXPECT_TRUE(aJoursDeMaintenant(X509_get0_notAfter(racine.get()), 3650));
    EXPECT_TRUE(aJoursDeMaintenant(X509_get0_notAfter(feuille.get()), 365));
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(racine.get()), X509_get0_serialNumber(feuille.get())), 0);

    EXPECT_EQ(verifierChaine(racine.get(), feuille.get(), idCible), X509_V_OK);
    EXPECT_EQ(verifierChaine(racine.get(), feuille.get(), "autre-cible"), X509_V_ERR_HOSTNAME_MISMATCH);
    auto autreRacine = lire(Certificats::racine(genererCleAsymetrique().privee, 10));
    EXPECT_NE(verifierChaine(autreRacine.get(), feuille.get(), idCible), X509_V_OK);
    // The key that signs the target's proofs is read back from its certificate.
    EXPECT_EQ(Certificats::clePubliqueSujet(feuillePem), cible.publique);
}

TEST(Certificats, EntreesRefusees) {
    auto ac = genererCleAsymetrique();
    auto cible = genererCleAsymetrique();
    auto racine = Certificats::racine(ac.privee, 30);
    for (std::string nomSujet :
         {std::string(), std::string("a b"), std::string("x,DNS:evil.example"), std::string(65, 'a'),
          std::string("cible\n"), std::string("é")})
        EXPECT_THROW(Certificats::feuilleCible(cible.publique, nomSujet, ac.privee, 30, racine), ErreurEntree)
            << nomSujet;
    EXPECT_THROW(Certificats::racine(ac.privee, 0), ErreurEntree);
    EXPECT_THROW(Certificats::racine("pas une clé", 30), ErreurConfiguration);
    EXPECT_THROW(Certificats::feuilleCible(cible.privee, "c1", ac.privee, 30, racine), ErreurConfiguration);
    EXPECT_THROW(Certificats::feuilleCible(cible.publique, "c1", ac.privee, 30, "pas un certificat"), ErreurEntree);
    EXPECT_THROW(Certificats::clePubliqueSujet(cible.publique), ErreurEntree);
    // The authority certificate of another key.
    EXPECT_THROW(Certificats::feuilleCible(cible.publique, "c1", cible.privee, 30, racine), ErreurEntree);
}

namespace {
std::span<const std::byte> b(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }
}  // namespace

TEST(SignatureMaj, VerificationEd25519) {
    test::DossierTemp dossier;
    test::ecrireFichier(dossier / "sign_maj_prd.pub", test::kLigneCleRfc8032 + "\n");
    auto cle = chargerCleVerifMaj(dossier / "sign_maj_prd.pub");
    EXPECT_NO_THROW(cle.verifier(b(test::kSignatureRfc8032), b("\x72")));

    auto alteree = test::kSignatureRfc8032;
    alteree[10] ^= 1;
    EXPECT_THROW(cle.verifier(b(alteree), b("\x72")), ErreurSignatureMaj);
    EXPECT_THROW(cle.verifier(b(test::kSignatureRfc8032), b("\x73")), ErreurSignatureMaj);
    EXPECT_THROW(cle.verifier(b(test::kSignatureRfc8032.substr(0, 63)), b("\x72")), ErreurSignatureMaj);
    EXPECT_THROW(cle.verifier(b(test::kSignatureRfc8032 + "x"), b("\x72")), ErreurSignatureMaj);
}

TEST(SignatureMaj, ClesRefusees) {
    for (std::string ligne : {
             std::string(),
             std::string("ssh-ed25519"),
             std::string("ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAID1AF8PoQ4lakrcKp00bfrycmCzPLsSWjMDNVfEq9GYM"),
             // Inner type disagrees with the line's.
             std::string("ssh-ed25519 AAAAB3NzaC1yc2EAAAAgPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw="),
             // 31-byte key.
             std::string("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAHz1AF8PoQ4lakrcKp00bfrycmCzPLsSWjMDNVfEq9GY="),
             std::string("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAID1AF8PoQ4lakrcKp00bfrycmCzPLsSWjMDNVfEq9G"),
             std::string("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAID1AF8PoQ4lakrcKp00bfrycmCzPLsSWjMDNVfEq9GYMAAAA"),
             std::string("ssh-ed25519 !!!!C3NzaC1lZDI1NTE5AAAAID1AF8PoQ4lakrcKp00bfrycmCzPLsSWjMDNVfEq9GYM"),
             std::string("ssh-ed25519 AAAA////"),
         })
        EXPECT_THROW(CleVerifMaj::depuisTexte(ligne), ErreurConfiguration) << ligne;

    test::DossierTemp dossier;
    EXPECT_THROW(chargerCleVerifMaj(dossier / "absente.pub"), ErreurConfiguration);
    EXPECT_THROW(chargerCleVerifMaj(dossier.chemin()), ErreurConfiguration);
}
