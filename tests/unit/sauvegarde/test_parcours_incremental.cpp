/*
 * Runs parcoursIncremental over real temporary folders and checks the map that the controller
 * exports afterwards. The usual path is to write files, build or load a previous CarteSauvegarde,
 * run the traversal with a fresh BaseControleurIncremental and a recording CanalTest, then compare
 * each category of exporterCarte() with the expected paths and entries. The first tests start from
 * an empty map and look at digests, listing order and progress; later ones feed in a previous map
 * to exercise the classification, then chain several runs. The last two cover listing errors,
 * first with fabricated exceptions, then with real access rights in a child process.
 */
#include "sauvegarde/parcours_incremental.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commun/probleme.hpp"
#include "crypto/condensat.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

// Records what the traversal shows.
class CanalTest : public test::CanalMuet {
public:
    void msg(std::string_view iLigne) override { messages.emplace_back(iLigne); }
    void progresAbsolu(std::int64_t iFait, std::optional<std::int64_t> iTotal) override {
        // A missing total is stored as -1, so each call stays a plain pair that can be compared
        // with a list of expected pairs.
        progres.emplace_back(iFait, iTotal.value_or(-1));
    }

    std::vector<std::string> messages;
    std::vector<std::pair<std::int64_t, std::int64_t>> progres;
};

std::string condensat(const std::string& iContenu) { return CondensatFichiers.condensatTxt(iContenu); }

void ecrire(const fs::path& iChemin, const std::string& iContenu) {
    // Creating the parents first lets a test write "a/b/c.txt" in one call; folders that already
    // exist are accepted.
    fs::create_directories(iChemin.parent_path());
    test::ecrireFichier(iChemin, iContenu);
}

// Path -> entry of a category.
std::map<std::string, Json> parChemin(const Json& iCarte, const std::string& iCategorie,
                                      const std::string& iCle = "chemin") {
    std::map<std::string, Json> oEntrees;
    // The key is the field named by iCle, since moved entries have no "chemin" but a "chemin_orig"
    // and a "chemin_act". If two entries share a key the last one wins, so the size counts
    // distinct paths. A missing category or field makes at() throw.
    for (const auto& entree : iCarte.at(iCategorie)) oEntrees[entree.at(iCle).get<std::string>()] = entree;
    return oEntrees;
}

std::set<std::string> chemins(const Json& iCarte, const std::string& iCategorie, const std::string& iCle = "chemin") {
    std::set<std::string> oChemins;
    for (const auto& [chemin, entree] : parChemin(iCarte, iCategorie, iCle)) oChemins.insert(chemin);
    return oChemins;
}

// Builds an entry as a previous map would hold it, with digest and size both derived from the same
// content so that they agree. The size is in bytes: "secret" gives 6.
Json entreeExistante(const std::string& iChemin, const std::string& iContenu, std::int64_t iIpr, std::int64_t iIbin) {
    return Json{{"condensat", condensat(iContenu)},
                {"taille", static_cast<std::int64_t>(iContenu.size())},
                {"chemin", iChemin},
                {"ipr", iIpr},
                {"ibin", iIbin}};
}

Json carteVide(const std::string& iRacine, std::int64_t iIncrement) {
    Json oCarte{{"racine", iRacine}, {"increment", iIncrement}};
    // Every transition gets an empty array, so a test can fill just the categories it needs and
    // the map still has them all when chargerDict reads it.
    for (auto categorie : kToutesTransitions) oCarte[std::string(valeur(categorie))] = Json::array();
    return oCarte;
}

TEST(ParcoursIncremental, PremiereSauvegarde) {
    test::DossierTemp dossier;
    const fs::path racine = dossier.chemin();
    // Names are chosen around the exclusions: Mail.PST and x.backup.pst are expected in the backup
    // although boite.pst is excluded, while THUMBS.DB is excluded even in capitals. The sizes run
    // from an empty file to 3 MiB + 7 bytes, which is not a multiple of a round block size.
    const std::map<std::string, std::string> introduits{
        {"a/b/c.txt", "profond"}, {"vide", ""},          {"été/ça.txt", "accentué"},
        {"Mail.PST", "courrier"}, {"x.backup.pst", "sauvegarde"}, {"grand.bin", std::string(3 * 1024 * 1024 + 7, 'z')},
    };
    for (const auto& [chemin, contenu] : introduits) ecrire(racine / chemin, contenu);
    ecrire(racine / "THUMBS.DB", "vignettes");
    ecrire(racine / "boite.pst", "exclu");
    fs::create_directory(racine / "dossier_vide");
    // Links and special files are skipped without a trace in the map.
    fs::create_symlink(racine / "vide", racine / "lien");
    // The target does not exist, so a traversal that followed this link would hit an error instead
    // of a file.
    fs::create_symlink(racine / "absent", racine / "lien_casse");
    fs::create_directory_symlink(racine / "a", racine / "lien_dossier");
    // Opening a named pipe for reading normally blocks until a writer appears, so a traversal that
    // tried to digest it would hang the test.
    ASSERT_EQ(mkfifo((racine / "tube").c_str(), 0600), 0);

    BaseControleurIncremental controleur(racine.string());
    CanalTest canal;
    parcoursIncremental(racine, CarteSauvegarde::chargerCarteVide(), controleur, 3, canal);

    const Json carte = controleur.exporterCarte();
    // The exported map has to be loadable again, because it serves as the previous map of the next
    // backup.
    EXPECT_NO_THROW(CarteSauvegarde::chargerDict(carte));
    EXPECT_EQ(carte.at("increment"), 0);
    const auto entrees = parChemin(carte, "introduits");
    // Equal sizes plus the lookup of each expected path below amount to set equality: nothing is
    // missing and nothing extra was introduced. It is an ASSERT because the loop relies on it.
    ASSERT_EQ(entrees.size(), introduits.size());
    for (const auto& [chemin, contenu] : introduits) {
        SCOPED_TRACE(chemin);
        ASSERT_TRUE(entrees.contains(chemin));
        EXPECT_EQ(entrees.at(chemin).at("condensat"), condensat(contenu));
        // Sizes are byte counts: "accentué" has 8 letters but takes 9 bytes in UTF-8.
        EXPECT_EQ(entrees.at(chemin).at("taille"), contenu.size());
        EXPECT_EQ(entrees.at(chemin).at("ipr"), 0);
        EXPECT_EQ(entrees.at(chemin).at("ibin"), 0);
    }
    EXPECT_EQ(chemins(carte, "exclus"), (std::set<std::string>{"THUMBS.DB", "boite.pst"}));
    for (auto categorie : {"conserves", "modifies", "deplaces", "effaces", "en_erreur"})
        EXPECT_TRUE(carte.at(categorie).empty()) << categorie;

    ASSERT_FALSE(canal.messages.empty());
    // The count of 6 covers only the files to back up: the two excluded files, the three links and
    // the pipe are left out of it.
    EXPECT_EQ(canal.messages.front(), "6 fichier(s) a/ont été détecté(s). Début de la sauvegarde.");
    // Milestone ceil(6 × 3 / 100) = 1: every file is reported, then the end.
    const std::vector<std::pair<std::int64_t, std::int64_t>> attendu{{0, 6}, {1, 6}, {2, 6}, {3, 6},
                                                                      {4, 6}, {5, 6}, {6, 6}, {6, 6}};
    EXPECT_EQ(canal.progres, attendu);
}

TEST(ParcoursIncremental, FichiersLusEnAvanceClassesDansLOrdreDuListageAvecLeurPropreCondensat) {
    // Files are digested ahead on several threads: each must still come out in listing order,
    // paired with its own content, big ones among small ones.
    test::DossierTemp dossier;
    const fs::path racine = dossier.chemin();
    std::map<std::string, std::string> contenus;
    for (int i = 0; i < 300; ++i) {
        // Six of the 300 files (7, 57, 107, 157, 207, 257) are large, between one and three times
        // 2 MiB + 3 bytes; file 7 has 7 % 3 + 1 = 2, so 4194310 bytes. The others stay under 5000
        // bytes, so a small file listed after a large one can be digested before it.
        const std::size_t taille = i % 50 == 7 ? std::size_t{2 * 1024 * 1024 + 3} * (i % 3 + 1) : std::size_t(i * 37 % 5000);
        std::string contenu(taille, '\0');
        // The index shifts the pattern, so f1 starts with byte 1 and f2 with byte 2. Neighbouring
        // files therefore have different digests, and a digest paired with the wrong path would
        // show.
        for (std::size_t j = 0; j < taille; ++j) contenu[j] = static_cast<char>((j * 31 + i) & 0xff);
        contenus["f" + std::to_string(i)] = contenu;
        ecrire(racine / ("f" + std::to_string(i)), contenu);
    }
    std::vector<std::string> ordreListage;
    // The order of directory_iterator is unspecified, so it is recorded rather than assumed. The
    // folder must not change between this loop and the traversal, or the two listings could
    // differ.
    for (const auto& entree : fs::directory_iterator(racine)) ordreListage.push_back(entree.path().filename().string());

    BaseControleurIncremental controleur(racine.string());
    CanalTest canal;
    parcoursIncremental(racine, CarteSauvegarde::chargerCarteVide(), controleur, 0, canal);

    const Json introduits = controleur.exporterCarte().at("introduits");
    ASSERT_EQ(introduits.size(), ordreListage.size());
    for (std::size_t i = 0; i < ordreListage.size(); ++i) {
        const auto& chemin = ordreListage[i];
        // The position in the array is what is tested here, so the entries are read by index and
        // not through parChemin, which would sort them by path.
        EXPECT_EQ(introduits[i].at("chemin"), chemin);
        // The expected content is looked up by name, not by i, because f0, f1, f2 are not
        // necessarily listed in that order.
        EXPECT_EQ(introduits[i].at("condensat"), condensat(contenus.at(chemin))) << chemin;
        EXPECT_EQ(introduits[i].at("taille"), contenus.at(chemin).size()) << chemin;
    }
}

TEST(ParcoursIncremental, ProgresSansFichierOuSansPas) {
    test::DossierTemp dossier;
    // Only folders exist at this point, so the total is 0. The ten files are written after this
    // first block, which must therefore stay ahead of them.
    fs::create_directories(dossier / "seulement/des/dossiers");
    {
        BaseControleurIncremental controleur(dossier.chemin().string());
        CanalTest canal;
        parcoursIncremental(dossier.chemin(), CarteSauvegarde::chargerCarteVide(), controleur, 3, canal);
        EXPECT_EQ(canal.messages, std::vector<std::string>{"0 fichier(s) a/ont été détecté(s). Début de la sauvegarde."});
        // With nothing to process a single {0, 0} is expected, without the closing pair that the
        // runs with files add.
        EXPECT_EQ(canal.progres, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}}));
    }
    for (int i = 0; i < 10; ++i) ecrire(dossier / ("f" + std::to_string(i)), std::to_string(i));
    {
        BaseControleurIncremental controleur(dossier.chemin().string());
        CanalTest canal;
        parcoursIncremental(dossier.chemin(), CarteSauvegarde::chargerCarteVide(), controleur, 25, canal);
        // Milestone ceil(10 × 25 / 100) = 3.
        EXPECT_EQ(canal.progres,
                  (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 10}, {3, 10}, {6, 10}, {9, 10}, {10, 10}}));
    }
    {
        BaseControleurIncremental controleur(dossier.chemin().string());
        CanalTest canal;
        parcoursIncremental(dossier.chemin(), CarteSauvegarde::chargerCarteVide(), controleur, 0, canal);
        // A step of 0 turns off both the messages and the progress, yet the ten files are still
        // classified, as the last check of the block shows.
        EXPECT_TRUE(canal.messages.empty());
        EXPECT_TRUE(canal.progres.empty());
        EXPECT_EQ(controleur.exporterCarte().at("introduits").size(), 10u);
    }
}

TEST(ParcoursIncremental, ClassementFaceALaVersionPrecedente) {
    test::DossierTemp dossier;
    const fs::path racine = dossier.chemin();
    Json precedente = carteVide(racine.string(), 2);
    // The (ipr, ibin) pairs tell where each content is stored, and no ipr exceeds the increment 2
    // of this map. Most pairs differ, so an entry that picked up the location of another file
    // would be noticed in the checks on moves.
    precedente["conserves"] = {entreeExistante("garde.txt", "G", 1, 0), entreeExistante("ancien.txt", "D", 0, 3),
                               entreeExistante("modif.txt", "M0", 1, 1), entreeExistante("efface.txt", "E", 2, 0),
                               entreeExistante("disparu.txt", "V", 2, 4), entreeExistante("original.txt", "O", 0, 0),
                               entreeExistante("thumbs.db", "T", 0, 0),
                               // Takes the content of a vanished file while its own content vanishes.
                               entreeExistante("echange.txt", "X0", 0, 0), entreeExistante("parti.txt", "P", 1, 2)};
    ecrire(racine / "garde.txt", "G");
    ecrire(racine / "rép/nouveau.txt", "D");
    // M0 and M1 are both 2 bytes long, so only the digest can reveal this change, not the size.
    ecrire(racine / "modif.txt", "M1");
    ecrire(racine / "copie1.txt", "V");
    ecrire(racine / "copie2.txt", "V");
    ecrire(racine / "original.txt", "O");
    // original.txt still exists with the same content, so this second copy cannot be a move and is
    // expected as introduced.
    ecrire(racine / "dup/original.txt", "O");
    // The previous map knows this file, but the exclusion takes precedence: it is expected under
    // exclus, and neither as kept nor as deleted.
    ecrire(racine / "thumbs.db", "T");
    // The path echange.txt is known with content X0 and now holds P, the content of the vanished
    // parti.txt. The digest match wins over the path match: this is a move from parti.txt, not a
    // modification of echange.txt.
    ecrire(racine / "echange.txt", "P");
    ecrire(racine / "neuf.txt", "N");

    BaseControleurIncremental controleur(racine.string());
    CanalTest canal;
    parcoursIncremental(racine, CarteSauvegarde::chargerDict(precedente), controleur, 0, canal);
    const Json carte = controleur.exporterCarte();
    EXPECT_NO_THROW(CarteSauvegarde::chargerDict(carte));

    // The new increment is the previous one plus one, here 2 + 1.
    EXPECT_EQ(carte.at("increment"), 3);
    EXPECT_EQ(chemins(carte, "conserves"), (std::set<std::string>{"garde.txt", "original.txt"}));
    // A kept entry is carried over unchanged, including ipr 1 and ibin 0, because its content
    // stays where that earlier version stored it.
    EXPECT_EQ(parChemin(carte, "conserves").at("garde.txt"), entreeExistante("garde.txt", "G", 1, 0));

    // Indexed by the original path, since for the two copies of disparu.txt the current path is
    // not known in advance.
    const auto deplaces = parChemin(carte, "deplaces", "chemin_orig");
    ASSERT_EQ(deplaces.size(), 3u);
    // A rename keeps where the content is stored.
    EXPECT_EQ(deplaces.at("ancien.txt"), (Json{{"condensat", condensat("D")}, {"taille", 1}, {"ipr", 0}, {"ibin", 3},
                                               {"chemin_act", "rép/nouveau.txt"}, {"chemin_orig", "ancien.txt"}}));
    EXPECT_EQ(deplaces.at("parti.txt").at("chemin_act"), "echange.txt");
    // Of two copies of a vanished file, one is the move and the other is new.
    const std::string copieDeplacee = deplaces.at("disparu.txt").at("chemin_act");
    ASSERT_TRUE(copieDeplacee == "copie1.txt" || copieDeplacee == "copie2.txt") << copieDeplacee;
    const std::string autreCopie = copieDeplacee == "copie1.txt" ? "copie2.txt" : "copie1.txt";

    EXPECT_EQ(chemins(carte, "introduits"), (std::set<std::string>{autreCopie, "dup/original.txt", "neuf.txt"}));
    // New content belongs to the version being made, so its ipr is the new increment 3.
    EXPECT_EQ(parChemin(carte, "introduits").at("neuf.txt").at("ipr"), 3);
    const auto modifies = parChemin(carte, "modifies");
    ASSERT_EQ(modifies.size(), 1u);
    // A modified file is stored anew: its location moves from (1, 1) in the previous map to ipr 3
    // and ibin 0, while the old digest and size remain under the _orig fields.
    EXPECT_EQ(modifies.at("modif.txt"),
              (Json{{"chemin", "modif.txt"}, {"condensat_orig", condensat("M0")}, {"condensat_act", condensat("M1")},
                    {"taille_orig", 2}, {"taille_act", 2}, {"ipr", 3}, {"ibin", 0}}));
    // The content formerly under echange.txt has no processed path any more.
    EXPECT_EQ(chemins(carte, "effaces"), (std::set<std::string>{"efface.txt", "echange.txt"}));
    EXPECT_EQ(chemins(carte, "exclus"), std::set<std::string>{"thumbs.db"});
    EXPECT_TRUE(carte.at("en_erreur").empty());
}

// Each new map is the previous map of the next run.
TEST(ParcoursIncremental, VersionsSuccessives) {
    test::DossierTemp dossier;
    const fs::path racine = dossier.chemin();
    ecrire(racine / "a.txt", "A");
    ecrire(racine / "sous/b.txt", "B");
    const auto executer = [&](const CarteSauvegarde& iPrecedente) {
        BaseControleurIncremental controleur(racine.string());
        CanalTest canal;
        parcoursIncremental(racine, iPrecedente, controleur, 0, canal);
        // Passing through exporterCarte and chargerDict means each run receives what a reloaded
        // map would give, not state left over in the controller.
        return CarteSauvegarde::chargerDict(controleur.exporterCarte());
    };
    const auto v0 = executer(CarteSauvegarde::chargerCarteVide());
    const auto v1 = executer(v0);
    EXPECT_EQ(v1.accIncrement(), 1);
    EXPECT_EQ(chemins(v1.accCarte(), "conserves"), (std::set<std::string>{"a.txt", "sous/b.txt"}));
    // Increment 1 only kept the file, so its content is still to be found in version 0.
    EXPECT_EQ(v1.cheminVersIPR("a.txt"), 0);

    // One change of each kind between the runs: b.txt moves with its content intact, a.txt keeps
    // its path with new content.
    fs::rename(racine / "sous/b.txt", racine / "b.txt");
    ecrire(racine / "a.txt", "A modifié");
    const auto v2 = executer(v1);
    EXPECT_EQ(v2.accIncrement(), 2);
    EXPECT_EQ(chemins(v2.accCarte(), "deplaces", "chemin_act"), std::set<std::string>{"b.txt"});
    // The move does not store the content again, so b.txt still points to version 0, whereas the
    // modified a.txt points to version 2.
    EXPECT_EQ(v2.cheminVersIPR("b.txt"), 0);
    EXPECT_EQ(v2.cheminVersIPR("a.txt"), 2);
    EXPECT_TRUE(v2.accCarte().at("effaces").empty());
    // After a move the old path is no longer known, and it is not reported as deleted either.
    EXPECT_EQ(v2.cheminsConnus().count("sous/b.txt"), 0u);
}

// Listing errors: a folder the user may not read is recorded and skipped; anything else ends
// the traversal.
TEST(ParcoursIncremental, GestionErreursDeListage) {
    test::DossierTemp dossier;
    fs::create_directory(dossier / "sous");
    ecrire(dossier / "fichier", "f");
    struct Cas {
        const char* nom;
        fs::path chemin;
        std::errc code;
        bool enregistre;
    };
    // Only the first case is recorded, as it combines a permission error with a path that is an
    // existing folder. Each other case changes the error code or the kind of path, and that alone
    // must make the handler throw.
    const Cas cas[] = {
        {"permission sur un dossier", dossier / "sous", std::errc::permission_denied, true},
        {"permission sur un fichier", dossier / "fichier", std::errc::permission_denied, false},
        {"autre erreur sur un dossier", dossier / "sous", std::errc::io_error, false},
        {"dossier disparu", dossier / "absent", std::errc::permission_denied, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // A new controller per case keeps the counts below independent of the cases before.
        BaseControleurIncremental controleur(dossier.chemin().string());
        const auto gestion = factoryGestionErr(dossier.chemin(), controleur);
        // The error is built by hand and given straight to the handler, so the cases need no real
        // access rights and work for root too.
        const fs::filesystem_error erreur("liste", c.chemin, std::make_error_code(c.code));
        if (c.enregistre) {
            gestion(erreur);
            ASSERT_EQ(controleur.accDossiersErreurs().size(), 1u);
            EXPECT_EQ(controleur.accDossiersErreurs()[0].at("dossier"), c.chemin.generic_string());
        } else {
            EXPECT_THROW(gestion(erreur), ErreurTraitement);
            EXPECT_TRUE(controleur.accDossiersErreurs().empty());
        }
    }
}

// Runs as an unprivileged user (dropping root in a child process when needed) so that access
// rights apply: an unreadable file and an unlistable folder never stop the traversal.
TEST(ParcoursIncremental, FichierIlisibleEtDossierFerme) {
    test::DossierTemp dossier;
    const fs::path racine = dossier.chemin();
    ecrire(racine / "lisible.txt", "ok");
    ecrire(racine / "illisible.txt", "secret");
    ecrire(racine / "fermé/dedans.txt", "caché");
    // The child may run under another user id, so the root folder is opened to everyone; otherwise
    // the run would fail on the root itself rather than on the two entries closed below.
    fs::permissions(racine, fs::perms::all);
    fs::permissions(racine / "illisible.txt", fs::perms::none);
    fs::permissions(racine / "fermé", fs::perms::none);
    Json precedente = carteVide(racine.string(), 0);
    // The unreadable file is known from the previous map, which lets the test check that its old
    // entry ends up under effaces while the file is also listed under en_erreur.
    precedente["introduits"] = Json::array({entreeExistante("illisible.txt", "secret", 0, 0)});
    // Read as root what comes from the program root (the map's grammar): the checkout may lie
    // under a folder the unprivileged child cannot enter.
    const CarteSauvegarde chargee = CarteSauvegarde::chargerDict(precedente);

    const auto verifier = [&] {
        // The group must be changed first: once the user id is dropped, the process no longer has
        // the right to change its group. Exit code 3 sets a failed drop apart from a failed check,
        // which gives 1.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(3);
        BaseControleurIncremental controleur(racine.string());
        CanalTest canal;
        parcoursIncremental(racine, chargee, controleur, 3, canal);
        const Json carte = controleur.exporterCarte();
        // Errors carry the full path, unlike the other categories, whose paths are relative to the
        // root folder.
        const std::string illisible = (racine / "illisible.txt").generic_string();
        // The checks are gathered in one flag because a failed EXPECT in the child would not be
        // counted by the parent; only the exit code gets back.
        bool ok = chemins(carte, "introduits") == std::set<std::string>{"lisible.txt"} &&
                  carte.at("en_erreur") == Json::array({Json{{"chemin", illisible}}}) &&
                  chemins(carte, "effaces") == std::set<std::string>{"illisible.txt"} &&
                  controleur.accFichiersErreurs().size() == 1 &&
                  controleur.accFichiersErreurs()[0].at("fichier") == illisible &&
                  controleur.accDossiersErreurs().size() == 1 &&
                  controleur.accDossiersErreurs()[0].at("dossier") == (racine / "fermé").generic_string();
        if (!ok) std::cerr << carte.dump() << controleur.accDossiersErreurs().dump();
        // The folder to back up itself cannot be listed: the run fails instead of deleting everything.
        try {
            BaseControleurIncremental autre((racine / "fermé").string());
            parcoursIncremental(racine / "fermé", chargee, autre, 0, canal);
            std::cerr << "dossier racine illisible accepté";
            ok = false;
        } catch (const ErreurTraitement&) {
        }
        // Leaves at once without running destructors, so the child does not clean up the temporary
        // folder that the parent still owns.
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(verifier(), ::testing::ExitedWithCode(0), "");
    // Gives the owner access back, so that the folder can be listed and emptied when the temporary
    // tree is removed.
    fs::permissions(racine / "fermé", fs::perms::owner_all);
}

}  // namespace
}  // namespace olvex
