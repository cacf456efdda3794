/*
 * Checks the path tree of a backup map in both directions. Going out, the paths of the map are
 * gathered by category, nested into folders as JSON objects with 0 for each file, then packed as
 * base64 over zlib over JSON text. Coming back, the text is unpacked and the tree flattened into
 * full paths. Python serves as an independent judge of the packed form, and damaged texts, invalid
 * trees and contradictory paths must all raise ErreurEntree.
 */
#include "sauvegarde/arbre_carte.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sodium.h>
#include <zlib.h>

#include "commun/probleme.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

// The key is a parameter because moved entries carry their path under "chemin_act" instead of
// "chemin".
Json entrees(std::initializer_list<const char*> iChemins, const char* iCle = "chemin") {
    Json oEntrees = Json::array();
    for (const char* chemin : iChemins) oEntrees.push_back({{iCle, chemin}, {"taille", 0}});
    return oEntrees;
}

// The last three categories are here to be left out: none of their paths may show up in the list
// or the tree.
Json carte() {
    return Json{
        {"increment", 2},
        {"introduits", entrees({"docs/été/ça.txt", "racine.txt", "docs/été/b.txt"})},
        {"conserves", entrees({"docs/a.txt", "日本/ファイル"})},
        {"modifies", entrees({"z/m.txt"})},
        {"deplaces", entrees({"docs/déplacé.txt"}, "chemin_act")},
        {"effaces", entrees({"efface/e.txt"})},
        {"exclus", entrees({"exclu/x.pst"})},
        {"en_erreur", entrees({"/abs/erreur"})},
    };
}

TEST(ArbreCarte, ArbreDansLOrdreDesCategories) {
    // Paths come out as modifies, conserves, introduits, deplaces, whatever the order of the
    // members in the map.
    EXPECT_EQ(extraireChemins(carte()),
              (std::vector<std::string>{"z/m.txt", "docs/a.txt", "日本/ファイル", "docs/été/ça.txt", "racine.txt",
                                        "docs/été/b.txt", "docs/déplacé.txt"}));
    // A folder sits where its first path put it: "docs" is created by "docs/a.txt" and so stays
    // ahead of "日本", even though more of its files arrive later.
    EXPECT_EQ(Codec::encoder(transformerEnArbre(carte())),
              R"({"z": {"m.txt": 0}, "docs": {"a.txt": 0, "été": {"ça.txt": 0, "b.txt": 0}, "déplacé.txt": 0}, )"
              R"("日本": {"ファイル": 0}, "racine.txt": 0})");

    // Only top-level files: a flat object, linearised to the bare names.
    const Json plate{{"introduits", entrees({"a", "b"})}, {"conserves", entrees({"c"})}};
    const Json arbre = transformerEnArbre(plate);
    EXPECT_EQ(Codec::encoder(arbre), R"({"c": 0, "a": 0, "b": 0})");
    std::vector<std::string> chemins;
    linerariserArbre(chemins, "", arbre);
    EXPECT_EQ(chemins, (std::vector<std::string>{"c", "a", "b"}));
    chemins.clear();
    linerariserArbre(chemins, "base", arbre);
    EXPECT_EQ(chemins, (std::vector<std::string>{"base/c", "base/a", "base/b"}));

    EXPECT_EQ(transformerEnArbre(Json{{"increment", nullptr}}), Json::object());
}

TEST(ArbreCarte, AllerRetourDeLaFormeConditionnee) {
    const std::string texte = conditionnementCarte(carte());
    const Json arbre = deconditionnerCarte(texte);
    // Comparing encoded text rather than values also covers the order of the members.
    EXPECT_EQ(Codec::encoder(arbre), Codec::encoder(transformerEnArbre(carte())));
    std::vector<std::string> chemins;
    linerariserArbre(chemins, "", arbre);
    // Flattening walks folder by folder, so "racine.txt", fifth in the list taken from the map, is
    // seventh and last here.
    EXPECT_EQ(chemins, (std::vector<std::string>{"z/m.txt", "docs/a.txt", "docs/été/ça.txt", "docs/été/b.txt",
                                                 "docs/déplacé.txt", "日本/ファイル", "racine.txt"}));

    // Python packs the same tree into the very same text, and reads ours back.
    const auto resultat = test::python(R"(
import base64, json, sys, zlib
texte, arbre = sys.stdin.read().split("\n", 1)
lu = json.loads(zlib.decompress(base64.b64decode(texte, validate=True)).decode("utf-8"))
assert lu == json.loads(arbre), lu
sys.stdout.write(base64.b64encode(zlib.compress(json.dumps(lu, ensure_ascii=False).encode("utf-8"), 9)).decode())
)",
                                       {}, texte + "\n" + Codec::encoder(arbre));
    ASSERT_EQ(resultat.statut, 0) << resultat.erreur;
    // Equality to the byte depends on compression level 9, unescaped UTF-8 and the ", " and ": "
    // separators of Python's json.dumps.
    EXPECT_EQ(resultat.sortie, texte);
}

std::string base64(const std::string& iOctets) {
    std::string oTexte(sodium_base64_ENCODED_LEN(iOctets.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(oTexte.data(), oTexte.size(), reinterpret_cast<const unsigned char*>(iOctets.data()),
                      iOctets.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the terminating zero: 3 bytes give 4 characters plus 1, and that
    // last one must go.
    oTexte.pop_back();
    return oTexte;
}

std::string zlib(const std::string& iTexte) {
    // An upper bound for the buffer; compress2 replaces it with the real size, and the resize then
    // cuts the unused zeros that would otherwise trail the stream.
    uLongf taille = compressBound(iTexte.size());
    std::string oOctets(taille, '\0');
    compress2(reinterpret_cast<Bytef*>(oOctets.data()), &taille, reinterpret_cast<const Bytef*>(iTexte.data()),
              iTexte.size(), 9);
    oOctets.resize(taille);
    return oOctets;
}

TEST(ArbreCarte, FormesCorrompuesRejetees) {
    const std::string complet = zlib(R"({"a": 0})");
    // Each text breaks one layer: the base64 alphabet, its groups of four, the zlib header, the
    // end of the stream, bytes after it, the JSON syntax, and a root that is not an object.
    for (const std::string& texte : {
             std::string("pas du base64 !"),
             base64(complet).substr(1),
             base64("pas un flux zlib"),
             base64(complet.substr(0, complet.size() - 3)),
             base64(complet + "reste"),
             base64(zlib("{\"a\": ")),
             base64(zlib("[1, 2]")),
         }) {
        EXPECT_THROW(deconditionnerCarte(texte), ErreurEntree) << texte;
    }

    // These unpack as valid JSON but are no path tree: a leaf must be the number 0, and a name may
    // be neither empty nor contain a slash.
    for (const char* arbre : {R"({"a": 1})", R"({"a": "0"})", R"({"a": {"b": [0]}})", R"({"": 0})", R"({"a/b": 0})"}) {
        std::vector<std::string> chemins;
        EXPECT_THROW(linerariserArbre(chemins, "", deconditionnerCarte(base64(zlib(arbre)))), ErreurEntree) << arbre;
    }

    // A deep tree is walked without recursion, in memory proportional to its size.
    std::string profond;
    for (int i = 0; i < 100000; ++i) profond += "{\"d\": ";
    profond += "{\"f\": 0}";
    for (int i = 0; i < 100000; ++i) profond += "}";
    std::vector<std::string> chemins;
    linerariserArbre(chemins, "", deconditionnerCarte(base64(zlib(profond))));
    ASSERT_EQ(chemins.size(), 1u);
    // Each of the 100000 folders adds "d/", two characters, and the file adds "f": 200001 in all.
    EXPECT_EQ(chemins.front().size(), 100000u * 2 + 1);
}

TEST(ArbreCarte, CheminsIncoherentsRejetes) {
    // A name cannot be both a file and a folder; a path must name a file.
    for (const Json& introduits : {entrees({"a", "a/b"}), entrees({"a/b", "a"}), entrees({"/"}), entrees({"./"})}) {
        EXPECT_THROW(transformerEnArbre(Json{{"introduits", introduits}}), ErreurEntree) << introduits;
    }
    // A moved entry holding only "chemin" is refused, as its current path is missing.
    EXPECT_THROW(extraireChemins(Json{{"deplaces", entrees({"x"})}}), ErreurEntree);
    // The same path twice (a file from an external source) stays one file.
    EXPECT_EQ(transformerEnArbre(Json{{"introduits", entrees({"a/b", "a/b"})}}), (Json{{"a", {{"b", 0}}}}));
}

}  // namespace
}  // namespace olvex
