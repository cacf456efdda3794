/*
 * Checks the application's folders, platform guards and launch paths, using real temporary trees
 * where the disk matters. The folder service and the environment are shared by the whole process,
 * so tests place VariableEnv objects before Dossiers::initialiser and let their destructors
 * restore the variables. Rules of other systems are reached on Linux through the functions ending
 * in Pour, which receive the system or the paths as arguments; their counterparts without the
 * suffix work on the running system.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "aide_runtime.hpp"
#include "commun/dossiers.hpp"
#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "commun/texte.hpp"

using namespace olvex;
namespace fs = std::filesystem;

namespace {

// Checks both the code and the title of a Probleme. A call that raises nothing is recorded as a
// failure without ending the test, and an exception of another type passes through to GoogleTest,
// which reports it.
template <typename F>
void attendreErreur(F iOperation, CodeErreur iCode, const std::string& iTitre) {
    try {
        iOperation();
        ADD_FAILURE() << "aucune erreur pour " << iTitre;
    } catch (const Probleme& e) {
        EXPECT_TRUE(e.correspondAuCode(iCode)) << e.versJson();
        EXPECT_EQ(e.accTitre(), iTitre);
    }
}

}  // namespace

// Run in a fresh process: the folder service is process-wide and other tests initialise it.
TEST(DossiersDeathTest, AccesAvantInitialisation) {
    // This style executes the test binary again for the child, whereas a plain fork would inherit
    // the parent's memory and its initialised service.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            try {
                Dossiers::configuration();
            } catch (const ErreurConfiguration& e) {
                // The exit status carries the verdict: 0 for the expected error, 1 for a wrong
                // code or title, 2 when nothing was thrown. Only 0 passes.
                std::exit(e.correspondAuCode(CodeErreur::dossierNonInitialise) &&
                                  e.accTitre() == "La classe Dossiers doit être initialisée avant d'être utilisée"
                              ? 0
                              : 1);
            }
            std::exit(2);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Dossiers, PrefixeInexistantCreeAvecSesSousDossiers) {
    test::DossierTemp d;
    const fs::path prefixe = d / "a/b/config";
    test::VariableEnv varPrefixe(Environnement::kPrefix, prefixe.string());
    // Unset so that a value in the surrounding environment cannot move the traces away from the
    // prefix.
    test::VariableEnv varTraces(Environnement::kTracesD, std::nullopt);
    Dossiers::initialiser("Olvex", "Vorlane-Cloud");

    EXPECT_EQ(Dossiers::configuration(), prefixe);
    EXPECT_EQ(Dossiers::donnees(), prefixe);
    struct stat s {};
    ASSERT_EQ(::stat(prefixe.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0700);
    const std::pair<fs::path (*)(), const char*> accesseurs[] = {
        {&Dossiers::traces, "logs"},
        {&Dossiers::installateurMaj, "maj"},
        {&Dossiers::cartesSauvegarde, "CartesSauvegardes"},
        {&Dossiers::archiveBinaires, "ArchivesBinaires"},
        {&Dossiers::archivesSegments, "ArchivesSegments"},
        {&Dossiers::scriptsCibles, "ScriptsCibles"},
    };
    for (const auto& [accesseur, nom] : accesseurs) {
        // The accessor is called before the folder is looked for, so one that creates its folder
        // on demand satisfies the check too.
        EXPECT_EQ(accesseur(), prefixe / nom);
        EXPECT_TRUE(fs::is_directory(prefixe / nom)) << nom;
    }
    // Asked again, they are simply returned.
    EXPECT_EQ(Dossiers::traces(), prefixe / "logs");

    // A file in the way is a clear error.
    test::ecrireFichier(prefixe / "fichier", "");
    // Changed after initialiser and still obeyed by traces, so the variable is not frozen at
    // initialisation. Destructors run in reverse order, so this object restores the unset state
    // before varTraces restores the original value.
    test::VariableEnv varTracesFichier(Environnement::kTracesD, (prefixe / "fichier").string());
    EXPECT_THROW(Dossiers::traces(), ErreurTraitement);
}

TEST(Dossiers, DossiersPrivesCreesEtCorriges) {
    test::DossierTemp d;
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If stat fails,
    // the zeroed structure gives mode 0, which matches none of the expected modes.
    const auto mode = [](const fs::path& iChemin) {
        struct stat s {};
        EXPECT_EQ(::stat(iChemin.c_str(), &s), 0) << iChemin;
        return s.st_mode & 0777;
    };
    // replace sets exactly 0755 whatever the umask, so an unwanted change to the existing parent
    // would be seen below.
    fs::permissions(d.chemin(), static_cast<fs::perms>(0755), fs::perm_options::replace);
    EXPECT_TRUE(assurerDossierPrive(d / "a/b/c"));
    // Every level created is owner-only; the folder that was there is left as it was.
    for (const auto* niveau : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode(d / niveau), 0700u) << niveau;
    EXPECT_EQ(mode(d.chemin()), 0755u);

    // A folder left open by an earlier version is closed again, without touching its content.
    fs::permissions(d / "a/b", static_cast<fs::perms>(0755), fs::perm_options::replace);
    test::ecrireFichier(d / "a/b/garde", "x");
    // The result says whether the folder was created, not whether something changed: it is false
    // here although the mode goes from 0755 to 0700.
    EXPECT_FALSE(assurerDossierPrive(d / "a/b"));
    EXPECT_EQ(mode(d / "a/b"), 0700u);
    EXPECT_EQ(test::lireFichier(d / "a/b/garde"), "x");

    // A regular file at the path is refused, not replaced.
    EXPECT_THROW(assurerDossierPrive(d / "a/b/garde"), ErreurTraitement);
}

TEST(Dossiers, TracesDAilleursSansDossierLogs) {
    test::DossierTemp d;
    test::VariableEnv varPrefixe(Environnement::kPrefix, (d / "config").string());
    test::VariableEnv varTraces(Environnement::kTracesD, (d / "journaux").string());
    Dossiers::initialiser("Olvex", "Vorlane-Cloud");
    EXPECT_EQ(Dossiers::traces(), d / "journaux");
    EXPECT_TRUE(fs::is_directory(d / "journaux"));
    // With the traces elsewhere, neither initialiser nor traces may leave an unused logs folder
    // under the prefix.
    EXPECT_FALSE(fs::exists(d / "config" / "logs"));
}

TEST(Dossiers, DossierDeConfigurationDeChaqueSysteme) {
    // Filled by hand, so that the expected paths do not depend on the account running the test.
    EmplacementsUtilisateur lieux;
    lieux.personnel = "/home/ana";
    lieux.appDataLocal = "C:/Users/ana/AppData/Local";
    EXPECT_EQ(dossierConfigurationPour(kSystemeLinux, "Olvex", "Vorlane-Cloud", lieux), "/home/ana/.config/Olvex");
    EXPECT_EQ(dossierConfigurationPour(kSystemeMacOS, "Olvex", "Vorlane-Cloud", lieux),
              "/home/ana/Library/Application Support/Olvex");
    EXPECT_EQ(dossierConfigurationPour(kSystemeWindows, "Olvex", "Vorlane-Cloud", lieux),
              "C:/Users/ana/AppData/Local/Vorlane-Cloud/Olvex");
    // The XDG folder replaces the whole ~/.config part: the result is /srv/xdg/Olvex, with no
    // .config in it.
    lieux.configurationXdg = "/srv/xdg";
    EXPECT_EQ(dossierConfigurationPour(kSystemeLinux, "Olvex", "Vorlane-Cloud", lieux), "/srv/xdg/Olvex");

    // Only the roaming folder is filled, which shows that the startup path depends on no other
    // location.
    EmplacementsUtilisateur itinerant;
    itinerant.appDataItinerant = "R";
    EXPECT_EQ(dossierDemarragePour(itinerant), "R/Microsoft/Windows/Start Menu/Programs/Startup");

    // With no known location the call fails instead of building a path from an empty base.
    EXPECT_THROW(dossierConfigurationPour(kSystemeMacOS, "Olvex", "V", EmplacementsUtilisateur{}), ErreurConfiguration);
    attendreErreur([] { dossierConfigurationPour("Plan9", "Olvex", "V", EmplacementsUtilisateur{}); },
                   CodeErreur::fonctionaliteNonSupporteeParLaPlateforme, "Plateforme non supportée");

    // On this system: $XDG_CONFIG_HOME when absolute, otherwise ~/.config.
    test::VariableEnv home("HOME", "/home/bruno");
    {
        test::VariableEnv xdg("XDG_CONFIG_HOME", "relatif/xdg");
        EXPECT_EQ(dossierConfigurationPour(kSystemeLinux, "Olvex", "V", EmplacementsUtilisateur::courants()),
                  "/home/bruno/.config/Olvex");
    }
    test::VariableEnv xdg("XDG_CONFIG_HOME", "/x");
    EXPECT_EQ(dossierConfigurationPour(kSystemeLinux, "Olvex", "V", EmplacementsUtilisateur::courants()), "/x/Olvex");
}

TEST(Dossiers, EstVide) {
    test::DossierTemp d;
    EXPECT_TRUE(Dossiers::estVide(d.chemin()));
    // An empty subfolder already counts as content.
    fs::create_directory(d / "sous");
    EXPECT_FALSE(Dossiers::estVide(d.chemin()));
    // A missing folder is an error and must not be taken for an empty one.
    EXPECT_THROW(Dossiers::estVide(d / "absent"), ErreurTraitement);
}

TEST(Plateforme, GardesEtFormesFixes) {
    test::initialiserDossiers();
    EXPECT_TRUE(estLinux());
    EXPECT_FALSE(estWindows() || estMacOS());
    EXPECT_NO_THROW(assurePlateforme(kSystemeLinux));
    try {
        assurePlateforme(kSystemeWindows, "demarrage");
        ADD_FAILURE();
    } catch (const ErreurTraitement& e) {
        EXPECT_EQ(e.accTitre(), "Cette fonctionalité n'est pas disponible sur cette plateforme");
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::fonctionaliteNonSupporteeParLaPlateforme));
        // Compares only these three keys, so further public details on the error do not break the
        // test.
        EXPECT_EQ(reduireDict(e.accPubliques(), {"fonctionalite", "systeme_detecte", "systeme_requis"}),
                  (Json{{"fonctionalite", "demarrage"}, {"systeme_detecte", "Linux"}, {"systeme_requis", "Windows"}}));
    }
    // Shared by the guarded functions: one that ran despite the refusal would leave it above 0 and
    // also change the Linux result, 2 + 3 + 0 = 5.
    int appels = 0;
    UniquementWindows windows("ajouterRaccourci", [&](int n) { appels += n; });
    UniquementMacOS macos("caffeinate", [&] { ++appels; });
    UniquementLinux linux_("systemd", [&](int a, int b) { return a + b + appels; });
    EXPECT_THROW(windows(1), ErreurTraitement);
    EXPECT_THROW(macos(), ErreurTraitement);
    EXPECT_EQ(linux_(2, 3), 5);
    EXPECT_EQ(appels, 0);
    attendreErreur([] { Dossiers::demarrage(); }, CodeErreur::fonctionaliteNonSupporteeParLaPlateforme,
                   "Cette fonctionalité n'est pas disponible sur cette plateforme");

    EXPECT_EQ(kDictExtensionPackageMaj[kSystemeWindows], ".exe");
    EXPECT_EQ(kDictExtensionPackageMaj[kSystemeMacOS], ".tar.gz");
    EXPECT_EQ(kScriptExtension, ".sh");
    // An unknown system throws, unlike operator[] of std::map, which would insert an empty entry.
    EXPECT_THROW(kDictScriptExtension["Plan9"], ErreurTraitement);
}

TEST(Plateforme, DirectiveExportVarSansInjection) {
    // The shell reads back exactly the value, whatever it holds.
    for (std::string valeur : {"simple", "a'b", "'; rm -rf / #", "$(id) `id` $HOME \\ \"", "é ü"}) {
        auto ligne = directiveExportVar("VAL_TEST", valeur, kSystemeLinux);
        // A real shell evaluates the line. The quotes around $VAL_TEST prevent word splitting, and
        // printf %s adds no newline, so the output can be compared byte for byte.
        auto r = test::executer({"/bin/sh", "-c", ligne + "; printf %s \"$VAL_TEST\""});
        EXPECT_EQ(r.statut, 0) << ligne;
        EXPECT_EQ(r.sortie, valeur) << ligne;
    }
    EXPECT_EQ(directiveExportVar("VORLANE_PREFIX", "/srv/o", kSystemeMacOS), "export VORLANE_PREFIX='/srv/o'");
    EXPECT_EQ(directiveExportVar("P", "C:\\x", kSystemeWindows), "set P=C:\\x");
    // Outside quotes cmd treats & | < > ^ as syntax, so each gets a caret, and percent signs are
    // doubled to prevent expansion.
    EXPECT_EQ(directiveExportVar("P", "a&b|c<d>e^f%PATH%", kSystemeWindows), "set P=a^&b^|c^<d^>e^^f%%PATH%%");
    // Between double quotes a caret would be literal: "a&b" stays as it is and only the & after
    // the closing quote is escaped.
    EXPECT_EQ(directiveExportVar("P", "\"a&b\"&c", kSystemeWindows), "set P=\"a&b\"^&c");
    // The first four names are not valid shell identifiers; the last two pairs have a good name
    // but a line break in the value.
    for (auto [nom, valeur] : std::vector<std::pair<std::string, std::string>>{
             {"A B", "x"}, {"1A", "x"}, {"", "x"}, {"A;B", "x"}, {"A", "x\ny"}, {"A", "x\ry"}})
        EXPECT_THROW(directiveExportVar(nom, valeur, kSystemeLinux), ErreurEntree) << nom;
}

TEST(CheminsLancement, CheminProgTachesDeChaqueSysteme) {
    test::DossierTemp d;
    const fs::path exe = d / "prefixe/bin/olvex";
    // With false the given executable comes back as it is. It has not been created on disk, so its
    // existence is not checked.
    EXPECT_EQ(cheminProgTachesPour(kSystemeLinux, exe, false, {}), exe);
    EXPECT_EQ(cheminProgTachesPour(kSystemeWindows, "C:/O/olvex.exe", true, "C:/conf"),
              "C:/conf/Liens/InstallationOlvexConsole.lnk");

    // With true the launcher must exist. From prefixe/bin/olvex the search goes up to prefixe and
    // into Olvex-Linux-Latest, which is created just after to make the same call succeed.
    attendreErreur([&] { cheminProgTachesPour(kSystemeLinux, exe, true, {}); }, CodeErreur::fichierInexistant,
                   "Chemin de lancement introuvable");
    fs::create_directories(d / "prefixe/Olvex-Linux-Latest");
    test::ecrireFichier(d / "prefixe/Olvex-Linux-Latest/olvex", "");
    EXPECT_EQ(cheminProgTachesPour(kSystemeLinux, exe, true, {}), d / "prefixe/Olvex-Linux-Latest/olvex");

    const fs::path bundle = d / "Apps/Versions-Olvex/Olvex-7-10-0.app";
    const fs::path exeMac = bundle / "Contents/MacOS/olvex";
    fs::create_directories(exeMac.parent_path());
    test::ecrireFichier(exeMac, "");
    attendreErreur([&] { cheminProgTachesPour(kSystemeMacOS, exeMac, true, {}); }, CodeErreur::fichierInexistant,
                   "Chemin de lancement introuvable");
    // A relative target is resolved from the folder holding the link, here Apps. The path returned
    // next keeps the link's name, so it remains usable when the link is pointed at another
    // version.
    fs::create_directory_symlink("Versions-Olvex/Olvex-7-10-0.app", d / "Apps/Olvex-Latest.app");
    EXPECT_EQ(cheminProgTachesPour(kSystemeMacOS, exeMac, true, {}), d / "Apps/Olvex-Latest.app/Contents/MacOS/olvex");

    attendreErreur([&] { cheminProgTachesPour("Plan9", exe, true, {}); },
                   CodeErreur::fonctionaliteNonSupporteeParLaPlateforme, "Plateforme non supportée");

    // A development run is launched by the running executable itself.
    EXPECT_EQ(cheminProgTaches(), cheminExecutable());
    EXPECT_TRUE(fs::is_regular_file(cheminExecutable()));
}

TEST(CheminsLancement, PaquetApplicationMacOS) {
    EXPECT_EQ(cheminAppBundlePour("/Applications/Olvex.app/Contents/MacOS/olvex"), "/Applications/Olvex.app");
    // With nested bundles the closest .app above the executable wins, so Interne.app is returned
    // and not Externe.app. These paths need not exist.
    EXPECT_EQ(cheminAppBundlePour("/A/Externe.app/Contents/Interne.app/olvex"), "/A/Externe.app/Contents/Interne.app");
    attendreErreur([] { cheminAppBundlePour("/usr/bin/olvex"); }, CodeErreur::fichierInexistant,
                   "Aucun dossier .app ne contient l'exécutable");
    EXPECT_THROW(cheminAppBundle(), ErreurTraitement);
    EXPECT_THROW(creerArborescenceMajMacOS(), ErreurTraitement);
}

TEST(CheminsLancement, ArborescenceDeMiseAJourMacOS) {
    test::DossierTemp d;
    const fs::path bundle = d / "Olvex.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Frameworks/Lib.framework/Versions/A");
    test::ecrireFichier(bundle / "Contents/MacOS/olvex", "binaire v1");
    test::ecrireFichier(bundle / "Contents/Frameworks/Lib.framework/Versions/A/Lib", "lib");
    // Frameworks contain relative links such as Current -> A; the copy must keep them as links and
    // not duplicate their target, which is checked below.
    fs::create_directory_symlink("A", bundle / "Contents/Frameworks/Lib.framework/Versions/Current");

    const fs::path attendu = d / "Olvex-Latest.app/Contents/MacOS/olvex";
    EXPECT_EQ(creerArborescenceMajPour(bundle / "Contents/MacOS/olvex", "7.10.0"), attendu);
    // The dots of the version become dashes in the folder name: 7.10.0 gives Olvex-7-10-0.app.
    const fs::path copie = d / "Versions-Olvex/Olvex-7-10-0.app";
    EXPECT_EQ(test::lireFichier(copie / "Contents/MacOS/olvex"), "binaire v1");
    EXPECT_TRUE(fs::is_symlink(copie / "Contents/Frameworks/Lib.framework/Versions/Current"));
    // read_symlink returns the stored text, which is relative, so the folder can be moved as a
    // whole without breaking the link.
    EXPECT_EQ(fs::read_symlink(d / "Olvex-Latest.app"), "Versions-Olvex/Olvex-7-10-0.app");
    EXPECT_EQ(test::lireFichier(attendu), "binaire v1");

    // Again: merged into the existing copy, the link left as it is.
    test::ecrireFichier(bundle / "Contents/MacOS/olvex", "binaire v2");
    EXPECT_EQ(creerArborescenceMajPour(bundle / "Contents/MacOS/olvex", "7.10.0"), attendu);
    // Read through the unchanged link, v2 shows that the file already in the version folder was
    // overwritten.
    EXPECT_EQ(test::lireFichier(attendu), "binaire v2");

    // Run from the version folder, source and destination would be the same bundle, so the call is
    // refused.
    attendreErreur([&] { creerArborescenceMajPour(copie / "Contents/MacOS/olvex", "7.10.0"); },
                   CodeErreur::operationInvalide, "L'application s'exécute déjà depuis sa copie de version");
}
