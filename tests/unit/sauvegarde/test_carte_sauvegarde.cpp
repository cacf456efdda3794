/*
 * Loads backup maps from text or from JSON and checks what can be asked of them. The four
 * categories of existing files are merged into one table keyed by path, where a later category
 * replaces an earlier one; lookups by path and the reverse lookup from digest to paths both
 * reflect the merged result. The last test covers the entries alone: how the different shapes
 * found in a map become one kind of descriptor, and how that is written back.
 */
#include "sauvegarde/carte_sauvegarde.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/condensat.hpp"

namespace olvex {
namespace {

std::string condensat(const std::string& iContenu) { return CondensatFichiers.condensatTxt(iContenu); }

// A map using every category, with a path both kept and moved-to, a path both introduced and
// modified, and an entry of an old map without "ibin".
Json carteComplete() {
    // Content "a" is listed under two paths in two categories, to test the reverse lookup. Digests
    // "c" and "n" belong only to entries that another category overrides, so they must vanish
    // after the merge.
    return Json{
        {"racine", "/sauvegardes/été"},
        {"increment", 3},
        {"lien_delta", "delta-2"},
        {"introduits",
         {{{"condensat", condensat("a")}, {"taille", 1}, {"chemin", "docs/a.txt"}, {"ipr", 3}, {"ibin", 0}},
          {{"condensat", condensat("n")}, {"taille", 7}, {"chemin", "double.txt"}, {"ipr", 3}, {"ibin", 1}}}},
        {"conserves",
         {{{"condensat", condensat("b")}, {"taille", 2}, {"chemin", "ça/b.txt"}, {"meta", {{"id", "x"}}}, {"ipr", 1}},
          {{"condensat", condensat("c")}, {"taille", 3}, {"chemin", "collision.txt"}, {"ipr", 0}, {"ibin", 2}},
          {{"condensat", condensat("a")}, {"taille", 1}, {"chemin", "copie_a.txt"}, {"ipr", 2}, {"ibin", 0}}}},
        {"modifies",
         {{{"chemin", "double.txt"},
           {"condensat_orig", condensat("o")},
           {"condensat_act", condensat("m")},
           {"taille_orig", 5},
           {"taille_act", 6},
           {"ipr", 3},
           {"ibin", 2}}}},
        {"deplaces",
         {{{"condensat", condensat("d")},
           {"taille", 4},
           {"ipr", 2},
           {"ibin", 5},
           {"chemin_act", "collision.txt"},
           {"chemin_orig", "ancien.txt"}}}},
        {"effaces", {{{"condensat", condensat("e")}, {"taille", 9}, {"chemin", "efface.txt"}, {"ipr", 0}, {"ibin", 0}}}},
        {"exclus", {{{"condensat", condensat("x")}, {"taille", 8}, {"chemin", "Thumbs.db"}}}},
        {"en_erreur", {{{"chemin", "/sauvegardes/été/illisible.txt"}}}},
    };
}

TEST(CarteSauvegarde, AllerRetourTexte) {
    const Json carte = carteComplete();
    const std::string texte = Codec::encoder_humain(carte);
    const auto chargee = CarteSauvegarde::chargerJson(texte);
    // Comparing the written text shows that loading lost, added and reordered nothing.
    EXPECT_EQ(Codec::encoder_humain(chargee.accCarte()), texte);
    EXPECT_EQ(chargee.accIncrement(), 3);
    EXPECT_EQ(chargee.accLienDelta(), "delta-2");
    EXPECT_EQ(chargee.accEnErreur(), carte.at("en_erreur"));
    // Non-ASCII stays UTF-8 in the written form.
    EXPECT_NE(texte.find("ça/b.txt"), std::string::npos);
}

TEST(CarteSauvegarde, TablesDeRechercheEtOrdreDeFusion) {
    const auto carte = CarteSauvegarde::chargerDict(carteComplete());

    // "deplaces" comes last and wins over "conserves" for the same path.
    EXPECT_EQ(carte.cheminVersCondensat("collision.txt"), condensat("d"));
    // The entry is replaced as a whole: size 4, ipr 2 and ibin 5 all come from the move, and
    // nothing remains of the 3, 0 and 2 of the kept entry.
    EXPECT_EQ(carte.cheminVersTaille("collision.txt"), 4);
    EXPECT_EQ(carte.cheminVersIPR("collision.txt"), 2);
    EXPECT_EQ(carte.fichiersExistants().at("collision.txt").ibin, 5);
    // "modifies" wins over "introduits", with its current digest and size.
    EXPECT_EQ(carte.cheminVersCondensat("double.txt"), condensat("m"));
    // The current size is 6; 5 was the size before the modification and 7 that of the introduced
    // entry.
    EXPECT_EQ(carte.cheminVersTaille("double.txt"), 6);
    EXPECT_EQ(carte.fichiersExistants().at("double.txt").ibin, 2);
    // An old entry without "ibin" reads as 0; "meta" is kept.
    EXPECT_EQ(carte.fichiersExistants().at("ça/b.txt").ibin, 0);
    EXPECT_EQ(carte.fichiersExistants().at("ça/b.txt").meta, (Json{{"id", "x"}}));

    // Deleted, excluded and unreadable files do not exist in the version.
    EXPECT_EQ(carte.cheminsConnus(),
              (std::set<std::string>{"docs/a.txt", "double.txt", "ça/b.txt", "collision.txt", "copie_a.txt"}));
    // "ancien.txt" is the former path of a moved file, which exists only under its new one. An
    // unknown path gives an empty result, not an exception.
    for (std::string absent : {"efface.txt", "Thumbs.db", "/sauvegardes/été/illisible.txt", "ancien.txt"}) {
        EXPECT_FALSE(carte.cheminVersCondensat(absent)) << absent;
        EXPECT_FALSE(carte.cheminVersTaille(absent)) << absent;
        EXPECT_FALSE(carte.cheminVersIPR(absent)) << absent;
    }

    // Paths of one content in the order they were first listed; overridden digests are gone.
    ASSERT_NE(carte.condensatVersChemins(condensat("a")), nullptr);
    EXPECT_EQ(*carte.condensatVersChemins(condensat("a")), (std::vector<std::string>{"docs/a.txt", "copie_a.txt"}));
    // A digest left without a path gives a null pointer rather than an empty list. "c" lost its
    // path to the move, "n" to the modification, and "e" belongs to a deleted file.
    EXPECT_EQ(carte.condensatVersChemins(condensat("c")), nullptr);
    EXPECT_EQ(carte.condensatVersChemins(condensat("n")), nullptr);
    EXPECT_EQ(carte.condensatVersChemins(condensat("e")), nullptr);

    // The two files returned have ipr 3, the increment of the map; those with ipr 1 or 2 are left
    // out.
    const auto presents = carte.fichiersPresentsArchive();
    EXPECT_EQ(presents.size(), 2u);
    EXPECT_EQ(presents.at("docs/a.txt").ipr, 3);
    // This path was listed twice but counts once, with the digest of the modification.
    EXPECT_EQ(presents.at("double.txt").condensat, condensat("m"));
}

TEST(CarteSauvegarde, CarteVideEtChampsFacultatifs) {
    const auto vide = CarteSauvegarde::chargerCarteVide();
    // An empty map has no increment at all, which differs from the increment 0 of the minimal map
    // below.
    EXPECT_FALSE(vide.accIncrement());
    EXPECT_TRUE(vide.cheminsConnus().empty());
    EXPECT_TRUE(vide.accEnErreur().empty());

    // Only "increment" and the four arrays of existing files are required.
    const Json minimale{{"increment", 0}, {"introduits", Json::array()}, {"conserves", Json::array()},
                        {"modifies", Json::array()}, {"deplaces", Json::array()}};
    const auto carte = CarteSauvegarde::chargerDict(minimale);
    EXPECT_EQ(carte.accIncrement(), 0);
    EXPECT_FALSE(carte.accLienDelta());
    // A missing list of unreadable files reads as an empty array, so callers need not test for its
    // absence.
    EXPECT_EQ(carte.accEnErreur(), Json::array());
}

TEST(DescripteurFichier, FormesDictionnaire) {
    const DescripteurFichier descripteur{.condensat = "c", .taille = 4, .chemin = "a/b"};
    EXPECT_EQ(Codec::encoder(descripteur.versDict()), R"({"condensat": "c", "taille": 4, "chemin": "a/b"})");
    // The argument names the members to leave out, not those to keep. "meta" is missing from both
    // forms because it was not set.
    EXPECT_EQ(descripteur.versDict({"taille"}), (Json{{"condensat", "c"}, {"chemin", "a/b"}}));

    // Moved shape: the path is taken from "chemin_act", the former one is dropped, and the missing
    // "ibin" is written back as 0.
    FichierExistant existant = FichierExistant::depuisCarte(Json{{"chemin_act", "x"},
                                                                 {"chemin_orig", "y"},
                                                                 {"condensat", "c"},
                                                                 {"taille", 1},
                                                                 {"meta", {{"id", 7}}},
                                                                 {"ipr", 2}});
    EXPECT_EQ(Codec::encoder(existant.versDict()),
              R"({"condensat": "c", "taille": 1, "chemin": "x", "meta": {"id": 7}, "ipr": 2, "ibin": 0})");
    // Modified shape: digest and size come from the "_act" members, so the result no longer shows
    // that the file was modified.
    EXPECT_EQ(FichierExistant::depuisCarte(Json{{"chemin", "m"},
                                               {"condensat_orig", "o"},
                                               {"condensat_act", "a"},
                                               {"taille_orig", 1},
                                               {"taille_act", 2},
                                               {"ipr", 4},
                                               {"ibin", 1}})
                  .versDict(),
              (Json{{"condensat", "a"}, {"taille", 2}, {"chemin", "m"}, {"ipr", 4}, {"ibin", 1}}));
    // No digest under either name, so the entry cannot be described and is refused.
    EXPECT_THROW(FichierExistant::depuisCarte(Json{{"chemin", "m"}, {"taille", 1}, {"ipr", 0}}), ErreurEntree);
    EXPECT_THROW(FichierExistant::depuisCarte(Json::array()), ErreurEntree);

    // Going through the text value and back must return the same transition, so no two of them may
    // share a value.
    for (auto transition : kToutesTransitions) EXPECT_EQ(transitionDepuisValeur(valeur(transition)), transition);
    EXPECT_EQ(valeur(TSav::en_erreur), "en_erreur");
    EXPECT_THROW(transitionDepuisValeur("renommes"), ErreurEntree);
}

}  // namespace
}  // namespace olvex
