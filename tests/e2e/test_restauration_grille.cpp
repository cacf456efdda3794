// Backups made by `olvex televersement` on a local grid (olvex-sc and eight storage targets, real
// processes) restored by `olvex restauration`: byte-identical trees, standard input, and the
// loss of three, then four, storage targets.
#include <gtest/gtest.h>

#include "outils/grille_test.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first because the writer is handed paths such as profond/sous/été
// ü.txt whose folders do not exist yet. Folders already there are left as they are.
void ecrire(const fs::path& iChemin, const std::string& iContenu) {
    fs::create_directories(iChemin.parent_path());
    test::ecrireFichier(iChemin, iContenu);
}

TEST(RestaurationGrille, DossierIncrementalEntreeStandardEtCiblesPerdues) {
    test::GrilleTest grille(8);
    test::DossierTemp temp;
    const fs::path source = temp / "source";
    ecrire(source / "a.txt", "version 1");
    ecrire(source / "profond/sous/été ü.txt", "accents");
    ecrire(source / "vide", "");
    // Thirteen segments or so, and not a whole number of them.
    std::string gros(100 * 1048576 + 11, '\0');
    // 131 and 251 share no factor, so the bytes repeat only every 251 positions: 0, 131, 11 and so
    // on. A segment put back at the wrong place shows up in the comparison unless its shift is a
    // multiple of 251.
    for (std::size_t i = 0; i < gros.size(); ++i) gros[i] = static_cast<char>(i * 131 % 251);
    ecrire(source / "gros.bin", gros);
    fs::permissions(source / "a.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(grille.olvex({"televersement", "--nomVolumeSav", "dossier", "--sourceSav", source.string()}).statut, 0);
    ecrire(source / "a.txt", "version 2");
    // The second version mixes a changed file, a move without new content and a new file, while
    // gros.bin stays untouched.
    fs::rename(source / "vide", source / "profond/vide_déplacé");
    ecrire(source / "nouveau", "nouveau");
    const auto seconde = grille.olvex({"televersement", "--nomVolumeSav", "dossier", "--sourceSav", source.string()});
    ASSERT_EQ(seconde.statut, 0) << seconde.sortie << seconde.erreur;

    // Each call restores into a new folder of its own, with a single attempt, so a lost target is
    // not retried at length. The extra options go after the common ones.
    const auto restaurer = [&](const std::string& iNom, std::vector<std::string> iOptions = {}) {
        const fs::path destination = temp / iNom;
        fs::create_directories(destination);
        std::vector<std::string> arguments{"restauration", "--nomVolumeRest", "dossier", "--sortieRest",
                                           destination.string(), "--nbEssaisRest", "1", "--json", "on"};
        arguments.insert(arguments.end(), iOptions.begin(), iOptions.end());
        return std::pair(grille.olvex(arguments), destination);
    };
    const auto [complet, dossierComplet] = restaurer("complet");
    ASSERT_EQ(complet.statut, 0) << complet.sortie << complet.erreur;
    EXPECT_EQ(test::etatArbre(dossierComplet), test::etatArbre(source));
    const auto [rejeu, dossierRejeu] = restaurer("rejeu", {"--forcerRestComplete", "true", "--verification", "on"});
    ASSERT_EQ(rejeu.statut, 0) << rejeu.sortie << rejeu.erreur;
    EXPECT_EQ(test::etatArbre(dossierRejeu), test::etatArbre(source));

    const std::string entree = "depuis l'entrée standard\n" + std::string(100000, 's');
    ASSERT_EQ(grille.olvex({"televersement", "--nomVolumeSav", "flux", "--sourceSav", "-"}, entree).statut, 0);
    // Here standard output is the restored data itself, so one stray message on it would break the
    // equality below.
    const auto flux = grille.olvex({"restauration", "--nomVolumeRest", "flux", "--sortieRest", "-"});
    ASSERT_EQ(flux.statut, 0) << flux.erreur;
    EXPECT_EQ(flux.sortie, entree);

    // Stopped targets stay stopped: five of eight remain for this restore, and four once target 3
    // goes too.
    for (std::size_t i = 0; i < 3; ++i) grille.arreterCible(i);
    const auto [trois, dossierTrois] = restaurer("trois");
    ASSERT_EQ(trois.statut, 0) << trois.sortie << trois.erreur;
    EXPECT_EQ(test::etatArbre(dossierTrois), test::etatArbre(source));
    grille.arreterCible(3);
    const auto [quatre, dossierQuatre] = restaurer("quatre");
    // Both streams are searched, as the test does not fix which one carries the message.
    EXPECT_NE(quatre.statut, 0);
    // The map's companion segments fail first, or every file of the selection does.
    const std::string sortie = quatre.sortie + quatre.erreur;
    EXPECT_TRUE(sortie.find("Pas assez de blocs récupérés pour reconstituer le segment") != std::string::npos ||
                sortie.find("La tâche n'est parvenue à restaurer aucun fichier.") != std::string::npos)
        << sortie;
}

}  // namespace
}  // namespace olvex
