/*
 * Drives BaseControleurIncremental by hand, one event per file state, then checks the JSON map it
 * exports, the error lists it keeps and the paths it counts as handled. Small builders turn a
 * path, a digest and a size into the descriptors those events take. Further tests fix the rules
 * around the events: the increment must be set before a file is introduced or the map exported,
 * and a path may be classified twice only in one special pairing. The last test covers the text
 * values and display labels of the backup modes.
 */
#include "sauvegarde/controleur_incremental.hpp"

#include <gtest/gtest.h>

#include <string>

#include "commun/codes_erreur.hpp"
#include "commun/probleme.hpp"
#include "crypto/condensat.hpp"
#include "sauvegarde/carte_sauvegarde.hpp"
#include "sauvegarde/mode_sauvegarde.hpp"

namespace olvex {
namespace {

DescripteurFichier descripteur(const std::string& iChemin, const std::string& iCondensat, std::int64_t iTaille,
                               Json iMeta = Json::object()) {
    return DescripteurFichier{.condensat = iCondensat, .taille = iTaille, .chemin = iChemin, .meta = std::move(iMeta)};
}

// Builds a file already known from an earlier version: the descriptor plus iIpr and iIbin, which
// the tests expect to find unchanged in kept and moved entries.
FichierExistant existant(const std::string& iChemin, const std::string& iCondensat, std::int64_t iTaille,
                         std::int64_t iIpr, std::int64_t iIbin) {
    FichierExistant oFichier;
    // The cast to the base reference assigns only the descriptor part of the object; ipr and ibin
    // belong to the derived type and are set just after.
    static_cast<DescripteurFichier&>(oFichier) = descripteur(iChemin, iCondensat, iTaille);
    oFichier.ipr = iIpr;
    oFichier.ibin = iIbin;
    return oFichier;
}

std::string condensat(const std::string& iContenu) { return CondensatFichiers.condensatTxt(iContenu); }

TEST(BaseControleurIncremental, CarteDeChaqueEvenement) {
    BaseControleurIncremental controleur("/données");
    // Has to precede the events: the entries of new and modified files below carry this 4 as their
    // ipr.
    controleur.definirIncrement(4);
    controleur.fichierIntroduit(descripteur("neuf.txt", condensat("n"), 1));
    // The descriptor holds the current state (digest of "m", size 2), while the former digest and
    // size follow as separate arguments. Swapping them would exchange the _orig and _act fields
    // checked below.
    controleur.fichierModifie(descripteur("modif.txt", condensat("m"), 2, Json{{"mode", 1}}), condensat("o"), 3);
    controleur.fichierConserve(existant("garde.txt", condensat("g"), 4, 1, 2));
    // The known file brings the old path and its storage position (2, 7); the second argument is
    // the new path.
    controleur.fichierDeplace(existant("ancien.txt", condensat("d"), 5, 2, 7), "nouveau.txt");
    controleur.fichierEfface(existant("efface.txt", condensat("e"), 6, 0, 0));
    controleur.fichierExclu(descripteur("Thumbs.db", condensat("x"), 7));
    controleur.fichierEnErreur("/données/illisible", "Permission refusée");
    controleur.dossierEnErreur("/données/fermé", "Permission refusée");
    controleur.fichierDeplaceCandidat(descripteur("candidat.txt", condensat("c"), 8));

    const Json carte = controleur.exporterCarte();
    // The map reads back under its grammar.
    EXPECT_NO_THROW(CarteSauvegarde::chargerDict(carte));
    EXPECT_EQ(carte.at("racine"), "/données");
    EXPECT_EQ(carte.at("increment"), 4);
    EXPECT_EQ(carte.at("introduits"),
              Json::parse(R"([{"condensat":")" + condensat("n") + R"(","taille":1,"chemin":"neuf.txt","ipr":4,"ibin":0}])"));
    EXPECT_EQ(carte.at("modifies")[0],
              (Json{{"chemin", "modif.txt"}, {"condensat_orig", condensat("o")}, {"condensat_act", condensat("m")},
                    {"taille_orig", 3}, {"taille_act", 2}, {"ipr", 4}, {"ibin", 0}, {"meta", {{"mode", 1}}}}));
    // A kept file retains the ibin it came with, 2, whereas new and modified files get 0 here.
    EXPECT_EQ(carte.at("conserves")[0].at("ibin"), 2);
    EXPECT_EQ(carte.at("deplaces")[0],
              (Json{{"condensat", condensat("d")}, {"taille", 5}, {"ipr", 2}, {"ibin", 7},
                    {"chemin_act", "nouveau.txt"}, {"chemin_orig", "ancien.txt"}}));
    EXPECT_EQ(carte.at("effaces").size(), 1u);
    EXPECT_EQ(carte.at("exclus")[0].at("chemin"), "Thumbs.db");
    // Only the file error reaches the map, and without its reason. The reason, and the folder
    // error as a whole, are available only from the two accessors checked next.
    EXPECT_EQ(carte.at("en_erreur"), Json::parse(R"([{"chemin":"/données/illisible"}])"));
    EXPECT_EQ(controleur.accFichiersErreurs(),
              Json::parse(R"([{"fichier":"/données/illisible","motif":"Permission refusée"}])"));
    EXPECT_EQ(controleur.accDossiersErreurs(),
              Json::parse(R"([{"dossier":"/données/fermé","motif":"Permission refusée"}])"));
    // Files in error and candidates are not processed; a move marks its old path.
    EXPECT_EQ(controleur.cheminsTraites(), (std::set<std::string>{"neuf.txt", "modif.txt", "garde.txt", "ancien.txt",
                                                                  "efface.txt", "Thumbs.db"}));
    // Extraction hands over the candidates and empties the list, so the second call finds nothing.
    EXPECT_EQ(controleur.extraireCandidatsDeplacement().size(), 1u);
    EXPECT_TRUE(controleur.extraireCandidatsDeplacement().empty());
}

TEST(BaseControleurIncremental, IncrementObligatoire) {
    BaseControleurIncremental controleur("/r");
    EXPECT_THROW(controleur.exporterCarte(), ErreurTraitement);
    // The descriptor itself is valid, so the missing increment is what must cause the throw.
    EXPECT_THROW(controleur.fichierIntroduit(descripteur("a", condensat("a"), 1)), ErreurTraitement);
}

// The introduced/deleted pair is the only repetition allowed, and only for a file with an
// external identifier, and only once.
TEST(BaseControleurIncremental, UniciteDesChemins) {
    const Json idExt{{"id", "ext-1"}};
    struct Cas {
        const char* nom;
        Json meta;
        TransitionsSauvegarde premiere;
        TransitionsSauvegarde seconde;
        bool accepte;
    };
    const Cas cas[] = {
        {"introduit puis efface avec id", idExt, TSav::introduits, TSav::effaces, true},
        {"efface puis introduit avec id", idExt, TSav::effaces, TSav::introduits, true},
        {"introduit puis efface sans id", Json::object(), TSav::introduits, TSav::effaces, false},
        {"deux fois introduit avec id", idExt, TSav::introduits, TSav::introduits, false},
        {"conserve puis efface avec id", idExt, TSav::conserves, TSav::effaces, false},
        {"exclu puis introduit sans id", Json::object(), TSav::exclus, TSav::introduits, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // A new controller for each case, because the handled paths accumulate and every case
        // reuses p.txt.
        BaseControleurIncremental controleur("/r");
        const auto d = descripteur("p.txt", condensat("p"), 1, c.meta);
        // Stands outside the try block: a first classification must be accepted in all the cases,
        // whatever its transition or metadata.
        controleur.traitementUniqueDesFichiers(d, c.premiere);
        if (c.accepte) {
            controleur.traitementUniqueDesFichiers(d, c.seconde);
            // Both classifications are counted, although they concern the same path.
            EXPECT_EQ(controleur.accFichiersTraites().size(), 2u);
            // A third appearance never passes.
            EXPECT_THROW(controleur.traitementUniqueDesFichiers(d, c.premiere), ErreurTraitement);
            continue;
        }
        try {
            controleur.traitementUniqueDesFichiers(d, c.seconde);
            // Reached only when the duplicate was let through; it records a failure without
            // leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "doublon accepté";
        } catch (const ErreurTraitement& e) {
            EXPECT_TRUE(e.correspondAuCode(CodeErreur::incrementalDoubleClassificationFichier));
            EXPECT_EQ(e.accTitre(), "Un fichier a été traité deux fois durant la recherche des modifications.");
            EXPECT_EQ(e.accPubliques().at("chemin"), "p.txt");
            // The error names the refused transition, not the one already recorded: for "conserve
            // puis efface" it reports effaces.
            EXPECT_EQ(e.accPubliques().at("transition"), std::string(valeur(c.seconde)));
        }
    }
}

TEST(ModeSauvegarde, ValeursEtAffichages) {
    EXPECT_EQ(valeur(ModeSauvegarde::tar_incremental), "Tar_Incremental");
    EXPECT_EQ(affichage(ModeSauvegarde::defini_utilisateur), "Défini par l'utilisateur");
    EXPECT_EQ(modeSauvegardeDepuisValeur("Défini_Utilisateur"), ModeSauvegarde::defini_utilisateur);
    EXPECT_EQ(affichageTypeSav("Tar_Entier"), "Dossier entier");
    // An unknown type is displayed as it is, whereas converting an unknown value to a mode, on the
    // next line, throws.
    EXPECT_EQ(affichageTypeSav("Inconnu"), "Inconnu");
    EXPECT_THROW(modeSauvegardeDepuisValeur("Tar"), ErreurEntree);
}

}  // namespace
}  // namespace olvex
