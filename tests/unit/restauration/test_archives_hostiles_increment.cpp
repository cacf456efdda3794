// Hostile archives and maps given to the incremental consumers: names that climb out of the
// restore folder or are absolute, links and devices as members, and a link to another folder
// already present in the destination (a restore with verification may target a non-empty
// folder). Nothing is ever written, moved or deleted outside the restore folder.
#include <gtest/gtest.h>

#include <clocale>

#include "aide_restauration.hpp"
#include "commun/probleme.hpp"
#include "crypto/condensat.hpp"
#include "outils/outils_test.hpp"
#include "restauration/decomposition_tar.hpp"
#include "restauration/restauration_incrementale.hpp"

using namespace olvex;
namespace fs = std::filesystem;

namespace {

// Set during static initialisation, before any test runs; `preparer` fails if the locale is not
// available.
const bool kLocaleUtf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

std::string condensat(const std::string& iContenu) { return CondensatFichiers.condensatTxt(iContenu); }

// The digest and size come from the same text that goes into the archive, so map and member agree.
// For "bon" the size is 3.
Json fichier(const std::string& iChemin, const std::string& iContenu) {
    return Json{{"condensat", condensat(iContenu)}, {"taille", iContenu.size()}, {"chemin", iChemin}, {"ipr", 0},
                {"ibin", 0}};
}

Json deplacement(const std::string& iOrigine, const std::string& iDestination, const std::string& iContenu) {
    return Json{{"condensat", condensat(iContenu)}, {"taille", iContenu.size()}, {"ipr", 0},
                {"ibin", 0}, {"chemin_orig", iOrigine},           {"chemin_act", iDestination}};
}

// Every entry under the folder, links and devices included, with its kind and content.
std::map<std::string, std::string> entrees(const fs::path& iDossier) {
    // Links are recognised before anything else and never followed: `symlink_status` describes the
    // link itself, and the iterator does not descend into it. The linked outside folder therefore
    // appears as one "lien" entry, without its content.
    std::map<std::string, std::string> oEntrees;
    for (const auto& entree : fs::recursive_directory_iterator(iDossier)) {
        const auto statut = fs::symlink_status(entree.path());
        std::string description = "autre";
        if (fs::is_symlink(statut)) description = "lien";
        else if (fs::is_directory(statut)) description = "dossier";
        else if (fs::is_regular_file(statut)) description = test::lireFichier(entree.path());
        oEntrees[entree.path().lexically_relative(iDossier).generic_string()] = description;
    }
    return oEntrees;
}

// The outside folder and the restore folder are siblings under one temporary folder, so
// "../hors/x" written in a map really points at an existing target. Each test calls `preparer`,
// then `restaurer`, then `verifierConfinement`, which needs the snapshot taken by the first.
class ArchivesHostiles : public ::testing::Test {
protected:
    // The folder outside, the restore folder with a link to it, the archive and the map.
    void preparer() {
        ASSERT_TRUE(kLocaleUtf8);
        // Starts from nothing, because one test prepares twice. `remove_all` deletes the link left
        // in the restore folder, not what it points to.
        fs::remove_all(dossier);
        fs::remove_all(hors);
        fs::create_directories(hors);
        // Each victim has its own use: 1 is the target of the hard link and of a climbing move, 2
        // of a move through the link, and 3, 4 and 5 of the three deletions. A change in the
        // snapshot therefore shows which path got through.
        for (int i = 1; i <= 5; ++i) test::ecrire(hors / ("victime" + std::to_string(i)), "victime");
        // Must be taken after the victims are written and before any restore.
        horsAvant = entrees(hors);
        fs::create_directories(dossier);
        fs::create_directory_symlink(hors, dossier / "lien_hors");
        // These two are the origins of moves whose destinations lie outside. They must still be in
        // place afterwards.
        test::ecrire(dossier / "a", "a");
        test::ecrire(dossier / "b", "b");
        const std::string absolu = hors.string();
        archive = test::archivePython(mTemp.chemin(), R"(
def fichier(t, nom, contenu):
    i = tarfile.TarInfo(nom)
    d = contenu.encode()
    i.size, i.mode, i.mtime = len(d), 0o644, 1500000000
    t.addfile(i, io.BytesIO(d))
def special(t, nom, genre, lien=''):
    i = tarfile.TarInfo(nom)
    i.type, i.linkname = genre, lien
    t.addfile(i)
with tarfile.open(sortie, 'w', format=tarfile.PAX_FORMAT) as t:
    fichier(t, '../evade', 'evade')
    fichier(t, arg[0] + '/absolu', 'absolu')
    special(t, 'lien', tarfile.SYMTYPE, arg[0])
    special(t, 'dur', tarfile.LNKTYPE, arg[0] + '/victime1')
    special(t, 'periph', tarfile.CHRTYPE)
    special(t, 'fifo', tarfile.FIFOTYPE)
    fichier(t, 'lien_hors/membre', 'membre')
    fichier(t, 'ok.txt', 'bon')
)",
                                                {absolu});
        // Lists the archive's eight members in the same order. Links, the device and the FIFO are
        // declared as ordinary empty files, so the map itself gives no hint that these members are
        // of another kind.
        Json introduits = Json::array();
        for (const auto& [nom, contenu] : std::vector<std::pair<std::string, std::string>>{
                 {"../evade", "evade"}, {absolu + "/absolu", "absolu"}, {"lien", ""}, {"dur", ""}, {"periph", ""},
                 {"fifo", ""}, {"lien_hors/membre", "membre"}, {"ok.txt", "bon"}})
            introduits.push_back(fichier(nom, contenu));
        // The first two moves would bring outside files in, and the last two would send inside
        // files out. The deletions try the three routes in turn: climbing, absolute path and link.
        carte = Json{{"racine", "/source"},
                     {"increment", 0},
                     {"introduits", introduits},
                     {"conserves", Json::array()},
                     {"modifies", Json::array()},
                     {"deplaces", Json::array({deplacement("../hors/victime1", "vole1", "victime"),
                                               deplacement("lien_hors/victime2", "vole2", "victime"),
                                               deplacement("a", "../hors/depose1", "a"),
                                               deplacement("b", "lien_hors/depose2", "b")})},
                     {"effaces", Json::array({fichier("../hors/victime3", "victime"),
                                              fichier(absolu + "/victime4", "victime"),
                                              fichier("lien_hors/victime5", "victime")})},
                     {"exclus", Json::array()},
                     {"en_erreur", Json::array()}};
    }

    std::exception_ptr restaurer(bool iVerification, std::optional<std::vector<FichierSelectionne>> iSelection) {
        // The map, log channel and extractor are locals that stay alive until `alimenter` has
        // joined the consumer's thread.
        const auto chargee = CarteSauvegarde::chargerDict(carte);
        CanalLog canal;
        ExtractionSecurisee extracteur;
        auto consommateur =
            consommateurTarballInc(dossier, chargee, iVerification, std::move(iSelection), 0, canal, extracteur);
        FluxFichierLecture source(archive);
        // Python pads the archive to a multiple of 10240 bytes, so messages of 4096 bytes deliver
        // it in at least three pieces.
        return test::alimenter(consommateur, source, 4096);
    }

    // Only regular files and folders were created, all inside the restore folder.
    void verifierConfinement() {
        // Comparing whole maps catches a file created, deleted or rewritten outside, not just a
        // missing one.
        EXPECT_EQ(entrees(hors), horsAvant);
        for (const auto& [chemin, description] : entrees(dossier)) {
            // This link was put there by `preparer`; any other link is a failure.
            if (chemin == "lien_hors") continue;
            EXPECT_NE(description, "lien") << chemin;
            EXPECT_NE(description, "autre") << chemin;
        }
    }

    test::DossierTemp mTemp;
    const fs::path hors = mTemp / "hors";
    const fs::path dossier = mTemp / "restauration";
    std::map<std::string, std::string> horsAvant;
    fs::path archive;
    Json carte;
};

}  // namespace

TEST_F(ArchivesHostiles, RejeuDIncrementAvecEtSansVerification) {
    for (const bool verification : {true, false}) {
        // Repeated for each mode, since the first restore leaves files behind that would distort
        // the second.
        preparer();
        // No exception is expected: the hostile entries are passed over without making the whole
        // restore fail.
        EXPECT_FALSE(restaurer(verification, std::nullopt)) << verification;
        verifierConfinement();
        const auto restaure = entrees(dossier);
        // Moves and deletions that lead outside, or through the link, are not acted upon.
        EXPECT_EQ(restaure.at("a"), "a");
        EXPECT_EQ(restaure.at("b"), "b");
        EXPECT_FALSE(restaure.contains("vole1"));
        EXPECT_FALSE(restaure.contains("vole2"));
        EXPECT_EQ(restaure.at("ok.txt"), "bon");
        // Links, devices and FIFOs are skipped, not turned into files.
        for (const std::string nom : {"lien", "dur", "periph", "fifo"}) EXPECT_FALSE(restaure.contains(nom)) << nom;
        // Members whose names lead outside land in the invalid-names folder.
        std::multiset<std::string> replis;
        // Only contents are compared, so the test does not depend on the names chosen in that
        // folder. A subfolder there would add "dossier" to the set and break the equality.
        for (const auto& [chemin, description] : restaure)
            if (chemin.starts_with(std::string(kNomDossierFichiersTrouves) + "/")) replis.insert(description);
        EXPECT_EQ(replis, (std::multiset<std::string>{"absolu", "evade", "membre"})) << verification;
    }
}

TEST_F(ArchivesHostiles, RestaurationSelective) {
    preparer();
    // Each entry pairs the digest of the wanted content with a destination, two of which lead
    // outside. The digest of the empty text matches the map entries of the link, the hard link,
    // the device and the FIFO, none of which can supply a regular file.
    const std::vector<FichierSelectionne> selection = {{condensat("evade"), "../selection_evade"},
                                                      {condensat("membre"), "lien_hors/selection_membre"},
                                                      {condensat("bon"), "ok.txt"},
                                                      {condensat(""), "selection_lien"}};
    const auto erreur = restaurer(false, selection);
    verifierConfinement();
    // The link member is not restored: its file is reported missing from the binary.
    ASSERT_TRUE(erreur);
    const auto probleme = test::capturer<ErreurTraitement>([&] { std::rethrow_exception(erreur); });
    EXPECT_TRUE(probleme.correspondAuCode(CodeErreur::restaurationIncomplete));
    const Json& manquants = probleme.accPubliques().at("correspondances_en_erreur");
    // Just one file is missing: the two diverted ones count as restored, although they landed
    // elsewhere.
    ASSERT_EQ(manquants.size(), 1u);
    EXPECT_EQ(manquants[0].at("fichier"), "selection_lien");
    const auto restaure = entrees(dossier);
    EXPECT_EQ(restaure.at("ok.txt"), "bon");
    EXPECT_FALSE(restaure.contains("selection_lien"));
    std::multiset<std::string> replis;
    for (const auto& [chemin, description] : restaure)
        if (chemin.starts_with(std::string(kNomDossierFichiersTrouves) + "/")) replis.insert(description);
    // "absolu" is absent here, unlike in the full replay, because the selection does not ask for
    // it.
    EXPECT_EQ(replis, (std::multiset<std::string>{"evade", "membre"}));
}
