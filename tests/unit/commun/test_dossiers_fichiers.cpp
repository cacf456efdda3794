/*
 * Checks file reading and writing, temporary files, path joining and folder walks, mostly through
 * the errors they raise. Each failure must arrive as an ErreurTraitement with a precise code and
 * title, which capturer catches and attendre compares. Permission cases run inside sansPrivileges,
 * because root would pass them, and are skipped when privileges cannot be dropped. Arbre builds
 * the small tree shared by the walk tests, with excluded names, links and a broken link.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "aide_runtime.hpp"
#include "commun/dossiers.hpp"
#include "commun/probleme.hpp"
#include "commun/texte.hpp"

using namespace olvex;
namespace fs = std::filesystem;

namespace {

// Code and title are checked together, since different failures share a code: both invalid modes
// and an empty path use argumentInvalide.
struct ErreurAttendue {
    CodeErreur code;
    std::string titre;
};

template <typename F>
std::optional<ErreurTraitement> capturer(F iOperation) {
    // Nothing thrown gives nullopt. An exception of another type is not caught and fails the
    // calling test.
    try {
        iOperation();
    } catch (const ErreurTraitement& e) {
        return e;
    }
    return std::nullopt;
}

template <typename F>
void attendre(F iOperation, const ErreurAttendue& iAttendue, const std::string& iContexte = "") {
    auto e = capturer(iOperation);
    // Stops this helper before the empty optional is dereferenced; the calling test carries on
    // with its next check.
    ASSERT_TRUE(e) << iContexte;
    EXPECT_TRUE(e->correspondAuCode(iAttendue.code)) << iContexte << " " << e->versJson();
    EXPECT_EQ(e->accTitre(), iAttendue.titre) << iContexte;
}

// What file operations report when a failure has no dedicated code.
const ErreurAttendue kInattendue{CodeErreur::erreurInattendue, "Erreur inattendue"};

}  // namespace

TEST(LectureEcriture, ErreursDesArguments) {
    test::DossierTemp d;
    test::ecrireFichier(d / "f", "x");
    // Modes must match exactly: neither a longer form such as "rt" nor a capital is accepted.
    for (auto mode : {"", "x", "rt", "T"}) {
        auto e = capturer([&] { verifierEtLire(d / "f", mode); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->accTitre(), "Mode de lecture invalide");
        EXPECT_TRUE(e->correspondAuCode(CodeErreur::argumentInvalide));
        EXPECT_EQ(reduireDict(e->accPubliques(), {"mode", "chemin"}), (Json{{"mode", mode}, {"chemin", (d / "f").string()}}));
        attendre([&] { verifierEtEcrire(d / "f", "y", mode); },
                 {CodeErreur::argumentInvalide, "Mode d'écriture invalide"}, mode);
    }
    const ErreurAttendue vide{CodeErreur::argumentInvalide, "Chemin nul ou vide passé en argument"};
    attendre([] { verifierEtLire("", "t"); }, vide);
    attendre([] { verifierEtEcrire("", "y", "b"); }, vide);
    // The refused writes above must not have truncated the file, so the mode has to be checked
    // before it is opened.
    EXPECT_EQ(test::lireFichier(d / "f"), "x");
}

TEST(LectureEcriture, ErreursDuSystemeDeFichiers) {
    test::DossierTemp d;
    fs::create_directory(d / "dossier");
    auto e = capturer([&] { verifierEtLire(d / "absent", "t"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->accTitre(), "Demande d'ouverture d'un fichier inexistant");
    EXPECT_TRUE(e->correspondAuCode(CodeErreur::fichierInexistant));
    EXPECT_EQ(e->accPubliques()["chemin"], (d / "absent").string());

    // Reading a folder gives the generic error, while writing to one has a code of its own.
    attendre([&] { verifierEtLire(d / "dossier", "b"); }, kInattendue, "lecture d'un dossier");
    attendre([&] { verifierEtLire(d / "absent/f", "b"); }, {CodeErreur::fichierInexistant, "Demande d'ouverture d'un fichier inexistant"});
    attendre([&] { verifierEtEcrire(d / "dossier", "x", "t"); },
             {CodeErreur::ecritureDossier, "Demande d'écriture d'un dossier"});
    // A missing parent folder is reported as a missing file when reading but as the generic error
    // when writing.
    attendre([&] { verifierEtEcrire(d / "absent/f", "x", "t"); }, kInattendue, "dossier parent absent");
    test::ecrireFichier(d / "fichier", "");
    attendre([&] { verifierEtEcrire(d / "fichier/sous", "x", "b"); }, kInattendue, "parent qui est un fichier");
    // Text must be UTF-8, bytes may be anything.
    test::ecrireFichier(d / "latin1", "caf\xE9");
    // In UTF-8 the byte E9 announces two more bytes, and the file ends there. Byte mode returns
    // the same content untouched.
    attendre([&] { verifierEtLire(d / "latin1", "t"); }, kInattendue, "lecture latin1");
    EXPECT_EQ(verifierEtLire(d / "latin1", "b"), "caf\xE9");
    // C0 80 is an overlong encoding of the null character, which UTF-8 forbids. The check must
    // come before the file is opened, since the old content is still there afterwards.
    attendre([&] { verifierEtEcrire(d / "latin1", "\xC0\x80", "t"); }, kInattendue, "écriture non UTF-8");
    EXPECT_EQ(verifierEtLire(d / "latin1", "b"), "caf\xE9");
}

TEST(LectureEcriture, PermissionsRefusees) {
    test::DossierTemp d;
    // Lets the unprivileged identity enter the folder; otherwise every access would fail for the
    // wrong reason. Write access is withheld, so creating a file there is refused.
    fs::permissions(d.chemin(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    test::ecrireFichier(d / "secret", "s");
    test::ecrireFichier(d / "lecture_seule", "r");
    fs::permissions(d / "secret", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(d / "lecture_seule", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Run without privileges: root passes every permission check.
    auto resultat = test::sansPrivileges([&] {
        // Turns the outcome into a comparable value: one of the two listed codes, or nullopt when
        // nothing was thrown or the code is another.
        auto code = [](auto iOperation) -> std::optional<CodeErreur> {
            try {
                iOperation();
            } catch (const ErreurTraitement& e) {
                for (auto c : {CodeErreur::fichierPermissionInvalide, CodeErreur::erreurInattendue})
                    if (e.correspondAuCode(c)) return c;
            }
            return std::nullopt;
        };
        // The four results are folded into one boolean. The last read has to succeed, which shows
        // that the refusals come from the file modes and not from the folder.
        return code([&] { verifierEtLire(d / "secret", "t"); }) == CodeErreur::fichierPermissionInvalide &&
               code([&] { verifierEtEcrire(d / "lecture_seule", "w", "t"); }) == CodeErreur::fichierPermissionInvalide &&
               code([&] { verifierEtEcrire(d / "nouveau", "w", "b"); }) == CodeErreur::fichierPermissionInvalide &&
               verifierEtLire(d / "lecture_seule", "t") == "r";
    });
    if (!resultat) GTEST_SKIP() << "impossible de quitter les privilèges de root";
    EXPECT_TRUE(*resultat);
}

TEST(LectureEcriture, ContenuEtLimites) {
    test::DossierTemp d;
    std::string octets;
    // The products run up to 693 and wrap at 256, so the data includes a null byte and bytes above
    // 127, for example 19 * 7 = 133.
    for (int i = 0; i < 100; ++i) octets += static_cast<char>(i * 7);
    verifierEtEcrire(d / "octets", octets, "b");
    EXPECT_EQ(verifierEtLire(d / "octets", "b"), octets);
    EXPECT_EQ(verifierEtLire(d / "octets", "b", 10), octets.substr(0, 10));
    // A limit of 0 reads nothing; it does not mean unlimited. One beyond the end returns the whole
    // file.
    EXPECT_EQ(verifierEtLire(d / "octets", "b", 0), "");
    EXPECT_EQ(verifierEtLire(d / "octets", "b", 1000), octets);

    // Text limits count characters, not bytes; a cut after them is no error.
    const std::string texte = "éà€𝄞 fin\r\n";
    verifierEtEcrire(d / "texte", texte, "t");
    EXPECT_EQ(verifierEtLire(d / "texte", "t"), texte);
    // Four characters take 11 bytes here: 2 + 2 + 3 + 4.
    EXPECT_EQ(verifierEtLire(d / "texte", "t", 4), "éà€𝄞");
    EXPECT_EQ(verifierEtLire(d / "texte", "t", 1), "é");
    // At up to four bytes per character this limit would be 2^64 bytes, which overflows 64 bits,
    // so the byte count cannot simply be multiplied out.
    EXPECT_EQ(verifierEtLire(d / "texte", "t", std::int64_t{1} << 62), texte);
    test::ecrireFichier(d / "tronque", "ab\xE2\x82");
    // E2 82 is the start of a three-byte character. A limit of 2 stops before it, while reading
    // everything reaches the incomplete sequence and fails.
    EXPECT_EQ(verifierEtLire(d / "tronque", "t", 2), "ab");
    attendre([&] { verifierEtLire(d / "tronque", "t"); }, kInattendue);

    // Replacing a longer file leaves nothing of it.
    verifierEtEcrire(d / "texte", "court", "t");
    EXPECT_EQ(verifierEtLire(d / "texte", "t"), "court");
    verifierEtEcrire(d / "vide", "", "t");
    EXPECT_EQ(verifierEtLire(d / "vide", "t"), "");
}

TEST(FichierTemporaire, CreeLisibleParSonSeulProprietaireEtEfface) {
    fs::path chemin;
    {
        // The explicit length of 15 (7 + 1 + 7) keeps the null byte and what follows; without it
        // the text would stop at 7.
        FichierTempAuto f(std::string_view("contenu\0binaire", 15));
        chemin = f.chemin();
        EXPECT_EQ(chemin.parent_path(), fs::temp_directory_path());
        EXPECT_EQ(test::lireFichier(chemin), std::string("contenu\0binaire", 15));
        struct stat s {};
        ASSERT_EQ(::stat(chemin.c_str(), &s), 0);
        EXPECT_EQ(s.st_mode & 0777, 0600);
        // Created while the first still exists, so the two paths must differ. With no content
        // given, the file exists and is empty.
        FichierTempAuto autre;
        EXPECT_NE(autre.chemin(), chemin);
        EXPECT_EQ(fs::file_size(autre.chemin()), 0u);
    }
    EXPECT_FALSE(fs::exists(chemin));

    // The file must also go when an exception unwinds the scope.
    try {
        FichierTempAuto f(std::string_view("x"));
        chemin = f.chemin();
        throw std::runtime_error("échec");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(fs::exists(chemin));

    // What replaced the file is not deleted.
    {
        FichierTempAuto f;
        chemin = f.chemin();
        // Swaps the file for a folder of the same name before the destructor runs. The test then
        // has to remove that folder itself.
        fs::remove(chemin);
        fs::create_directory(chemin);
    }
    EXPECT_TRUE(fs::is_directory(chemin));
    fs::remove(chemin);
}

TEST(ConcatenationSure, RestéeDansLAncetreOuRefusee) {
    EXPECT_EQ(assertConcatenationSure("/a/b", "c/d"), "/a/b/c/d");
    // Containment is judged on the resolved path, but the joined path is returned as written, with
    // its dot-dot segments.
    EXPECT_EQ(assertConcatenationSure("/a/b", "c/../d"), "/a/b/c/../d");
    EXPECT_EQ(assertConcatenationSure("/a/b/", "c"), "/a/b/c");
    // Leaving the ancestor and coming back is accepted, because the path resolves to /a/b/c.
    EXPECT_EQ(assertConcatenationSure("/a/b", "../b/c"), "/a/b/../b/c");
    EXPECT_EQ(assertConcatenationSure("/a/b", "index.html"), "/a/b/index.html");
    // Joining an absolute path replaces the left side altogether. This one still lies under the
    // ancestor, while /etc below does not.
    EXPECT_EQ(assertConcatenationSure("/a/b", "/a/b/c"), "/a/b/c");
    // Results equal to the ancestor are refused too: "", ".", "c/.." and "/a/b". "../bc" resolves
    // to /a/bc, which begins with the same text as /a/b but is a sibling, so a plain prefix
    // comparison would wrongly accept it.
    for (auto refuse : {"/etc", "../x", "c/../../x", "", ".", "c/..", "../bc", "..", "c/./../..", "/a/b"}) {
        try {
            assertConcatenationSure("/a/b", refuse);
            ADD_FAILURE() << refuse;
        } catch (const ErreurSecurite& e) {
            EXPECT_EQ(e.accTitre(), "Tentative probable d'injection de path.");
            EXPECT_EQ(e.accDetails(), "Une des entrées contient probablement des éléments interférant avec le chemin.");
            EXPECT_TRUE(e.correspondAuCode(CodeErreur::verificationReqInjectionChemin));
            EXPECT_EQ(e.accPrivees()["ancetre"], "/a/b");
            EXPECT_EQ(e.accPrivees()["descendant"], refuse);
            EXPECT_EQ(e.accPrivees()["concatenation"], (fs::path("/a/b") / refuse).generic_string());
        }
    }
}

namespace {

// a.txt (10), thumbs.db, mail.pst, sous/b.bin (20), sous/profond/c (5), a link to a.txt, a
// link to sous (never walked), a broken link.
struct Arbre {
    test::DossierTemp d;
    Arbre() {
        // Opened to other users because one of the tests walks this tree without privileges.
        fs::permissions(d.chemin(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(d / "sous/profond");
        test::ecrireFichier(d / "a.txt", std::string(10, 'a'));
        // The case differs from the excluded name on purpose: exclusion by name must ignore it.
        test::ecrireFichier(d / "Thumbs.DB", std::string(100, 't'));
        test::ecrireFichier(d / "mail.pst", std::string(100, 'p'));
        test::ecrireFichier(d / "sous/b.bin", std::string(20, 'b'));
        test::ecrireFichier(d / "sous/profond/c", std::string(5, 'c'));
        fs::create_symlink("a.txt", d / "lien_fichier");
        fs::create_directory_symlink("sous", d / "lien_dossier");
        fs::create_symlink("absent", d / "brise");
    }
    const std::vector<std::string> noms{"thumbs.db"};
    // Extensions are listed without their dot.
    const std::vector<std::string> extensions{"pst"};
};

}  // namespace

TEST(Arborescence, ExclusionsLiensEtOrdreDeParcours) {
    Arbre a;
    std::vector<fs::path> vus;
    parcoursArborescenceOps(a.d.chemin(), [&](const fs::path& p) { vus.push_back(p.lexically_relative(a.d.chemin())); },
                            a.noms, a.extensions);
    // The order of entries within a folder is not defined, so the three files at the root are
    // sorted before comparison. What follows has a fixed order, as a folder's files come before
    // its subfolders and each subfolder here holds one file.
    std::vector<fs::path> racine(vus.begin(), vus.begin() + 3);
    std::sort(racine.begin(), racine.end());
    EXPECT_EQ(racine, (std::vector<fs::path>{"a.txt", "brise", "lien_fichier"}));
    EXPECT_EQ(std::vector<fs::path>(vus.begin() + 3, vus.end()),
              (std::vector<fs::path>{"sous/b.bin", "sous/profond/c"}));

    // The walk visited five paths, but the broken link is not counted. Without exclusions
    // Thumbs.DB and mail.pst bring the total to 6.
    EXPECT_EQ(nbFichiersArborescence(a.d.chemin(), a.noms, a.extensions), 4u);
    EXPECT_EQ(nbFichiersArborescence(a.d.chemin()), 6u);
    // 10 for a.txt, 10 again through its link, 20 for b.bin and 5 for c. The false skips the
    // broken link, which raises an error in the default call below.
    EXPECT_EQ(tailleFichiersArborescence(a.d.chemin(), a.noms, a.extensions, false), 45u);

    auto e = capturer([&] { tailleFichiersArborescence(a.d.chemin(), a.noms, a.extensions); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->accTitre(), "Un fichier n'est pas accessible");
    EXPECT_TRUE(e->correspondAuCode(CodeErreur::fichierNonAccessible));
    EXPECT_EQ(e->accPubliques()["chemin_fichier"], (a.d / "brise").string());
    EXPECT_EQ(e->accDetails(), "Le fichier " + (a.d / "brise").string() +
                                   " n'est pas accessible.\nVeuillez vérifier les permissions d'accès au fichier et "
                                   "qu'il ne s'agit pas d'un lien brisé.");

    // Failures other than an inaccessible file go through unchanged.
    EXPECT_THROW(parcoursArborescenceOps(a.d.chemin(), [](const fs::path&) { throw std::logic_error("bogue"); }, {},
                                         {}, false),
                 std::logic_error);
    // A missing folder is a walk over nothing.
    EXPECT_EQ(nbFichiersArborescence(a.d / "absent"), 0u);
}

TEST(Arborescence, FichiersEtDossiersIlisibles) {
    Arbre a;
    fs::create_directory(a.d / "ferme");
    test::ecrireFichier(a.d / "ferme/cache", "x");
    // Owner-only access: without privileges neither this folder's content nor the protected file
    // below can be read.
    fs::permissions(a.d / "ferme", fs::perms::owner_all);
    test::ecrireFichier(a.d / "sous/protege", "x");
    fs::permissions(a.d / "sous/protege", fs::perms::owner_read | fs::perms::owner_write);
    auto resultat = test::sansPrivileges([&] {
        std::vector<fs::path> lus;
        auto lire = [&](const fs::path& p) {
            std::ifstream f(p);
            // A system_error is what the walk takes as an inaccessible file; errno is read
            // straight after the failed open, before another call can change it.
            if (!f) throw std::system_error(errno, std::generic_category(), p.string());
            lus.push_back(p.filename());
        };
        parcoursArborescenceOps(a.d.chemin(), lire, a.noms, a.extensions, false);
        std::sort(lus.begin(), lus.end());
        // Gone from the list are the broken link, the protected file and everything in the closed
        // folder. The link to a.txt opens normally.
        bool sautes = lus == std::vector<fs::path>{"a.txt", "b.bin", "c", "lien_fichier"};
        try {
            // Starting at sous leaves out the broken link at the root, so the protected file is
            // the one that must be reported.
            parcoursArborescenceOps(a.d / "sous", lire, a.noms, a.extensions, true);
            return false;
        } catch (const ErreurTraitement& e) {
            return sautes && e.correspondAuCode(CodeErreur::fichierNonAccessible) &&
                   e.accPubliques()["chemin_fichier"] == (a.d / "sous/protege").string();
        }
    });
    if (!resultat) GTEST_SKIP() << "impossible de quitter les privilèges de root";
    EXPECT_TRUE(*resultat);
}

TEST(Arborescence, JonctionsEtCheminsLongs) {
    test::DossierTemp d;
    fs::create_directory(d / "vrai");
    fs::create_directory_symlink("vrai", d / "lien");
    std::vector<fs::path> sousDossiers{"vrai", "lien"};
    auto filtrees = filtrerJonctions(d.chemin(), sousDossiers);
    // A symbolic link is not a junction, so both names stay in the list and neither result list
    // receives one.
    EXPECT_EQ(sousDossiers.size(), 2u);
    EXPECT_TRUE(filtrees.jonctions.empty() && filtrees.inaccessibles.empty());
    EXPECT_FALSE(estJonction(d / "lien"));

    struct Cas {
        const char* chemin;
        const char* long_;
    };
    // A network path trades its two leading backslashes for the UNC form, forward slashes become
    // backslashes, and a path that already has the long prefix is left alone.
    const Cas cas[] = {
        {R"(\\srv\share\f)", R"(\\?\UNC\srv\share\f)"},
        {R"(C:\x)", R"(\\?\C:\x)"},
        {"C:/x/y", R"(\\?\C:\x\y)"},
        {R"(\\?\C:\x)", R"(\\?\C:\x)"},
    };
    for (const auto& k : cas) EXPECT_EQ(formeLongueWindows(k.chemin), k.long_) << k.chemin;
    // Outside Windows both conversions return the path unchanged, relative or absolute.
    EXPECT_EQ(cheminVersCheminLong("rel/x"), "rel/x");
    EXPECT_EQ(cheminAbsVersCheminLongStr("/a/b"), "/a/b");
}
