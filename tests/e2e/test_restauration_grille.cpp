// Backups made by `olvex televersement` on a local grid (olvex-sc and eight storage targets, real
// processes) restored by `olvex restauration`: byte-identical trees, standard input, and the
// loss of three, then four, storage targets; identical files with their own modes and times; a
// segment made unrecoverable on the targets' disks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "outils/grille_test.hpp"
#include "outils/magasin_grille_test.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are created first, so callers can pass nested paths such as
// "profond/sous/été ü.txt" directly.
void ecrire(const fs::path& iChemin, const std::string& iContenu) {
    fs::create_directories(iChemin.parent_path());
    test::ecrireFichier(iChemin, iContenu);
}

// The steps share one grid and their order matters: targets are stopped at the end and not started
// again, so whatever needs all eight must run before that. Each restore of the volume "dossier" is
// compared with the source folder as it stands after the second backup.
TEST(RestaurationGrille, DossierIncrementalEntreeStandardEtCiblesPerdues) {
    test::GrilleTest grille(8);
    test::DossierTemp temp;
    const fs::path source = temp / "source";
    ecrire(source / "a.txt", "version 1");
    ecrire(source / "profond/sous/été ü.txt", "accents");
    ecrire(source / "vide", "");
    // Thirteen segments or so, and not a whole number of them.
    std::string gros(100 * 1048576 + 11, '\0');
    // 251 is prime, so the bytes run through all 251 values before repeating, and no power-of-two
    // length is a multiple of that period. Blocks of 1 MiB, for example, each start 149 places
    // further into the cycle, so neighbouring ones differ and a segment put back in the wrong
    // place would change the file.
    for (std::size_t i = 0; i < gros.size(); ++i) gros[i] = static_cast<char>(i * 131 % 251);
    ecrire(source / "gros.bin", gros);
    fs::permissions(source / "a.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(grille.olvex({"televersement", "--nomVolumeSav", "dossier", "--sourceSav", source.string()}).statut, 0);
    // The second version mixes a changed file, a moved one and a new one with gros.bin left as it
    // was. A restore must therefore give back the unchanged data too, and must not bring back
    // "vide" under its old path.
    ecrire(source / "a.txt", "version 2");
    fs::rename(source / "vide", source / "profond/vide_déplacé");
    ecrire(source / "nouveau", "nouveau");
    const auto seconde = grille.olvex({"televersement", "--nomVolumeSav", "dossier", "--sourceSav", source.string()});
    ASSERT_EQ(seconde.statut, 0) << seconde.sortie << seconde.erreur;

    // Returns the command's result together with the folder it restored into. Each call needs its
    // own name: the folder is compared with the source as a whole, so leftovers of an earlier
    // restore would count as differences.
    const auto restaurer = [&](const std::string& iNom, std::vector<std::string> iOptions = {}) {
        const fs::path destination = temp / iNom;
        fs::create_directories(destination);
        std::vector<std::string> arguments{"restauration", "--nomVolumeRest", "dossier", "--sortieRest",
                                           destination.string(), "--nbEssaisRest", "1", "--json", "on"};
        arguments.insert(arguments.end(), iOptions.begin(), iOptions.end());
        return std::pair(grille.olvex(arguments), destination);
    };
    // No version number is given, and the result must match the source after its changes, that is
    // the second version.
    const auto [complet, dossierComplet] = restaurer("complet");
    ASSERT_EQ(complet.statut, 0) << complet.sortie << complet.erreur;
    EXPECT_EQ(test::etatArbre(dossierComplet), test::etatArbre(source));
    const auto [rejeu, dossierRejeu] = restaurer("rejeu", {"--forcerRestComplete", "true", "--verification", "on"});
    ASSERT_EQ(rejeu.statut, 0) << rejeu.sortie << rejeu.erreur;
    EXPECT_EQ(test::etatArbre(dossierRejeu), test::etatArbre(source));

    // The second argument of olvex is fed to the command as its standard input, which "-" names as
    // the source. On the way back "-" names standard output, and the exact comparison means that
    // the restore may write nothing but the content there.
    const std::string entree = "depuis l'entrée standard\n" + std::string(100000, 's');
    ASSERT_EQ(grille.olvex({"televersement", "--nomVolumeSav", "flux", "--sourceSav", "-"}, entree).statut, 0);
    const auto flux = grille.olvex({"restauration", "--nomVolumeRest", "flux", "--sortieRest", "-"});
    ASSERT_EQ(flux.statut, 0) << flux.erreur;
    EXPECT_EQ(flux.sortie, entree);

    // Segments are stored as eight blocks. With targets 0 to 2 stopped, five targets remain and
    // the restore must still succeed; stopping target 3 leaves four, which is one too few.
    for (std::size_t i = 0; i < 3; ++i) grille.arreterCible(i);
    const auto [trois, dossierTrois] = restaurer("trois");
    ASSERT_EQ(trois.statut, 0) << trois.sortie << trois.erreur;
    EXPECT_EQ(test::etatArbre(dossierTrois), test::etatArbre(source));
    grille.arreterCible(3);
    const auto [quatre, dossierQuatre] = restaurer("quatre");
    EXPECT_NE(quatre.statut, 0);
    // The map's companion segments fail first, or every file of the selection does.
    const std::string sortie = quatre.sortie + quatre.erreur;
    EXPECT_TRUE(sortie.find("Pas assez de blocs récupérés pour reconstituer le segment") != std::string::npos ||
                sortie.find("La tâche n'est parvenue à restaurer aucun fichier.") != std::string::npos)
        << sortie;
}

// The block files of segment `iRang` of a version's first main binary, by block number, found
// on the targets' disks through the central server's records.
std::vector<fs::path> fichiersBlocsSegment(const test::GrilleTest& iGrille, const std::string& iVolume, int iRang,
                                           std::string& oIdSegment) {
    // Sorting by the block's rank makes the position in the result the block number, which the
    // caller relies on when it deletes blocks 0 to 3 and expects those same numbers in the report.
    // `numero = 0` restricts the search to the volume's first version.
    const auto lignes = test::requeteMagasin(
        iGrille.dossierSC(),
        "SELECT bs.id_segment, b.condensat FROM sc_binaire bi JOIN sc_volume v ON v.id = bi.id_volume "
        "JOIN sc_binaire_segment bs ON bs.id_binaire = bi.id JOIN sc_bloc b ON b.id_segment = bs.id_segment "
        "WHERE v.nom = ? AND bi.numero = 0 AND bi.categorie = 'principal' AND bi.rang = 0 AND bs.rang = ? "
        "ORDER BY b.rang",
        {iVolume, std::int64_t{iRang}});
    // Also protects the call to front() below, which is undefined on an empty result.
    if (lignes.empty()) throw std::runtime_error("segment introuvable dans le magasin du serveur");
    Json description{{"blocs", Json::array()}};
    for (const auto& ligne : lignes) description["blocs"].push_back(test::nomFichierBloc(ligne.texte("condensat")));
    oIdSegment = lignes.front().texte("id_segment");
    std::vector<fs::path> oFichiers;
    for (const auto& nom : description.at("blocs")) {
        fs::path trouve;
        // The search stops after the first target that holds a match. The bound of eight is fixed,
        // so the grid must have at least that many targets.
        for (std::size_t i = 0; i < 8 && trouve.empty(); ++i)
            for (const auto& entree : fs::recursive_directory_iterator(iGrille.dossierCible(i)))
                if (entree.is_regular_file() && entree.path().filename().string().starts_with(nom.get<std::string>()))
                    trouve = entree.path();
        // A block that was not found is added as an empty path, so the later ones keep their
        // numbers; the caller must check for empty entries.
        oFichiers.push_back(trouve);
    }
    return oFichiers;
}

// The error document a failed command wrote last on its standard error.
Json documentErreur(const std::string& iErreur) {
    // Trailing newlines have to go first: with "trace\n{...}\n" the last newline would otherwise
    // be the final one, and the text after it would be empty. Once trimmed, the part after the
    // last newline is "{...}", so the document must fit on one line.
    std::string texte = iErreur;
    while (!texte.empty() && texte.back() == '\n') texte.pop_back();
    return Codec::decoder(texte.substr(texte.rfind('\n') == std::string::npos ? 0 : texte.rfind('\n') + 1));
}

// Every file under the folder whose name is that of a temporary restore file.
std::set<std::string> temporaires(const fs::path& iDossier) {
    // Full paths are kept so that a failed comparison with the empty set shows which files were
    // left. Folders with that ending would be listed as well.
    std::set<std::string> oNoms;
    for (const auto& entree : fs::recursive_directory_iterator(iDossier))
        if (entree.path().filename().string().ends_with(".partiel")) oNoms.insert(entree.path().string());
    return oNoms;
}

TEST(RestaurationGrille, ModesEtDatesPropresPuisSegmentIrrecuperable) {
    test::GrilleTest grille(8);
    test::DossierTemp temp;
    // The destination may already exist, since create_directories accepts that; the verification
    // below relies on it to go back to a folder restored earlier.
    const auto restaurer = [&](const std::string& iVolume, const fs::path& iDestination,
                               std::vector<std::string> iOptions = {}) {
        fs::create_directories(iDestination);
        std::vector<std::string> arguments{"restauration", "--nomVolumeRest", iVolume, "--sortieRest",
                                           iDestination.string(), "--nbEssaisRest", "1", "--json", "on"};
        arguments.insert(arguments.end(), iOptions.begin(), iOptions.end());
        return grille.olvex(arguments);
    };

    // Identical contents under different modes and times: each file comes back with its own.
    const fs::path modes = temp / "modes";
    // `jours` is the file's age: how many days before now its modification time is set.
    struct Fichier {
        std::string chemin;
        fs::perms mode;
        int jours;
    };
    // No two entries share a mode or an age, so a file that received the attributes of one of its
    // twins would show up in the comparison.
    const std::vector<Fichier> identiques = {{"prive", fs::perms(0600), 900},
                                             {"public", fs::perms(0644), 300},
                                             {"sous/copie", fs::perms(0640), 40},
                                             {"sous/zzz", fs::perms(0604), 2}};
    for (const auto& f : identiques) {
        ecrire(modes / f.chemin, "un contenu partagé par plusieurs fichiers\n");
        fs::permissions(modes / f.chemin, f.mode);
        // The time is set last because writing the content would reset it. For 900 days, 21600
        // hours are taken off the current time.
        fs::last_write_time(modes / f.chemin, fs::file_time_type::clock::now() - std::chrono::hours(24 * f.jours));
    }
    ASSERT_EQ(grille.olvex({"televersement", "--nomVolumeSav", "modes", "--sourceSav", modes.string()}).statut, 0);
    const auto etatSource = test::etatArbre(modes);
    const auto complet = restaurer("modes", temp / "modes-complet");
    ASSERT_EQ(complet.statut, 0) << complet.sortie << complet.erreur;
    EXPECT_EQ(test::etatArbre(temp / "modes-complet"), etatSource);
    const auto selection = restaurer("modes", temp / "modes-selection", {"--selectionFichiers", "sous/zzz", "prive"});
    ASSERT_EQ(selection.statut, 0) << selection.sortie << selection.erreur;
    const auto etatSelection = test::etatArbre(temp / "modes-selection");
    // Only the two selected entries are compared, each with its own source state, as the full
    // source tree also holds the files left out.
    for (const std::string chemin : {"sous/zzz", "prive"}) EXPECT_EQ(etatSelection.at(chemin), etatSource.at(chemin));
    // The verification of that folder finds the mode changed since, and says so.
    fs::permissions(temp / "modes-complet" / "public", fs::perms(0666));
    const auto verification = restaurer("modes", temp / "modes-complet", {"--verification", "on"});
    EXPECT_NE(verification.statut, 0);
    const Json rapportVerification = documentErreur(verification.erreur);
    // Exactly one entry means that the three untouched files passed; the assertion also stops the
    // test before index 0 is read in an empty list.
    ASSERT_EQ(rapportVerification.at("fichiers_err").size(), 1u) << verification.erreur;
    EXPECT_EQ(rapportVerification["fichiers_err"][0].at("fichier"), "public");
    EXPECT_EQ(rapportVerification["fichiers_err"][0].at("cat_erreur"), "attributsIncoherents");
    EXPECT_EQ(rapportVerification["fichiers_err"][0]["erreur"].at("mode_calcule"), "0666");
    EXPECT_EQ(rapportVerification["fichiers_err"][0]["erreur"].at("mode_attendu"), "0644");

    // A segment in the middle of a large file made unrecoverable: four of its eight blocks deleted.
    const fs::path pertes = temp / "pertes";
    // The length exceeds four segments of 1 MiB. If files simply follow one another, segment 2
    // covers bytes 2097152 to 3145727, which fall inside gros.bin whether the 120780 bytes of
    // small files come before or after it.
    std::string gros(4 * 1048576 + 1000, '\0');
    for (std::size_t i = 0; i < gros.size(); ++i) gros[i] = static_cast<char>(i * 7919 % 251);
    ecrire(pertes / "gros.bin", gros);
    for (int i = 0; i < 40; ++i) ecrire(pertes / ("petits/" + std::to_string(i)), std::string(3000 + i, 'p'));
    const auto sauvegarde = grille.olvex(
        {"televersement", "--nomVolumeSav", "pertes", "--sourceSav", pertes.string(), "--tailleSegments", "1048576"});
    ASSERT_EQ(sauvegarde.statut, 0) << sauvegarde.sortie << sauvegarde.erreur;
    std::string idSegment;
    // The call also fills idSegment, which is compared further down with the identifier given in
    // the error report.
    const auto blocs = fichiersBlocsSegment(grille, "pertes", 2, idSegment);
    ASSERT_EQ(blocs.size(), 8u);
    for (std::size_t i = 0; i < 4; ++i) {
        // Removing an empty path would delete nothing, and the segment could then still be rebuilt
        // from more than four blocks.
        ASSERT_FALSE(blocs[i].empty()) << "bloc " << i;
        fs::remove(blocs[i]);
    }
    const auto etatPertes = test::etatArbre(pertes);
    const fs::path dossierPerte = temp / "pertes-restaurees";
    const auto perte = restaurer("pertes", dossierPerte);
    EXPECT_NE(perte.statut, 0) << perte.sortie << perte.erreur;
    const auto etatRestaure = test::etatArbre(dossierPerte);
    // The damaged file must be absent altogether: neither a truncated copy under its name nor a
    // temporary file may remain.
    EXPECT_FALSE(etatRestaure.contains("gros.bin"));
    EXPECT_EQ(temporaires(dossierPerte), std::set<std::string>{});
    for (const auto& [chemin, etat] : etatPertes) {
        if (chemin == "gros.bin") continue;
        // A file missing from the restored tree is compared as an empty string, so it is reported
        // by name instead of ending the loop with an exception from at().
        EXPECT_EQ(etatRestaure.count(chemin) ? etatRestaure.at(chemin) : "", etat) << chemin;
    }
    const Json rapport = documentErreur(perte.erreur);
    EXPECT_EQ(rapport.value("title", ""), "La restauration n'a pas pu restaurer tous les fichiers.") << perte.erreur;
    // Only the small files are counted, not the folder "petits" that holds them.
    EXPECT_EQ(rapport.at("nb_fichiers_ok"), 40);
    ASSERT_EQ(rapport.at("fichiers_err").size(), 1u);
    const Json& perdu = rapport["fichiers_err"][0];
    EXPECT_EQ(perdu.at("fichier"), "gros.bin");
    EXPECT_EQ(perdu.at("cat_erreur"), "segmentPerdu");
    ASSERT_EQ(perdu["erreur"].at("segments_perdus").size(), 1u);
    const Json& segment = perdu["erreur"]["segments_perdus"][0];
    // Segment numbers start at 0, as in the call that picked the blocks to delete, so 2 is the
    // third segment.
    EXPECT_EQ(segment.at("numero_segment"), 2);
    EXPECT_EQ(segment.at("id_segment"), idSegment);
    EXPECT_EQ(segment.at("blocs_manquants"), Json::parse("[0, 1, 2, 3]"));
    // The files that lie wholly in intact segments restore without error.
    std::vector<std::string> options{"--selectionFichiers"};
    for (int i = 0; i < 40; ++i) options.push_back("petits/" + std::to_string(i));
    // The four blocks are still deleted, so success here shows that a selection does not depend on
    // a lost segment that none of its files use.
    const auto intacts = restaurer("pertes", temp / "pertes-intactes", options);
    ASSERT_EQ(intacts.statut, 0) << intacts.sortie << intacts.erreur;
    // Unlike the loop above, this compares whole trees, so an extra file in the destination would
    // fail too.
    auto attendus = etatPertes;
    attendus.erase("gros.bin");
    EXPECT_EQ(test::etatArbre(temp / "pertes-intactes"), attendus);
}

}  // namespace
}  // namespace olvex
