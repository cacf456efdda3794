// Relay scripts and the values that start-up integration derives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "commun/dossiers.hpp"
#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "liaison/integration_demarrage.hpp"
#include "liaison/liaison_agent.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

// Checks the text that start-up integration generates: filled templates, shell quoting, service
// names, the macOS administrator script and the relay script. Where a shell will read the result,
// a real /bin/sh runs it and the test looks at what arrives, instead of comparing quoting styles.
// The macOS script runs with stub tools that log their arguments, and its retry loop is driven by
// injected functions for running and waiting, so nothing is installed and no time passes. The
// relay script depends on an environment variable, which its test sets and clears around each
// creation.
TEST(Patron, ChampsEtAccolades) {
    // Doubled braces give single ones, and a replaced value is not scanned again: y holds
    // "{deux}", which comes out as it is instead of being looked up as a field.
    EXPECT_EQ(remplirPatron("a {x} b {{litteral}} {y}{x}", {{"x", "1"}, {"y", "{deux}"}}), "a 1 b {litteral} {deux}1");
    // An unknown field, an unclosed brace and a lone closing brace are all refused, so a mistake
    // in a template cannot end up in a written script.
    for (const auto* patron : {"{absent}", "{ouvert", "fermé}"})
        EXPECT_EQ(test::titreErreur([&] { remplirPatron(patron, {{"x", "1"}}); }), "Patron de fichier invalide") << patron;
}

TEST(Patron, ValeursDuShellCiteesUneFois) {
    // printf repeats its format for each argument, so the two bars in the expected output prove
    // that two arguments arrived. The empty value must be quoted to count as one, and $(x) must
    // come out as text, not be run.
    const auto resultat = test::executer({"/bin/sh", "-c", "printf '%s|' " + citationShell("a b'c$(x)") + " " +
                                                               citationShell("")});
    EXPECT_EQ(resultat.sortie, "a b'c$(x)||");
    EXPECT_EQ(argsRacinesOlvex("profil"), "--profiler 'profil'");
    // An empty profile gives no option at all, rather than --profiler followed by an empty value.
    EXPECT_EQ(argsRacinesOlvex(""), "");
}

TEST(Liaison, AdresseWebsocketDuServeurCentral) {
    // The result has one slash before "ws" whether or not the server address ends with one.
    EXPECT_EQ(urlWebsocketDepuis("https://sc.example.org:8443"), "wss://sc.example.org:8443/ws");
    EXPECT_EQ(urlWebsocketDepuis("https://localhost:8443/"), "wss://localhost:8443/ws");
}

TEST(Integration, NomsParSysteme) {
    EXPECT_EQ(nomTacheWindows("PC-1"), "Olvex\\Stockage\\LancementAuto-PC-1");
    // The label is lowercased and loses its accented letters but keeps the space: "Mac Été" gives
    // "mac t". Code that uses the label in a command therefore still has to quote it.
    EXPECT_EQ(labelServiceMacOS("Mac Été"), std::string(kPrefixeServiceMacOS) + "-mac t");
    // Each registration belongs to its own system.
    EXPECT_TRUE(test::capturer<ErreurTraitement>([] { creerServiceWindows("/tmp/olvex.sh", "PC-1"); })
                    .correspondAuCode(CodeErreur::fonctionaliteNonSupporteeParLaPlateforme));
    EXPECT_TRUE(test::capturer<ErreurTraitement>([] { creerServiceMacOs("agent", "Mac"); })
                    .correspondAuCode(CodeErreur::fonctionaliteNonSupporteeParLaPlateforme));
}

// The administrator script of the macOS daemon, run by a shell whose system tools only say how
// they were called: every path reaches them as one word, whatever it holds.
TEST(ServiceMacOS, ScriptAdministrateurEtTroisEssais) {
    test::DossierTemp dossier;
    const auto outils = dossier / "outils";
    std::filesystem::create_directories(outils);
    // Each stub writes its own name, then every argument after a "|", on one line. An argument
    // split by bad quoting would show up as an extra field.
    for (const auto* outil : {"launchctl", "sleep", "mv", "chmod", "chown"}) {
        test::ecrireFichier(outils / outil, "#!/bin/sh\nprintf '%s' \"${0##*/}\" >> \"$JOURNAL\"\n"
                                            "for a in \"$@\"; do printf '|%s' \"$a\" >> \"$JOURNAL\"; done\necho >> \"$JOURNAL\"\n");
        std::filesystem::permissions(outils / outil, std::filesystem::perms::owner_all);
    }
    // The name mixes a space, both kinds of quote and a command substitution, because it passes
    // through two layers: shell quoting, then the AppleScript string around it.
    const std::filesystem::path definition = "/tmp/olvex a'b\"c$(x)";
    const auto script = scriptInstallationLaunchd("cloud.vorlane.olvex-mac t", definition);
    const std::string prefixe = "do shell script \"";
    const std::string suffixe = "\" with administrator privileges";
    // This has to hold before the middle is cut out, since the length computed below would wrap
    // around on a shorter script.
    ASSERT_TRUE(script.starts_with(prefixe) && script.ends_with(suffixe)) << script;
    // AppleScript's string literal: \" and \\ stand for the characters.
    std::string commande;
    const auto litteral = script.substr(prefixe.size(), script.size() - prefixe.size() - suffixe.size());
    // A backslash is dropped and the character after it taken as it is, which undoes the
    // AppleScript layer and leaves the command the shell would receive.
    for (std::size_t i = 0; i < litteral.size(); ++i) commande += litteral[i] == '\\' ? litteral[++i] : litteral[i];
    const auto journal = dossier / "journal";
    // PATH holds the stub folder alone, so the script cannot reach the real mv, chown or launchctl
    // of the machine running the test.
    const auto r = test::executer({"/bin/sh", "-c", commande},
                                  {{"PATH", outils.string()}, {"JOURNAL", journal.string()}});
    ASSERT_EQ(r.statut, 0) << r.erreur;
    const std::string plist = "/Library/LaunchDaemons/cloud.vorlane.olvex-mac t.plist";
    // The old service is removed and given ten seconds before its file is replaced. Rights and
    // owner are set before the bootstrap, so the service is loaded from a file already in its
    // final state.
    EXPECT_EQ(test::lireFichier(journal), "launchctl|bootout|system/cloud.vorlane.olvex-mac t\nsleep|10\n"
                                          "mv|-f|" + definition.string() + "|" + plist + "\nchmod|600|" + plist +
                                          "\nchown|root:wheel|" + plist + "\nlaunchctl|bootstrap|system|" + plist + "\n");

    struct Cas {
        std::vector<int> codes;
        std::size_t attentes;
        bool reussi;
    };
    // The codes are those of successive runs: 1, 1, 0 succeeds on the third after two waits, while
    // 1, 1, 1 fails with the elevation error after the same two waits, none following the last
    // try.
    for (const auto& c : std::vector<Cas>{{{0}, 0, true}, {{1, 1, 0}, 2, true}, {{1, 1, 1}, 2, false}}) {
        std::size_t essai = 0;
        std::vector<std::chrono::seconds> attentes;
        const auto installer = [&] {
            installerServiceLaunchd(
                "label", definition,
                [&](const std::string& iScript) {
                    EXPECT_EQ(iScript, scriptInstallationLaunchd("label", definition));
                    // at() throws if the installer runs the script more often than the case has
                    // codes, so a fourth try cannot go unnoticed.
                    return ExecutionProcessus{.code = c.codes.at(essai++), .sorties = "refus"};
                },
                [&](std::chrono::seconds iDuree) { attentes.push_back(iDuree); });
        };
        if (c.reussi)
            installer();
        else
            EXPECT_TRUE(test::capturer<ErreurTraitement>(installer).correspondAuCode(CodeErreur::liaisonEchecElevationAdministrateur));
        // All codes consumed means that the loop neither stopped early nor went on after a
        // success.
        EXPECT_EQ(essai, c.codes.size());
        EXPECT_EQ(attentes, std::vector<std::chrono::seconds>(c.attentes, std::chrono::seconds(10)));
    }
}

TEST(ScriptRelai, ExporteLAutoriteQuandElleEstDefinie) {
    test::initialiserDossiers();
    ::unsetenv(Environnement::kBundleAC);
    // The variable is cleared just before, because a value inherited from the environment would
    // add the export that this part expects to be absent.
    const auto chemin = creerScriptRelai(patronScriptRelai(), kNomScriptRelai,
                                         {{"empl_instance", "agent-1"}, {"empl_args_racines_olvex", ""}});
    EXPECT_EQ(chemin, Dossiers::scriptsCibles() / "olvex.sh");
    const auto sansAutorite = test::lireFichier(chemin);
    EXPECT_EQ(sansAutorite.find("VORLANE_CA_BUNDLE"), std::string::npos) << sansAutorite;
    EXPECT_NE(sansAutorite.find("export VORLANE_INSTANCE='agent-1'"), std::string::npos) << sansAutorite;
    // The owner can run the script; the group and others can read it but neither change nor run
    // it.
    EXPECT_EQ(std::filesystem::status(chemin).permissions(),
              std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::others_read);

    ::setenv(Environnement::kBundleAC, "/chemin/ac.pem", 1);
    // The second creation writes to the same path, so the file read below is the new version, with
    // the authority's path fixed in it at creation time and quoted for the shell.
    creerScriptRelai(patronScriptRelai(), kNomScriptRelai, {{"empl_instance", "agent-1"}, {"empl_args_racines_olvex", ""}});
    ::unsetenv(Environnement::kBundleAC);
    EXPECT_NE(test::lireFichier(chemin).find("export VORLANE_CA_BUNDLE='/chemin/ac.pem'\n"), std::string::npos);
}

}  // namespace
}  // namespace olvex
