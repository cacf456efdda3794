// The folder listing and the log reading the central server asks a target for.
#include <gtest/gtest.h>

#include "cible/services_partage_ws.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

// Creates 2001 folders in descending order, so the expected ascending list cannot come from
// creation order. The numbers all have six digits, which makes text order and numeric order agree.
TEST(ExplorationDossier, LimitesTriEtNomsCoupes) {
    test::DossierTemp dossier;
    for (int i = 2000; i >= 0; --i) fs::create_directory(dossier / ("d" + std::to_string(100000 + i)));
    const std::string longNom(255, 'f');
    test::ecrireFichier(dossier / longNom, "x");
    test::ecrireFichier(dossier / "a.txt", "x");
    fs::create_symlink(dossier / "absent", dossier / "lien-casse");

    const auto liste = explorerDossier(dossier.chemin().string() + "/");
    EXPECT_EQ(liste.at("racine"), dossier.chemin().string());
    // The count covers all 2001 folders while the list stops at 2000: d100000 to d101999 are
    // listed and d102000 is left out.
    EXPECT_EQ(liste.at("nb_dossiers"), 2001);
    ASSERT_EQ(liste.at("dossiers").size(), 2000u);
    EXPECT_EQ(liste.at("dossiers").front().at("nom"), "d100000");
    EXPECT_EQ(liste.at("dossiers").back().at("nom"), "d101999");
    // The broken link counts neither as a file nor as a folder.
    EXPECT_EQ(liste.at("nb_fichiers"), 2);
    ASSERT_EQ(liste.at("fichiers").size(), 2u);
    EXPECT_EQ(liste.at("fichiers")[0].at("nom"), "a.txt");
    EXPECT_EQ(liste.at("fichiers")[1].at("nom"), longNom);
    EXPECT_EQ(liste.at("fichiers")[1].at("chemin"), fs::canonical(dossier / longNom).generic_string());

    // An existing path that is not a folder is refused as a root.
    const auto erreur = test::capturer<ErreurTraitement>([&] { explorerDossier((dossier / "a.txt").string()); });
    EXPECT_TRUE(erreur.correspondAuCode(CodeErreur::explDossierRacineNonValide));
}

// Names are cut by characters, never inside one (a Linux name cannot exceed 255 bytes, so the cut
// shows with the text helper itself).
TEST(ExplorationDossier, CoupeParCaracteres) {
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "é";
    struct Cas {
        std::string texte;
        std::size_t nombre;
        std::string attendu;
    };
    // "é" takes two bytes, so 256 characters are 512 bytes. In "aé€𝄞z" the characters take 1, 2,
    // 3, 4 and 1 bytes: four characters keep the first 10 bytes.
    for (const auto& c : std::vector<Cas>{{accents, 256, accents.substr(0, 512)},
                                          {"abc", 256, "abc"},
                                          {"aé€𝄞z", 4, "aé€𝄞"},
                                          {"", 3, ""}})
        EXPECT_EQ(debutTexte(c.texte, c.nombre), c.attendu) << c.texte;
}

TEST(LectureLogs, QuotaPartageEntreLesFichiers) {
    test::DossierTemp dossier;
    const auto log = dossier / "cible.log";
    test::ecrireFichier(log, std::string(60, 'a'));
    test::ecrireFichier(dossier / "cible.log.1", std::string(80, 'b'));
    test::ecrireFichier(dossier / "cible.log.3", std::string(10, 'c'));

    struct Cas {
        std::int64_t tailleMax;
        std::vector<std::size_t> tailles;
    };
    // The quota is spent from the current log towards the older ones. With 100 bytes, cible.log
    // takes 60, cible.log.1 gets the remaining 40 of its 80 and cible.log.3 gets nothing. The
    // absent cible.log.2 keeps its place as an empty blob, so an index still tells which file it
    // is.
    for (const auto& c : std::vector<Cas>{{100, {60, 40, 0, 0}}, {1000, {60, 80, 0, 10}}, {0, {0, 0, 0, 0}}}) {
        const auto blobs = lireLogs(log, c.tailleMax);
        ASSERT_EQ(blobs.size(), 11u);
        for (std::size_t i = 0; i < blobs.size(); ++i)
            EXPECT_EQ(blobs[i].size(), i < c.tailles.size() ? c.tailles[i] : 0u) << c.tailleMax << " " << i;
    }
}

}  // namespace
}  // namespace olvex
