/*
 * Exercises archive extraction into a folder, from whole tar streams down to single members. The
 * stream tests build an archive with a Python script or the backup side's tar producer, push it
 * through the consumer from consommateurTarball and then compare the resulting tree. Failures
 * travel as an exception_ptr, so a test can assert on them after the feeding has ended. The last
 * two tests go below that level: one checks how fallback names are built, the other drives
 * LecteurTar by hand and hands its members to the extractors.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>

#include "aide_restauration.hpp"
#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "crypto/condensat.hpp"
#include "outils/outils_test.hpp"
#include "restauration/decomposition_tar.hpp"
#include "restauration/extraction_securisee.hpp"
#include "sauvegarde/production_tar.hpp"

using namespace olvex;
namespace fs = std::filesystem;

namespace {

// Initialised before main runs, so the character locale is already set when a test body starts.
// setlocale returns null if C.UTF-8 is not available, and tests that rely on it assert this first
// instead of failing later on a mangled name.
const bool kLocaleUtf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

// Prepended to each Python script below. The size is the length of the encoded bytes, not of the
// text: addfile copies exactly i.size bytes, so an accented content such as 'piège' would
// otherwise lose its end. special adds a header without data, which suits links, devices and
// folders.
const std::string kOutilsTar = R"(
def fichier(t, nom, contenu, mode=0o644, mtime=1500000000):
    i = tarfile.TarInfo(nom)
    d = contenu.encode()
    i.size, i.mode, i.mtime = len(d), mode, mtime
    t.addfile(i, io.BytesIO(d))
def special(t, nom, genre, lien=''):
    i = tarfile.TarInfo(nom)
    i.type, i.linkname = genre, lien
    t.addfile(i)
)";

// Returns null when the archive went through without error. The size of 1000 is not a multiple of
// the 512-byte tar block, so block boundaries and read boundaries do not coincide.
std::exception_ptr restaurerArchive(const fs::path& iArchive, const fs::path& iDossier) {
    auto consommateur = consommateurTarball(iDossier);
    FluxFichierLecture source(iArchive);
    return test::alimenter(consommateur, source, 1000);
}

}  // namespace

TEST(DecompositionTar, ArchiveHostileNEcritJamaisHorsDuDossier) {
    ASSERT_TRUE(kLocaleUtf8);
    test::DossierTemp temp;
    const fs::path hors = temp / "hors";
    // The depth matters for the escaping names below: from temp/a/b/restauration,
    // '../../../hors/evade_loin' resolves to temp/hors/evade_loin, while '../evade_parent' and
    // 'sous/../../evade_milieu' both resolve into temp/a/b.
    const fs::path dossier = temp / "a" / "b" / "restauration";
    fs::create_directories(hors);
    fs::create_directories(dossier);
    // The order of members matters: the symlink 'lien' to the outside folder comes before
    // 'lien/apres_lien', so if the link were created the later file would be written through it
    // into hors.
    const auto archive = test::archivePython(temp.chemin(), kOutilsTar + R"(
with tarfile.open(sortie, 'w', format=tarfile.PAX_FORMAT) as t:
    special(t, './', tarfile.DIRTYPE)
    fichier(t, arg[0] + '/absolu', 'x')
    fichier(t, '../evade_parent', 'x')
    fichier(t, '../../../hors/evade_loin', 'x')
    fichier(t, 'sous/../../evade_milieu', 'x')
    special(t, 'lien', tarfile.SYMTYPE, arg[0])
    special(t, 'lien_dur', tarfile.LNKTYPE, '/etc/hostname')
    special(t, 'peripherique', tarfile.CHRTYPE)
    special(t, 'fifo', tarfile.FIFOTYPE)
    fichier(t, 'lien/apres_lien', 'dedans')
    fichier(t, 'ok/dedans.txt', 'bon')
)",
                                            {hors.string()});
    // Hostile members are skipped, not fatal: the stream ends without error and the last, harmless
    // member is still extracted.
    EXPECT_FALSE(restaurerArchive(archive, dossier));

    EXPECT_TRUE(fs::is_empty(hors));
    // Listing from temp/a rather than from the destination also reveals files that climbed one or
    // two levels. 'lien/apres_lien' is present because, with the link left out, 'lien' became an
    // ordinary folder.
    EXPECT_EQ(test::contenus(temp / "a"),
              (std::map<std::string, std::string>{{"b/restauration/ok/dedans.txt", "bon"},
                                                  {"b/restauration/lien/apres_lien", "dedans"}}));
    EXPECT_FALSE(fs::is_symlink(dossier / "lien"));
    EXPECT_FALSE(fs::exists(dossier / "peripherique"));
    EXPECT_FALSE(fs::exists(dossier / "fifo"));
}

TEST(DecompositionTar, LienDejaPresentDansLaDestinationNEstPasSuivi) {
    test::DossierTemp temp;
    const fs::path hors = temp / "hors";
    const fs::path dossier = temp / "restauration";
    fs::create_directories(hors);
    fs::create_directories(dossier);
    fs::create_directory_symlink(hors, dossier / "sortie");
    // The target hors/cible does not exist, so this link dangles. Opening it for creation while
    // following links would create the file inside hors, which the emptiness check would reveal.
    fs::create_symlink(hors / "cible", dossier / "fichier_lien");
    for (const std::string nom : {"sortie/piege", "fichier_lien"}) {
        const auto archive = test::archivePython(temp.chemin(), kOutilsTar + R"(
with tarfile.open(sortie, 'w', format=tarfile.PAX_FORMAT) as t:
    fichier(t, arg[0], 'piège')
)",
                                                {nom});
        // Unlike the hostile members above, which are passed over, a link already sitting on the
        // destination path makes the restore fail. The first name meets the link as a parent
        // folder, the second as the file itself.
        const auto erreur = restaurerArchive(archive, dossier);
        EXPECT_TRUE(erreur) << nom;
        EXPECT_TRUE(fs::is_empty(hors)) << nom;
    }
}

TEST(DecompositionTar, ArborescenceAvecModesEtDatesDepuisLaProductionTar) {
    ASSERT_TRUE(kLocaleUtf8);
    test::DossierTemp temp;
    const fs::path source = temp / "source";
    const std::map<std::string, std::string> fichiers = {
        {"racine.txt", "r"}, {"sous/profond/été ü.txt", "accents"}, {"sous/vide", ""}, {"gros.bin", std::string(3 * kMio + 7, 'g')}};
    for (const auto& [chemin, contenu] : fichiers) test::ecrire(source / chemin, contenu);
    fs::create_directories(source / "dossier_vide");
    // Permissions and dates are set only after the contents are written: this mode, 0440, removes
    // the owner's write permission, and a later write would replace the date set on sous/vide.
    fs::permissions(source / "racine.txt", fs::perms::owner_read | fs::perms::group_read);
    // Mode 0701 is an unlikely default for a new folder, so finding it after the restore shows
    // that it came from the archive. The owner keeps full access, without which the producer could
    // not read the folder.
    fs::permissions(source / "sous" / "profond", fs::perms::owner_all | fs::perms::others_exec);
    const auto date = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(source / "sous/vide", date);

    ProducteurTar producteur = producteurDepuisChemin(source);
    const fs::path dossier = temp / "restauration";
    fs::create_directories(dossier);
    auto consommateur = consommateurTarball(dossier);
    const auto erreur = test::alimenter(consommateur, *producteur.flux, static_cast<std::size_t>(TAILLE_MAX_SEGMENTS));
    // The join has to come before the assertion: ASSERT_FALSE returns from the test on failure,
    // and destroying a std::thread that is still joinable terminates the process.
    producteur.thread.join();
    ASSERT_FALSE(erreur);

    EXPECT_EQ(test::contenus(dossier), fichiers);
    // The empty folder needs its own check, since the map compared just above holds only files.
    EXPECT_TRUE(fs::is_directory(dossier / "dossier_vide"));
    EXPECT_EQ(fs::status(dossier / "racine.txt").permissions(), fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(fs::status(dossier / "sous/profond").permissions(), fs::perms::owner_all | fs::perms::others_exec);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(fs::last_write_time(dossier / "sous/vide").time_since_epoch()),
              std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()));
}

TEST(DecompositionTar, DonneesQuiNeSontPasUnTarLaissentLErreurDOuverture) {
    test::DossierTemp temp;
    test::ecrire(temp / "pas_un_tar", std::string(20000, 'z'));
    const auto erreur = restaurerArchive(temp / "pas_un_tar", temp.chemin());
    ASSERT_TRUE(erreur);
    // The stored exception is rethrown inside the lambda so that titreErreur can catch it and read
    // its title.
    EXPECT_EQ(test::titreErreur([&] { std::rethrow_exception(erreur); }), "Ouverture de l'archive impossible");
}

TEST(CheminSansErreurs, NomsDeRepli) {
    test::DossierTemp temp;
    const std::string suffixe = "0123456789abcdef";
    const fs::path invalides = temp / std::string(kNomDossierFichiersTrouves);
    struct Cas {
        std::string nom;
        std::string attendu;
    };
    // The suffix goes between the stem and the extensions, and leading or trailing dots do not
    // start an extension. Replacement works by character, not by byte: "été?" becomes "_t__", one
    // underscore for each é although it takes two bytes in UTF-8. Long stems are cut: of the 70
    // letters 47 remain, which with the 16 of the suffix makes 63 before ".txt".
    const std::vector<Cas> cas = {
        {"rapport final 2.tar.gz", "rapport_final_2" + suffixe + ".tar.gz"},
        {"fin.", "fin." + suffixe},
        {".cache", ".cache" + suffixe},
        {"..b.c", "..b" + suffixe + ".c"},
        {"été?", "_t__" + suffixe},
        {std::string(70, 'n') + ".txt", std::string(47, 'n') + suffixe + ".txt"},
    };
    for (const auto& c : cas) EXPECT_EQ(cheminSansErreurs(temp.chemin(), c.nom, suffixe), invalides / c.attendu) << c.nom;
    // Nothing else in this test creates the folder, so asking for a fallback path is enough to
    // make it exist.
    EXPECT_TRUE(fs::is_directory(invalides));
    const auto premier = cheminSansErreurs(temp.chemin(), "même nom");
    const auto second = cheminSansErreurs(temp.chemin(), "même nom");
    // Without an explicit suffix a new one of 16 characters is generated on each call, so two
    // files with the same name do not collide.
    EXPECT_NE(premier, second);
    EXPECT_EQ(premier.filename().string().size(), std::string("m_me_nom").size() + 16);
}

TEST(Extracteurs, RepliDansLeDossierDesNomsInvalidesEtExtractionDeTest) {
    test::DossierTemp temp;
    const auto archive = test::archivePython(temp.chemin(), kOutilsTar + R"(
with tarfile.open(sortie, 'w', format=tarfile.PAX_FORMAT) as t:
    fichier(t, 'a.txt', 'contenu a')
    fichier(t, 'b.txt', 'contenu b')
    fichier(t, 'c.txt', 'contenu c')
)");
    const fs::path dossier = temp / "restauration";
    fs::create_directories(dossier);
    // A regular file stands where the parent folder of a.txt should be, so the requested path
    // cannot be created and the extractor has to use the fallback folder.
    test::ecrire(dossier / "bloque", "un fichier, pas un dossier");
    // The reader moves forward through a.txt, b.txt and c.txt, and each extraire works on the
    // member that the preceding suivant reached.
    LecteurTar lecteur(std::make_shared<FluxFichierLecture>(archive), 65536);

    ExtractionSecurisee securisee;
    ASSERT_TRUE(lecteur.suivant());
    const auto ecrit = securisee.extraire(lecteur, dossier, dossier / "bloque" / "a.txt", nullptr);
    EXPECT_EQ(ecrit.parent_path(), dossier / std::string(kNomDossierFichiersTrouves));
    EXPECT_EQ(test::lireFichier(ecrit), "contenu a");

    ExtractionTest extracteur;
    const FichierSelectionne bon{.condensat = CondensatFichiers.condensatTxt("contenu b"), .destination = "x/b.txt"};
    // The digest is that of "autre" while the member holds "contenu c", which forces a mismatch.
    // The error then reports the digest computed from the real content.
    const FichierSelectionne faux{.condensat = CondensatFichiers.condensatTxt("autre"), .destination = "x/c.txt"};
    ASSERT_TRUE(lecteur.suivant());
    extracteur.extraire(lecteur, dossier, dossier / "x/b.txt", &bon);
    ASSERT_TRUE(lecteur.suivant());
    extracteur.extraire(lecteur, dossier, dossier / "x/c.txt", &faux);
    // Results are recorded under the selected destination, "x/b.txt", not under the member name
    // "b.txt".
    EXPECT_EQ(extracteur.accFichiersOk(), (std::set<std::string>{"x/b.txt"}));
    ASSERT_EQ(extracteur.accErreursFichiers().size(), 1u);
    const auto& erreur = extracteur.accErreursFichiers()[0];
    EXPECT_EQ(erreur.versDict().at("fichier"), "x/c.txt");
    EXPECT_EQ(erreur.cat_erreur, "contenuIncoherent");
    EXPECT_EQ(erreur.erreur.at("cond_calcule"), CondensatFichiers.condensatTxt("contenu c"));
    EXPECT_FALSE(fs::exists(dossier / "x/b.txt"));
    EXPECT_FALSE(fs::exists(dossier / "x/c.txt"));
}
