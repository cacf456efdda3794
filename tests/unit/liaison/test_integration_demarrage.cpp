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

// Single braces name a field and doubled braces give one literal brace. The value of y, "{deux}",
// must come out unchanged, so substituted text is not scanned again for fields.
TEST(Patron, ChampsEtAccolades) {
    EXPECT_EQ(remplirPatron("a {x} b {{litteral}} {y}{x}", {{"x", "1"}, {"y", "{deux}"}}), "a 1 b {litteral} {deux}1");
    // An unknown field, an unclosed brace and a lone closing brace must all fail with the same
    // title, rather than give a half-filled text.
    for (const auto* patron : {"{absent}", "{ouvert", "fermé}"})
        EXPECT_EQ(test::titreErreur([&] { remplirPatron(patron, {{"x", "1"}}); }), "Patron de fichier invalide") << patron;
}

TEST(Patron, ValeursDuShellCiteesUneFois) {
    // A real shell reads the quoted words back. printf repeats its format for each argument, so
    // the second bar appears only if the empty string arrives as an argument of its own.
    const auto resultat = test::executer({"/bin/sh", "-c", "printf '%s|' " + citationShell("a b'c$(x)") + " " +
                                                               citationShell("")});
    EXPECT_EQ(resultat.sortie, "a b'c$(x)||");
    EXPECT_EQ(argsRacinesOlvex("profil"), "--profiler 'profil'");
    EXPECT_EQ(argsRacinesOlvex(""), "");
}

TEST(Liaison, AdresseWebsocketDuServeurCentral) {
    EXPECT_EQ(urlWebsocketDepuis("https://sc.example.org:8443"), "wss://sc.example.org:8443/ws");
    EXPECT_EQ(urlWebsocketDepuis("https://localhost:8443/"), "wss://localhost:8443/ws");
}

TEST(Integration, NomsParSysteme) {
    EXPECT_EQ(nomTacheWindows("PC-1"), "Olvex\\Stockage\\LancementAuto-PC-1");
    // Letters are lowered and the accented ones dropped while the space stays: "Mac Été" loses
    // both accented letters and leaves "mac t".
    EXPECT_EQ(labelServiceMacOS("Mac Été"), std::string(kPrefixeServiceMacOS) + "-mac t");
    // Each registration belongs to its own system.
    EXPECT_TRUE(test::capturer<ErreurTraitement>([] { creerServiceWindows("/tmp/olvex.sh", "PC-1"); })
                    .correspondAuCode(CodeErreur::fonctionaliteNonSupporteeParLaPlateforme));
    EXPECT_TRUE(test::capturer<ErreurTraitement>([] { creerServiceMacOs("agent", "Mac"); })
                    .correspondAuCode(CodeErreur::fonctionaliteNonSupporteeParLaPlateforme));
}

TEST(ScriptRelai, ExporteLAutoriteQuandElleEstDefinie) {
    // The variable is cleared first, because a value inherited from the shell that runs the tests
    // would add the export line that must be absent here.
    test::initialiserDossiers();
    ::unsetenv(Environnement::kBundleAC);
    const auto chemin = creerScriptRelai(patronScriptRelai(), kNomScriptRelai,
                                         {{"empl_instance", "agent-1"}, {"empl_args_racines_olvex", ""}});
    EXPECT_EQ(chemin, Dossiers::scriptsCibles() / "olvex.sh");
    const auto sansAutorite = test::lireFichier(chemin);
    EXPECT_EQ(sansAutorite.find("VORLANE_CA_BUNDLE"), std::string::npos) << sansAutorite;
    EXPECT_NE(sansAutorite.find("export VORLANE_INSTANCE='agent-1'"), std::string::npos) << sansAutorite;
    // The comparison is exact (0744), so one extra write bit fails it.
    EXPECT_EQ(std::filesystem::status(chemin).permissions(),
              std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::others_read);

    ::setenv(Environnement::kBundleAC, "/chemin/ac.pem", 1);
    creerScriptRelai(patronScriptRelai(), kNomScriptRelai, {{"empl_instance", "agent-1"}, {"empl_args_racines_olvex", ""}});
    ::unsetenv(Environnement::kBundleAC);
    // The path comes from the first call, so this passes only if the second call rewrote the same
    // file after the variable was set.
    EXPECT_NE(test::lireFichier(chemin).find("export VORLANE_CA_BUNDLE='/chemin/ac.pem'\n"), std::string::npos);
}

}  // namespace
}  // namespace olvex
