// Digests, Fernet tokens, boxes and key derivation against Python's hashlib,
// python3-cryptography and python3-nacl: same outputs, and each side reads the other's.
#include <gtest/gtest.h>

#include "commun/codec.hpp"
#include "crypto/codec_box_nacl.hpp"
#include "crypto/codec_fernet.hpp"
#include "crypto/condensat.hpp"
#include "crypto/derivation_cle.hpp"
#include "crypto/reglages_condensat.hpp"
#include "crypto/serialisation.hpp"
#include "crypto/trousseau.hpp"
#include "outils/outils_test.hpp"

using namespace olvex;

namespace {

// Runs the same inputs through the library and through short Python scripts, then compares what
// comes back. Binary values cross the process boundary as hexadecimal inside one JSON document
// written to the script's stdin. Deterministic results (digests, derived keys, public keys) are
// compared directly. Fernet tokens and boxes hold random parts, so two encryptions of one message
// differ: there, each side decrypts what the other produced and the messages are compared. Every
// script answers in the order of its input lists, and the C++ loops rely on that order to match
// results to cases.
std::string hex(VueOctets iOctets) { return SerializationHexadecimale::binaireVersTxt(iOctets); }
Octets depuisHex(const Json& iTexte) { return SerializationHexadecimale::TxtVersBinaire(iTexte.get<std::string>()); }

// Reproducible filler without a random generator. As 151 is odd, the bytes run through all 256
// values before repeating. With a seed of 1 the first three are 29, 180 and 75 (331 & 0xff).
Octets octets(std::size_t iTaille, unsigned iGraine) {
    Octets oOctets(iTaille);
    for (std::size_t i = 0; i < iTaille; ++i) oOctets[i] = static_cast<std::byte>((i * 151 + iGraine * 29) & 0xff);
    return oOctets;
}

// Runs a Python script fed with a JSON document; returns the JSON it prints.
Json python(const std::string& iScript, const Json& iEntree) {
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. A failed script is
    // therefore reported with its stderr, and the parse of its output still follows.
    auto resultat = test::python(iScript, {}, Codec::encoder(iEntree));
    EXPECT_EQ(resultat.statut, 0) << resultat.erreur;
    return Json::parse(resultat.sortie);
}

// The last input is 100,003 bytes long, far beyond one hash block, so the digests also have to
// chain blocks. All three are plain ASCII: Python's encode() gives back exactly the bytes hashed
// on the C++ side.
const std::vector<std::string> kDonnees{"", "abc", std::string(100000, 'z') + "fin"};

}  // namespace

TEST(InteropChiffrement, CondensatsIdentiquesAHashlib) {
    // The digest is held by reference, so the objects listed must outlive the table. The name
    // serves only the failure trace, while algo selects the hashlib function in the script.
    struct Cas {
        const char* nom;
        const Condensat& condensat;
        const char* algo;
        std::string_view perso;
    };
    // A personalisation written out here pins the library's value: changing it there makes the
    // digests differ. BLAKE2b takes at most 16 bytes of it, and "Vorlane.Fichiers" uses exactly
    // 16; hashlib raises an error on a longer one.
    const std::vector<Cas> catalogue{
        {"CondensatDonnees", CondensatDonnees, "blake2b", "Vorlane.Donnees"},
        {"CondensatFichiers", CondensatFichiers, "blake2b", "Vorlane.Fichiers"},
        {"CondensatSaltCleChiffrement", CondensatSaltCleChiffrement, "blake2b", reglages::kPersoSaltCleChiffrement},
        {"CondensatSaltMdp", CondensatSaltMdp, "blake2b", reglages::kPersoSaltMdp},
        {"CondensatClePub", CondensatClePub, "blake2b", "Vorlane.clepub"},
        {"CondensatBaseUUIDCible", CondensatBaseUUIDCible, "blake2b", "BaseUUIDCible"},
        {"CondensatAnonCarteSav", CondensatAnonCarteSav, "blake2b", "AnonCarteSav"},
        {"CondensatAnonLogs", CondensatAnonLogs, "blake2b", "Vorlane.AnonLogs"},
        {"CondensatSHA256Hex", CondensatSHA256Hex, "sha256", ""},
        {"CondensatBlake2b128Hex", CondensatBlake2b128Hex, "blake2b", ""},
        {"CondensatBlake2s128Hex", CondensatBlake2s128Hex, "blake2s", ""},
        {"CondensatSHA256B64", CondensatSHA256B64, "sha256", ""},
        {"CondensatBlake2b128B64", CondensatBlake2b128B64, "blake2b", ""},
        {"CondensatBlake2b144B64", CondensatBlake2b144B64, "blake2b", ""},
        {"CondensatBlake2s128B64", CondensatBlake2s128B64, "blake2s", ""},
        {"CondensatBlake2b136B64", CondensatBlake2b136B64, "blake2b", ""},
        {"CondensatDonneesNaCl", CondensatDonneesNaCl, "blake2b", "Vorlane.Donnees"},
        {"CondensatFichiersNaCl", CondensatFichiersNaCl, "blake2b", "Vorlane.Fichiers"},
    };
    Json entree{{"donnees", kDonnees}, {"cas", Json::array()}};
    // The digest size comes from the object itself, not from the table. SHA-256 cases carry a size
    // and a personalisation too, but the script ignores both for them.
    for (const auto& c : catalogue)
        entree["cas"].push_back({{"algo", c.algo}, {"taille", c.condensat.taille()}, {"perso", c.perso}});

    const auto reponse = python(R"(
import base64, hashlib, json, sys
entree = json.load(sys.stdin)
sortie = []
for cas in entree["cas"]:
    textes = []
    for d in entree["donnees"]:
        d = d.encode()
        if cas["algo"] == "sha256":
            brut = hashlib.sha256(d).digest()
        else:
            f = hashlib.blake2b if cas["algo"] == "blake2b" else hashlib.blake2s
            brut = f(d, digest_size=cas["taille"], person=cas["perso"].encode()).digest()
        textes.append({"hex": brut.hex(), "b64": base64.urlsafe_b64encode(brut).decode().rstrip("=")})
    sortie.append(textes)
print(json.dumps(sortie))
)",
                                entree);
    // Stops before the loops, which index the answer by catalogue position and would otherwise
    // read past its end.
    ASSERT_EQ(reponse.size(), catalogue.size());
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        const auto& c = catalogue[i];
        for (std::size_t j = 0; j < kDonnees.size(); ++j) {
            SCOPED_TRACE(std::string(c.nom) + " / entrée " + std::to_string(j));
            const auto& attendu = reponse[i][j];
            // The raw digest is compared for every case, whatever text form the object uses, so a
            // failure on the next check alone points to the serialisation.
            EXPECT_EQ(hex(c.condensat.condensat(vueOctets(kDonnees[j]))), attendu["hex"]);
            // The expected text depends on the object's own serialisation. Base64 is the URL-safe
            // alphabet without padding, hence the rstrip in the script: a 16-byte digest gives 22
            // characters, not 24.
            EXPECT_EQ(c.condensat.condensatTxt(kDonnees[j]),
                      c.condensat.serialisation() == Serialisation::base64 ? attendu["b64"] : attendu["hex"]);
        }
    }
}

TEST(InteropChiffrement, JetonsFernetDansLesDeuxSens) {
    // Fernet takes 32 key bytes. Python's class wants them as URL-safe base64, so the script
    // re-encodes the hexadecimal it receives.
    const CleSecrete cle(octets(32, 1));
    const CodecFernet codec(cle);
    Json entree{{"cle", hex(cle.vue())}, {"messages", Json::array()}, {"jetons", Json::array()}};
    std::vector<Octets> messages;
    // Sizes chosen around the 16-byte AES block: 0 and 16 both force a whole block of padding, 1
    // and 31 leave a partly filled last block, and 31 needs a single padding byte.
    for (std::size_t taille : {0, 1, 16, 31, 70000}) {
        messages.push_back(octets(taille, static_cast<unsigned>(taille)));
        entree["messages"].push_back(hex(messages.back()));
        // The library's token is the base64 text of our binary token.
        entree["jetons"].push_back(SerializationBase64::binaireVersTxt(codec.chiffrer(messages.back())));
    }
    // The jeton lambda restores the "=" signs that Python's decoder requires. An empty message
    // gives a 73-byte token, or 98 characters without padding, and -98 % 4 adds the two missing
    // signs. A text that is already a multiple of four gets none.
    const auto reponse = python(R"(
import base64, json, sys
from cryptography.fernet import Fernet
entree = json.load(sys.stdin)
f = Fernet(base64.urlsafe_b64encode(bytes.fromhex(entree["cle"])))
jeton = lambda t: (t + "=" * (-len(t) % 4)).encode()
print(json.dumps({
    "dechiffres": [f.decrypt(jeton(t)).hex() for t in entree["jetons"]],
    "jetons": [f.encrypt(bytes.fromhex(m)).decode() for m in entree["messages"]],
}))
)",
                                entree);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reponse["dechiffres"][i], entree["messages"][i]);
        // Python's tokens arrive with their "=" padding and are passed on unchanged, so the
        // library's base64 reader must accept padded text as well as its own form.
        const auto jeton = SerializationBase64::TxtVersBinaire(reponse["jetons"][i].get<std::string>());
        EXPECT_EQ(codec.dechiffrer(jeton, "py"), messages[i]);
    }
}

TEST(InteropChiffrement, BoitesNaClDansLesDeuxSens) {
    // Both key pairs are new on each run. The private keys are sent to Python, which needs them to
    // rebuild both ends of the exchange.
    const auto expediteur = CodecBoxNaCl::genCleExpediteur();
    const auto destinataire = CodecBoxNaCl::genCleExpediteur();
    const auto message = octets(5000, 3);
    // Sealing combines the recipient's public key with the sender's private key. Python opens with
    // the mirrored pair, recipient private and sender public, which leads to the same shared key.
    const Json entree{{"prv_exp", hex(expediteur.clePrv()->vue())},
                      {"prv_dest", hex(destinataire.clePrv()->vue())},
                      {"message", hex(message)},
                      {"boite", hex(CodecBoxNaCl::depuisClePub(destinataire.clePub())
                                        .chiffrer(message, expediteur.clePrv()->vue()))}};
    // PyNaCl's encrypt puts the 24-byte nonce in front of the ciphertext, and decrypt, called
    // without a nonce, takes it from there. The library's boxes must therefore have this layout in
    // both directions.
    const auto reponse = python(R"(
import json, sys
from nacl.public import Box, PrivateKey
entree = json.load(sys.stdin)
exp = PrivateKey(bytes.fromhex(entree["prv_exp"]))
dest = PrivateKey(bytes.fromhex(entree["prv_dest"]))
print(json.dumps({
    "pub_exp": bytes(exp.public_key).hex(),
    "pub_dest": bytes(dest.public_key).hex(),
    "ouvert": Box(dest, exp.public_key).decrypt(bytes.fromhex(entree["boite"])).hex(),
    "boite": bytes(Box(exp, dest.public_key).encrypt(bytes.fromhex(entree["message"]))).hex(),
}))
)",
                                entree);
    // Python computes these from the private keys alone, so a mismatch here means the key pairs
    // themselves differ and explains any failure to open a box below.
    EXPECT_EQ(reponse["pub_exp"], hex(expediteur.clePub()));
    EXPECT_EQ(reponse["pub_dest"], hex(destinataire.clePub()));
    EXPECT_EQ(reponse["ouvert"], entree["message"]);
    EXPECT_EQ(destinataire.dechiffrer(depuisHex(reponse["boite"]), expediteur.clePub(), "py"), message);
}

// The whole key hierarchy of a keyring rebuilt in Python: salts, Argon2id, Fernet and X25519.
TEST(InteropChiffrement, DerivationCleEgaleAArgon2idDePyNaCl) {
    const CleSecrete racine(octets(32, 9));
    const std::string horodatage = "2025-02-03T04:05:06.789012+01:00";
    Trousseau trousseau;
    // The keyring is loaded from a text line holding the key name, padded base64, a version and a
    // timestamp. The same timestamp string, microseconds and offset included, ends the two
    // derivation tags below; a different spelling would derive other keys.
    trousseau.remplirDepuisBase("Random32.RootKey " + base64AvecRemplissage(racine.vue()) + " 7.10.0 " + horodatage);
    const auto message = octets(1234, 4);
    const std::string tagLibre = "un tag quelconque";
    // The order of the tags matters: the script unpacks the derived keys as free, Fernet and NaCl.
    const Json entree{{"racine", hex(racine.vue())},
                      {"perso", reglages::kPersoSaltCleChiffrement},
                      {"tags", {tagLibre, "Cryptography.Fernet.Bin_" + horodatage, "NaCl.Box.Bin_" + horodatage}},
                      {"jeton", SerializationBase64::binaireVersTxt(trousseau.fernet().chiffrer(message))}};
    // Each key is Argon2id over the root key, salted with a 16-byte BLAKE2b digest of its tag. The
    // cost settings, one pass and 268,435,456 bytes (256 MiB), are part of the result: changing
    // either on one side alone gives a different key.
    const auto reponse = python(R"(
import base64, hashlib, json, sys
import nacl.pwhash
from cryptography.fernet import Fernet
from nacl.public import PrivateKey
entree = json.load(sys.stdin)
racine = bytes.fromhex(entree["racine"])
def deriver(tag):
    sel = hashlib.blake2b(tag.encode(), digest_size=16, person=entree["perso"].encode()).digest()
    return nacl.pwhash.argon2id.kdf(32, racine, sel, opslimit=1, memlimit=268435456)
libre, cle_fernet, cle_nacl = (deriver(t) for t in entree["tags"])
jeton = entree["jeton"] + "=" * (-len(entree["jeton"]) % 4)
print(json.dumps({
    "libre": libre.hex(),
    "pub_nacl": bytes(PrivateKey(cle_nacl).public_key).hex(),
    "message": Fernet(base64.urlsafe_b64encode(cle_fernet)).decrypt(jeton.encode()).hex(),
}))
)",
                                entree);
    EXPECT_EQ(reponse["libre"], hex(derivationCle(racine.vue(), tagLibre).vue()));
    // The derived bytes serve directly as the X25519 private key, so equal public keys show that
    // both sides derived the same one. The Fernet key is checked by decryption, which fails on a
    // wrong key because the token is authenticated.
    EXPECT_EQ(reponse["pub_nacl"], hex(trousseau.nacl().clePub()));
    EXPECT_EQ(reponse["message"], hex(message));
}
