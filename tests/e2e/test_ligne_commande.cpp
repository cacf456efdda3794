/*
 * Runs the olvex program as a separate process and judges it from outside, by exit status,
 * captured output and the files it leaves behind. Each test gives it a fresh temporary folder as
 * prefix, so no state passes from one test to another. Where the state matters, the test opens the
 * SQLite database or the log in that folder directly, before or after the run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "commun/base_etat.hpp"
#include "commun/configuration.hpp"
#include "commun/param_olvex.hpp"
#include "outils/outils_test.hpp"

using namespace olvex;

namespace {
test::ResultatProcessus olvexDans(const test::DossierTemp& iPrefixe, const std::vector<std::string>& iArguments) {
    std::vector<std::string> args{test::binaireOlvex()};
    args.insert(args.end(), iArguments.begin(), iArguments.end());
    return test::executer(args, {{"VORLANE_PREFIX", iPrefixe.chemin().string()}});
}
}  // namespace

TEST(LigneDeCommande, VersionEtAide) {
    test::DossierTemp d;
    auto version = olvexDans(d, {"--version"});
    EXPECT_EQ(version.statut, 0);
    EXPECT_EQ(version.sortie, "Olvex 7.10.0\n");
    auto aide = olvexDans(d, {"--help"});
    EXPECT_EQ(aide.statut, 0);
    EXPECT_NE(aide.sortie.find("Gestion des sauvegardes Vorlane-Cloud."), std::string::npos);
}

TEST(LigneDeCommande, ErreursDUsage) {
    test::DossierTemp d;
    // Status 2 marks a refused command line, unlike the 255 expected below from a command that
    // starts and then fails. "--silen" shows that a shortened option name is not accepted.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--inconnue"}, {"--silen", "on"}, {"--silencieux", "oui"}, {"--profiler"}}) {
        auto r = olvexDans(d, args);
        EXPECT_EQ(r.statut, 2) << args[0];
        EXPECT_FALSE(r.erreur.empty()) << args[0];
    }
}

TEST(LigneDeCommande, PremiereExecutionCreeLaBaseEtLesTraces) {
    test::DossierTemp d;
    // The result is ignored on purpose, since only the files created under the prefix are checked.
    olvexDans(d, {"--silencieux", "on"});
    auto chemin = d / "vorlane.sqlite";
    struct stat s {};
    ASSERT_EQ(stat(chemin.c_str(), &s), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner alone.
    EXPECT_EQ(s.st_mode & 0777, 0600);
    BaseEtat base(chemin, false);
    EXPECT_EQ(base.executeEtCharge("SELECT count(*) AS n FROM Role").at(0).entier("n"), 8);
    EXPECT_EQ(base.executeEtCharge("SELECT count(*) AS n FROM Migration").at(0).entier("n"), 1);
    EXPECT_EQ(base.versionSchema(), 71000);
    EXPECT_TRUE(std::filesystem::exists(d / "logs" / "Olvex.log"));
}

// A command that fails still runs inside the correlation context chosen from the state database.
TEST(LigneDeCommande, IdentifiantDeCorrelationSelonLAgent) {
    for (const std::string idCible : {"", "abc"}) {
        SCOPED_TRACE(idCible);
        test::DossierTemp d;
        // With an empty identifier nothing is prepared, so the command starts on an empty prefix.
        // Otherwise the value must be stored before the launch, because the child process finds it
        // in the database.
        if (!idCible.empty()) {
            test::initialiserDossiers();
            BaseEtat base(d / "vorlane.sqlite");
            Configuration::enregistrerValeursParams(base, {{P::idCible, idCible}});
        }
        auto r = olvexDans(d, {"lister_volumes"});
        EXPECT_EQ(r.statut, 255);
        EXPECT_NE(r.erreur.find("Le chargement d'un des parametres requis a échoué."), std::string::npos) << r.erreur;
        const auto traces = test::lireFichier(d / "logs" / "Olvex.log");
        // Without an agent identifier, the log must hold "o-cli-" and a random version 4 UUID,
        // hence the fixed 4 and the [89ab] variant digit. With "abc" it becomes "o-agent-abc".
        if (idCible.empty())
            EXPECT_TRUE(std::regex_search(traces, std::regex("o-cli-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
        else
            EXPECT_NE(traces.find("o-agent-abc"), std::string::npos);
    }
}
