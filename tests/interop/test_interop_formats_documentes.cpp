// A block as a target stores it and a segment as its blocks hold it, read back by Python
// (python3-cryptography, PyNaCl, zfec) from the keyrings alone, with nothing but the values
// docs/FORMATS.md gives: the document is enough to get the data back without this program.
#include <gtest/gtest.h>

#include "cible/persistance_locale.hpp"
#include "commun/codec.hpp"
#include "crypto/chiffrement_indirect.hpp"
#include "crypto/codec_box_nacl.hpp"
#include "crypto/serialisation.hpp"
#include "crypto/trousseau.hpp"
#include "outils/outils_test.hpp"
#include "sauvegarde/conditionnement.hpp"
#include "sauvegarde/segment.hpp"

using namespace olvex;
namespace fs = std::filesystem;

namespace {

// Every value below comes from the document's table or its text; none from the program.
constexpr const char* kLecteur = R"(
import base64, hashlib, json, re, sys, zlib
import nacl.pwhash, zfec
from cryptography.fernet import Fernet
from nacl.public import Box, PrivateKey, PublicKey

m = json.load(open(sys.argv[1]))
doc = open(m["document"], encoding="utf-8").read()
v = dict(re.findall(r"\n\| `([^`]+)` \| `([^`]*)` \|", doc[doc.index("<!-- valeurs -->"):doc.index("<!-- /valeurs -->")]))

def b64url(t): return base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))
def texte_id(d): return base64.urlsafe_b64encode(d).decode().rstrip("=")
def condensat(d, n, perso): return hashlib.blake2b(d, digest_size=n, person=perso.encode()).digest()
def deriver(racine, format, horodatage):
    sel = condensat((format + "_" + horodatage).encode(), 16, v["kPersoSaltCleChiffrement"])
    return nacl.pwhash.argon2id.kdf(32, racine, sel, opslimit=int(v["kDerivationOperations"]),
                                    memlimit=int(v["kDerivationMemoire"]))
def ligne(texte):
    format, cle, version, horodatage = texte.split(" ")
    assert format == v["kFormatRootKey"]
    return b64url(cle), version, horodatage
def fernet(texte):
    racine, version, horodatage = ligne(texte)
    a, b, c = map(int, version.split("."))
    cle = deriver(racine, v["fernetBin"], horodatage) if a * 10000 + b * 100 + c >= int(v["kVersionDerivation"]) else racine
    return Fernet(base64.urlsafe_b64encode(cle))
def nacl_prive(texte):
    racine, _, horodatage = ligne(texte)
    return PrivateKey(deriver(racine, v["naclBoxBin"], horodatage))

sortie = {}

# A block file of a target's store, with the target's keyring.
c = m["cible"]
nom = c["fichier"].replace("\\", "/").rsplit("/", 1)[1]
assert c["fichier"].replace("\\", "/").rsplit("/", 2)[1] == v["kNomDossierBlocs"]
bloc = fernet(c["trousseau"]).decrypt(base64.urlsafe_b64encode(open(c["fichier"], "rb").read()))
sortie["bloc"] = bloc.hex()
sortie["id_calcule"] = texte_id(condensat(bloc, 17, v["kPersoDonnees"]))
sortie["id_du_nom"] = texte_id(bytes.fromhex(nom))

# A segment from k of its blocks, with the user's keyring text and the binary's metadata.
s = m["segment"]
meta = s["meta"]
blocs = [open(p, "rb").read() for p in s["blocs"]]
total = len(blocs)
k = total - meta["quantite_parite"]
assert meta["format_parite"] == v["kFormatParite"]
# Two data blocks lost: rebuilt from parity. zfec wants each data block it gets at its own place.
recus = [n for n in range(total) if n not in (0, 2)][:k]
parites = [n for n in recus if n >= k]
ordre = [n if n in recus else parites.pop() for n in range(k)]
emballe = b"".join(zfec.Decoder(k, total).decode([bytes(blocs[n]) for n in ordre], ordre))[:meta["taille"]]

expediteur = PublicKey(b64url(s["binaire"]["signature_exp"]))
utilisateur = nacl_prive(b64url(s["trousseau"]).decode("utf-8"))
assert meta["format_chiffrement"] == v["naclBoxBinIndirect"]
cle_pub = base64.urlsafe_b64encode(bytes(utilisateur.public_key)).decode()
boite = b64url(s["binaire"]["meta_chiffrement"][v["naclBoxBinIndirect"]]["cles_uu"][cle_pub])
usage_unique = b64url(Box(utilisateur, expediteur).decrypt(boite).decode("utf-8")).decode("utf-8")
clair = Box(nacl_prive(usage_unique), expediteur).decrypt(emballe)
if meta["format_compression"] == v["kFormatCompression"]:
    clair = zlib.decompress(clair)
sortie["condensat_segment"] = texte_id(condensat(clair, 17, v["kPersoDonnees"]))
open(s["sortie"], "wb").write(clair)
print(json.dumps(sortie))
)";

// The bytes depend on the index alone, so each run gets the same content. For 50001 bytes, the
// first 25000 cycle through the letters a to g and the other 25001 keep the low eight bits of a
// shifted product.
Octets echantillon(std::size_t iTaille) {
    Octets oOctets(iTaille);
    // Half text-like (compressible), half noise.
    for (std::size_t i = 0; i < iTaille; ++i)
        oOctets[i] = static_cast<std::byte>(i < iTaille / 2 ? 'a' + (i % 7) : (i * 2654435761u) >> 13);
    return oOctets;
}

}  // namespace

// The C++ side produces a stored block and a packed segment, then describes them in a JSON
// manifest. The script works from that manifest and the document, and its results are compared
// here with the originals.
TEST(InteropFormatsDocumentes, UnBlocEtUnSegmentLusAvecLesSeulesValeursDuDocument) {
    test::DossierTemp dossier;
    // The store and the manifest share this one keyring, so the line given to Python holds the key
    // the block was stored under.
    auto trousseauCible = std::make_shared<Trousseau>();
    trousseauCible->ajouterCleAleatoire();
    StockageBlocsLocal magasin(dossier / "stockage", trousseauCible);

    Trousseau utilisateur;
    utilisateur.ajouterCleAleatoire();
    // The private half goes into the encryption and the public half into the manifest as
    // signature_exp. Python needs that public half together with the user's private key to open
    // both boxes.
    const auto expediteur = CodecBoxNaCl::genCleExpediteur();
    // The adapter that encrypts the segment and the metadata given to Python must come from this
    // same call. The script finds the box filed under the user's public key, reads a single-use
    // keyring from it, and opens the segment with that.
    const auto indirect = genererChiffrementIndirect(utilisateur.nacl(), expediteur.clePrv()->vue(), "");
    const Octets brut = echantillon(50001);
    Segment segment(brut);
    // The script treats blocks 0 and 2 as lost. With five data and three parity blocks it keeps 1,
    // 3, 4, 5 and 6, then hands zfec the order 6, 1, 5, 3, 4, each surviving data block in its own
    // place.
    Conditionnement::executer(segment, 5, 3, *indirect.adaptateur, true);

    // The reference points into the segment, which must outlive the comparisons at the end of the
    // test.
    const Bloc& stocke = segment.accBlocs()[1];
    magasin.stockerBloc(stocke.accCondensat(), stocke.accBinaire(), "groupe");
    std::vector<fs::path> fichiersBlocs;
    for (const auto& entree : fs::directory_iterator(dossier / "stockage" / "Blocs")) fichiersBlocs.push_back(entree.path());
    // Exactly one entry is required: the manifest takes the front of this list, and an empty list
    // must stop the test before that.
    ASSERT_EQ(fichiersBlocs.size(), 1u);

    Json cheminsBlocs = Json::array();
    // Index order matters, because the script uses a path's position in the list as the block
    // number for zfec and the list's length as the total.
    for (std::size_t i = 0; i < segment.accBlocs().size(); ++i) {
        const fs::path chemin = dossier / ("bloc_" + std::to_string(i));
        test::ecrireFichier(chemin, std::string(vueTexte(segment.accBlocs()[i].accBinaire())));
        cheminsBlocs.push_back(chemin.string());
    }
    // The two keyrings travel in different forms: the target's as its database line, the user's as
    // the export text, which the script first decodes from base64url to get such a line.
    const Json manifeste{
        {"document", (test::dossierTests() / ".." / "docs" / "FORMATS.md").string()},
        {"cible", {{"trousseau", trousseauCible->serialiserBase()}, {"fichier", fichiersBlocs.front().string()}}},
        {"segment",
         {{"meta", segment.accMetadonnees()},
          {"blocs", cheminsBlocs},
          {"binaire", {{"meta_chiffrement", indirect.metaChiffrement}, {"signature_exp", expediteur.clePubSerSimple()}}},
          {"trousseau", utilisateur.serialiserExport()},
          {"sortie", (dossier / "segment_python").string()}}}};
    test::ecrireFichier(dossier / "manifeste.json", Codec::encoder(manifeste));

    const auto resultat = test::python(kLecteur, {(dossier / "manifeste.json").string()});
    // A failed assert or an exception in the script gives a non-zero status. Stopping here shows
    // its error text instead of a JSON parse failure.
    ASSERT_EQ(resultat.statut, 0) << resultat.erreur;
    const Json lu = Json::parse(resultat.sortie);
    EXPECT_EQ(lu.at("bloc"), SerializationHexadecimale::binaireVersTxt(stocke.accBinaire()));
    // The identifier is checked twice: recomputed from the decrypted bytes, then converted from
    // the file name. Its 17 bytes make 34 hexadecimal digits in the name and 23 base64url
    // characters without padding here.
    EXPECT_EQ(lu.at("id_calcule"), stocke.accCondensat());
    EXPECT_EQ(lu.at("id_du_nom"), stocke.accCondensat());
    // This digest covers the segment's clear content, after decryption and any decompression, not
    // its packed form.
    EXPECT_EQ(lu.at("condensat_segment"), segment.accCondensat());
    EXPECT_EQ(test::lireFichier(dossier / "segment_python"), std::string(vueTexte(brut)));
}
