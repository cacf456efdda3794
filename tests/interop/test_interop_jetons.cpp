// Tokens, proofs, certificates and update signatures against PyJWT, python3-cryptography and
// the openssl command: each side reads and verifies what the other produced.
#include <gtest/gtest.h>

#include "commun/codec.hpp"
#include "commun/probleme.hpp"
#include "crypto/certificats.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/ed25519_maj.hpp"
#include "crypto/jeton.hpp"
#include "crypto/jeton_verification.hpp"
#include "outils/outils_test.hpp"

using namespace olvex;

namespace {

// Exchanges tokens, certificates and signatures between the library and outside tools, using key
// pairs generated on each run, so no expected output is stored. The helper sends JSON on stdin,
// passes file paths as arguments and parses stdout, so a script must print one JSON document even
// when it has nothing to report. Accepted tokens are compared claim by claim, while refused ones
// are checked by the type or code of the exception. Certificates and update files go through a
// temporary folder and must be written before the tool that reads them starts.
Json python(const std::string& iScript, const Json& iEntree, const std::vector<std::string>& iArguments = {}) {
    auto resultat = test::python(iScript, iArguments, Codec::encoder(iEntree));
    EXPECT_EQ(resultat.statut, 0) << resultat.erreur;
    return Json::parse(resultat.sortie);
}

// Reads our tokens with PyJWT, then issues its own with a key of its own and with ours.
constexpr const char* kScriptPyJwt = R"(
import json, sys, time, jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

e = json.load(sys.stdin)
s = {}
lire = lambda j, **o: jwt.decode(j, e["publique"], algorithms=["ES256"], audience="sc-1", **o)
s["jeton"] = lire(e["jeton"])
s["preuve"] = lire(e["preuve"])
s["entete"] = jwt.get_unverified_header(e["jeton"])
try:
    jwt.decode(e["jeton"], e["autre_publique"], algorithms=["ES256"], audience="sc-1")
    s["autre_cle_refusee"] = False
except jwt.InvalidSignatureError:
    s["autre_cle_refusee"] = True

cle = ec.generate_private_key(ec.SECP256R1())
privee = cle.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                           serialization.NoEncryption()).decode()
publique = cle.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo).decode()
s["cles_py"] = {"privee": privee, "publique": publique}
now = int(time.time())
base = {"iss": "cible-py", "role": "Cible_Stockage", "vers": "7.10.0", "aud": "sc-1", "exp": now + 600,
        "iat": now, "sub": ["/stockage/stockerBloc"]}
s["base"] = base
s["jeton_py"] = jwt.encode(base, privee, algorithm="ES256")
s["jeton_notre_cle"] = jwt.encode(dict(base, aud=["sc-0", "sc-1"]), e["privee"], algorithm="ES256")
s["preuve_py"] = jwt.encode({"cBloc": "Y29uZA", "tBloc": 5, "iss": "cible-py", "role": "Cible_Stockage",
                             "prn": "u-1", "aud": "sc-1", "exp": now + 600, "iat": now,
                             "sub": ["preuve_stockage"]}, privee, algorithm="ES256")
s["expire_py"] = jwt.encode(dict(base, exp=now - 10), privee, algorithm="ES256")
s["nbf_py"] = jwt.encode(dict(base, nbf=now + 600), privee, algorithm="ES256")
s["hs256_py"] = jwt.encode(base, "secret", algorithm="HS256")
s["none_py"] = jwt.encode(base, None, algorithm="none")
print(json.dumps(s))
)";

// Any token with a bad signature, a passed expiry or another audience raises in PyJWT, which ends
// the script with a non-zero status. An audience list is accepted as long as it contains "sc-1".
constexpr const char* kScriptLecture = R"(
import json, sys, jwt
e = json.load(sys.stdin)
print(json.dumps([jwt.decode(j, e["publique"], algorithms=["ES256"], audience="sc-1") for j in e["jetons"]]))
)";

// The profile of the authority and target certificates, field by field.
constexpr const char* kScriptCertificats = R"(
import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID, ExtensionOID

lire = lambda i: open(sys.argv[i], "rb").read()
racine = x509.load_pem_x509_certificate(lire(1))
feuille = x509.load_pem_x509_certificate(lire(2))
cle_ac = serialization.load_pem_private_key(lire(3), None).public_key()
cle_cible = serialization.load_pem_public_key(lire(4))
nom = sys.argv[5]

A = x509.NameAttribute
nom_ca = x509.Name([A(NameOID.COUNTRY_NAME, "FR"), A(NameOID.ORGANIZATION_NAME, "Vorlane-Cloud"),
                    A(NameOID.ORGANIZATIONAL_UNIT_NAME, "autorite_cert")])
assert racine.subject == nom_ca and racine.issuer == nom_ca, racine.subject
assert feuille.issuer == nom_ca
assert feuille.subject == x509.Name([A(NameOID.COUNTRY_NAME, "FR"), A(NameOID.ORGANIZATION_NAME, "Cible_Stockage"),
                                     A(NameOID.ORGANIZATIONAL_UNIT_NAME, nom)]), feuille.subject

ext = lambda c: {e.oid: e for e in c.extensions}
r = ext(racine)
assert set(r) == {ExtensionOID.BASIC_CONSTRAINTS, ExtensionOID.SUBJECT_KEY_IDENTIFIER,
                  ExtensionOID.AUTHORITY_KEY_IDENTIFIER}, set(r)
bc = r[ExtensionOID.BASIC_CONSTRAINTS]
assert bc.critical and bc.value.ca and bc.value.path_length == 9
assert not r[ExtensionOID.SUBJECT_KEY_IDENTIFIER].critical
assert r[ExtensionOID.SUBJECT_KEY_IDENTIFIER].value == x509.SubjectKeyIdentifier.from_public_key(cle_ac)
aki_ac = x509.AuthorityKeyIdentifier.from_issuer_public_key(cle_ac)
assert not r[ExtensionOID.AUTHORITY_KEY_IDENTIFIER].critical
assert r[ExtensionOID.AUTHORITY_KEY_IDENTIFIER].value == aki_ac

f = ext(feuille)
assert set(f) == {ExtensionOID.AUTHORITY_KEY_IDENTIFIER, ExtensionOID.BASIC_CONSTRAINTS, ExtensionOID.KEY_USAGE,
                  ExtensionOID.SUBJECT_ALTERNATIVE_NAME}, set(f)
assert not any(e.critical for e in f.values())
assert f[ExtensionOID.AUTHORITY_KEY_IDENTIFIER].value == aki_ac
assert not f[ExtensionOID.BASIC_CONSTRAINTS].value.ca
assert f[ExtensionOID.BASIC_CONSTRAINTS].value.path_length is None
ku = f[ExtensionOID.KEY_USAGE].value
assert ku.digital_signature and ku.content_commitment and ku.key_encipherment and ku.data_encipherment
assert not (ku.key_agreement or ku.key_cert_sign or ku.crl_sign)
san = f[ExtensionOID.SUBJECT_ALTERNATIVE_NAME].value
assert len(san) == 1 and san.get_values_for_type(x509.DNSName) == [nom]
assert feuille.public_key().public_numbers() == cle_cible.public_numbers()

maintenant = datetime.datetime.utcnow()
for cert, jours in ((racine, 3650), (feuille, 365)):
    assert cert.version == x509.Version.v3
    assert isinstance(cert.signature_hash_algorithm, hashes.SHA256)
    assert cert.serial_number > 0
    assert abs((cert.not_valid_before - (maintenant - datetime.timedelta(days=1))).total_seconds()) < 300
    assert abs((cert.not_valid_after - (maintenant + datetime.timedelta(days=jours))).total_seconds()) < 300
    cle_ac.verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
assert racine.serial_number != feuille.serial_number
print("{}")
)";

// An OpenSSH Ed25519 key line, and signatures of a file by that key.
constexpr const char* kScriptEd25519 = R"(
import json, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
cle = Ed25519PrivateKey.generate()
ligne = cle.public_key().public_bytes(serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH).decode()
donnees = open(sys.argv[1], "rb").read()
print(json.dumps({"ligne": ligne + " livraison@olvex", "signature": cle.sign(donnees).hex()}))
)";

// Fixes the audience, the role and the accepted algorithms, so the checks below vary only the
// token and the key. It returns the verified claims, or lets the library's exception through.
Json verifierAvecCle(const std::string& iJeton, const std::string& iCle) {
    return verifierJetonVorlane(iJeton, "sc-1", nullptr, {Role::cibleStockage}, {}, kDefautAlgosVerif, iCle);
}

}  // namespace

TEST(InteropJetons, JetonsEtPreuvesDansLesDeuxSens) {
    auto cles = genererCleAsymetrique();
    auto jeton = construireJeton(cles.privee, "agent-1", Role::cibleStockage, TexteJeton("sc-1"),
                                 {"/stockage/stockerBloc", RessourcesJetons::websocketSC});
    // The proof goes to the same audience as the token, because the script reads both with a
    // single decoding function that expects "sc-1".
    auto preuve = construirePreuve("Y29uZGVuc2F0", 4096, cles.privee, "cible-7", TexteJeton("sc-1"),
                                   RessourcesJetons::preuve_stockage, "u-42", 259200);
    // The unrelated public key is there for a refusal: the script catches only
    // InvalidSignatureError, so a token rejected for another reason makes it fail instead of
    // counting as the expected result.
    auto s = python(kScriptPyJwt, {{"jeton", jeton},
                                   {"preuve", preuve},
                                   {"privee", cles.privee},
                                   {"publique", cles.publique},
                                   {"autre_publique", genererCleAsymetrique().publique}});
    // PyJWT has already checked the signature, expiry and audience. Comparing with our own
    // unverified decoding then shows that both sides read the same claims with the same JSON
    // types.
    EXPECT_EQ(s["jeton"], decodageSansVerification(jeton));
    EXPECT_EQ(s["preuve"], decodageSansVerification(preuve));
    // An exact comparison: an extra header field would fail it. The outer parentheses keep the
    // commas inside the braces from being taken as macro argument separators.
    EXPECT_EQ(s["entete"], (Json{{"alg", "ES256"}, {"typ", "JWT"}}));
    EXPECT_TRUE(s["autre_cle_refusee"].get<bool>());

    const auto clesPy = s["cles_py"];
    const auto publiquePy = clesPy["publique"].get<std::string>();
    // Verified with the key that Python generated, then compared with the claims it started from,
    // so a claim dropped or altered during verification would show.
    EXPECT_EQ(verifierAvecCle(s["jeton_py"], publiquePy), s["base"]);
    // Signed by Python with our private key, which also proves that the PEM we write can be read
    // there. The audience is a list with the expected name in second place; one match is enough,
    // and the claim comes back as the full list.
    EXPECT_EQ(verifierAvecCle(s["jeton_notre_cle"], cles.publique)["aud"], Json::array({"sc-0", "sc-1"}));
    // The proof names "u-1" in its prn claim, and the same value is passed as the last argument.
    // The resource must also match the token's sub claim.
    EXPECT_EQ(verifierJetonDelegue(s["preuve_py"].get<std::string>(), "sc-1", nullptr, {Role::cibleStockage},
                                   {RessourcesJetons::preuve_stockage}, kDefautAlgosVerif, publiquePy, {}, "u-1")["tBloc"],
              5);
    // The token is valid in every other respect, so the wrong key is the one reason left to refuse
    // it.
    EXPECT_THROW(verifierAvecCle(s["jeton_py"], cles.publique), ErreurSecurite);
    // Expired by 10 seconds when it was issued, so a clock tolerance of that length or more would
    // make this check fail.
    EXPECT_THROW(verifierAvecCle(s["expire_py"], publiquePy), ErreurJetonExpire);
    // This token and the next name an algorithm that is not on the accepted list. The verifier
    // must go by its own list and not by the token's header, and must report the algorithm, not a
    // signature error.
    EXPECT_THROW(verifierAvecCle(s["hs256_py"], publiquePy), ErreurMauvaisAlgorithme);
    EXPECT_THROW(verifierAvecCle(s["none_py"], publiquePy), ErreurMauvaisAlgorithme);
    // EXPECT_THROW cannot look at the error code, hence the explicit catch. The token becomes
    // valid 600 seconds from now, and ADD_FAILURE reports the case where it is accepted too early.
    try {
        verifierAvecCle(s["nbf_py"], publiquePy);
        ADD_FAILURE();
    } catch (const ErreurSecurite& e) {
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::authJetonAutreErreur));
    }

    // Our tokens signed with the key Python generated.
    const auto privee = clesPy["privee"].get<std::string>();
    // These are signed with a PEM key in the traditional EC format that Python wrote, so the
    // library must read that form. The first token carries two audiences, the second a single one;
    // the reading script expects "sc-1" in both.
    std::vector<std::string> jetons{
        construireJeton(privee, "agent-2", Role::cibleStockage, std::vector<TexteJeton>{"sc-1", "sc-9"},
                        {"/metadonnees/obtenirCible"}),
        construirePreuve("YWJj", 3, privee, "cible-8", TexteJeton("sc-1"), RessourcesJetons::preuve_stockage, "u-2"),
    };
    auto lus = python(kScriptLecture, {{"publique", publiquePy}, {"jetons", jetons}});
    // The two lines below index the array, so a wrong count must stop the test first.
    ASSERT_EQ(lus.size(), 2u);
    EXPECT_EQ(lus[0], decodageSansVerification(jetons[0]));
    EXPECT_EQ(lus[1], decodageSansVerification(jetons[1]));
}

TEST(InteropJetons, CertificatsLusParCryptographyEtOpenssl) {
    test::DossierTemp dossier("olvex-certs");
    auto ac = genererCleAsymetrique();
    auto cible = genererCleAsymetrique();
    const std::string nom = "9b0c7e52-31d4-4f6a-8e2b-5d7c1a0f4e93";
    // The lifetimes, 3,650 days here and 365 for the leaf, are repeated in the script, which
    // allows 300 seconds of difference. Change both places together.
    auto racine = Certificats::racine(ac.privee, 3650);
    test::ecrireFichier(dossier / "racine.pem", racine);
    // The leaf holds only the target's public key and is signed with the authority's private key.
    // The script checks that its issuer name and authority key identifier agree with the root.
    test::ecrireFichier(dossier / "feuille.pem", Certificats::feuilleCible(cible.publique, nom, ac.privee, 365, racine));
    test::ecrireFichier(dossier / "ac.key", ac.privee);
    test::ecrireFichier(dossier / "cible.pub", cible.publique);
    // A second authority built by the same call with another key, used below to show that the leaf
    // does not chain to just any root.
    test::ecrireFichier(dossier / "autre.pem", Certificats::racine(genererCleAsymetrique().privee, 30));

    auto chemin = [&](const char* iNom) { return (dossier / iNom).string(); };
    // The arguments must keep this order, since the script reads them by position, from
    // sys.argv[1] to sys.argv[5]. The return value is not needed: a failed Python assertion gives
    // a non-zero status, which the helper reports together with the message.
    python(kScriptCertificats, Json::object(),
           {chemin("racine.pem"), chemin("feuille.pem"), chemin("ac.key"), chemin("cible.pub"), nom});

    // openssl checks the chain and the host name in one command and exits with a non-zero status
    // if either fails. The refusals below therefore change one thing at a time.
    auto verifier = [&](const char* iRacine, const std::string& iHote) {
        return test::executer({"/usr/bin/openssl", "verify", "-CAfile", chemin(iRacine), "-verify_hostname", iHote,
                               chemin("feuille.pem")});
    };
    auto bon = verifier("racine.pem", nom);
    EXPECT_EQ(bon.statut, 0) << bon.sortie << bon.erreur;
    // Right authority but wrong name here, then right name but wrong authority on the next line.
    // The successful run above shows that the leaf itself is accepted when both are right.
    EXPECT_NE(verifier("racine.pem", "autre-cible").statut, 0);
    EXPECT_NE(verifier("autre.pem", nom).statut, 0);
}

TEST(InteropJetons, SignatureDeMiseAJourEd25519) {
    test::DossierTemp dossier("olvex-maj");
    std::string installateur(300000, '\0');
    // A fixed formula gives the same contents on every run, with no zero-filled stretch that could
    // hide a misplaced read. Byte 1, for instance, is 7919 >> 3 = 989, stored as 221.
    for (std::size_t i = 0; i < installateur.size(); ++i) installateur[i] = static_cast<char>((i * 7919) >> 3);
    test::ecrireFichier(dossier / "installateur", installateur);
    // Python signs the bytes it reads from disk, so the file must be complete before this call.
    auto s = python(kScriptEd25519, Json::object(), {(dossier / "installateur").string()});
    // The key file is an ordinary OpenSSH line with type, key and a trailing comment, ended by a
    // newline. The loader has to accept all of these parts.
    test::ecrireFichier(dossier / "sign_maj_prd.pub", s["ligne"].get<std::string>() + "\n");

    std::string signature;
    const auto hex = s["signature"].get<std::string>();
    // Two hexadecimal digits make one byte, so "0a" becomes 10. The 128 digits of an Ed25519
    // signature thus give 64 bytes.
    for (std::size_t i = 0; i < hex.size(); i += 2)
        signature.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    ASSERT_EQ(signature.size(), kLongeurSignMaj);

    // Returns a view, not a copy: the string must outlive it, and a later change to the string is
    // visible through a view taken afterwards.
    auto octets = [](const std::string& t) { return std::as_bytes(std::span(t.data(), t.size())); };
    auto cle = chargerCleVerifMaj(dossier / "sign_maj_prd.pub");
    EXPECT_NO_THROW(cle.verifier(octets(signature), octets(installateur)));
    // One flipped bit in the middle leaves the length unchanged, so only the signature check
    // itself can notice the difference. The signature is left as it was.
    installateur[150000] ^= 0x01;
    EXPECT_THROW(cle.verifier(octets(signature), octets(installateur)), ErreurSignatureMaj);
}
