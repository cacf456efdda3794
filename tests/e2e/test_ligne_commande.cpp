/*
 * Runs the built olvex and olvex-sc programs as child processes and checks what a user sees: exit
 * status, standard output, standard error and the files left behind. Two helpers launch the
 * programs, and each test gives them a fresh temporary folder where state is needed, so the tests
 * share nothing and can run in any order. Tables of cases hold the expected French texts, and a
 * common check looks for leftover English in the same output. The last two tests go past the
 * output and open the state database and the log that a run leaves in its folder.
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
// The program path goes first, then the arguments. VORLANE_PREFIX points the child at the
// temporary folder, which is why the later tests find vorlane.sqlite and logs/Olvex.log there and
// not in the user's own installation.
test::ResultatProcessus olvexDans(const test::DossierTemp& iPrefixe, const std::vector<std::string>& iArguments) {
    std::vector<std::string> args{test::binaireOlvex()};
    args.insert(args.end(), iArguments.begin(), iArguments.end());
    return test::executer(args, {{"VORLANE_PREFIX", iPrefixe.chemin().string()}});
}
}  // namespace

// The version is compared whole, newline included, so a new release number has to be changed here
// too. The help is only searched for one sentence and may grow freely.
TEST(LigneDeCommande, VersionEtAide) {
    test::DossierTemp d;
    auto version = olvexDans(d, {"--version"});
    EXPECT_EQ(version.statut, 0);
    EXPECT_EQ(version.sortie, "Olvex 7.10.0\n");
    auto aide = olvexDans(d, {"--help"});
    EXPECT_EQ(aide.statut, 0);
    EXPECT_NE(aide.sortie.find("Gestion des sauvegardes Vorlane-Cloud."), std::string::npos);
}

// olvex-sc is looked up in the folder that holds olvex, so both must be built side by side. No
// prefix is set here: a case that needs a folder has to pass --dossier itself.
test::ResultatProcessus olvexSc(const std::vector<std::string>& iArguments) {
    std::vector<std::string> args{(std::filesystem::path(test::binaireOlvex()).parent_path() / "olvex-sc").string()};
    args.insert(args.end(), iArguments.begin(), iArguments.end());
    return test::executer(args);
}

// English the parsing library would write.
void verifierSansAnglais(const std::string& iTexte, const std::string& iCas) {
    // The search is case-sensitive and matches inside longer words, hence both "REQUIRED" and
    // "required". EXPECT rather than ASSERT lets one run report each leftover word, with the case
    // it came from.
    for (const char* mot : {"Subcommand", "REQUIRED", "required", "not expected", "Run with", "Option Group", "Usage",
                            "Expected", "Could not", "not in", "Positionals"})
        EXPECT_EQ(iTexte.find(mot), std::string::npos) << iCas << " : « " << mot << " » dans\n" << iTexte;
}

// Each bad command line names what is at fault and the help to read, in French, with status 2.
TEST(LigneDeCommande, ErreursDUsageEnFrancais) {
    test::DossierTemp d;
    const std::string dossier = d.chemin().string();
    // The flag sc picks the program to launch. The message has to open the error text and aide has
    // to close it; what lies between, such as the rest of a list of subcommands, is left free.
    struct Cas {
        bool sc;
        std::vector<std::string> arguments;
        std::string message;
        std::string aide;
    };
    // Some expected messages stop early on purpose: "Sous-commandes disponibles : init" is only
    // the start of the list, so adding a subcommand after it breaks nothing. The "--silen on" case
    // also shows that a shortened option name is not taken for --silencieux: both words are
    // reported as unexpected.
    const std::vector<Cas> cas{
        {false, {"--inconnue"}, "olvex : Argument inattendu : --inconnue.", "olvex --help"},
        {false, {"--silen", "on"}, "olvex : Arguments inattendus : --silen on.", "olvex --help"},
        {false, {"--silencieux", "oui"},
         "olvex : La valeur « oui » n'est pas permise pour --silencieux ; valeurs possibles : on, off.", "olvex --help"},
        {false, {"--profiler"}, "olvex : L'option --profiler attend une valeur.", "olvex --help"},
        {false, {"sauvegarder"}, "olvex : Argument inattendu : sauvegarder.\nSous-commandes disponibles : lister_volumes",
         "olvex --help"},
        {false, {"televersement", "--sourceSav", "/tmp"},
         "olvex televersement : L'option --nomVolumeSav est obligatoire.", "olvex televersement --help"},
        {false, {"televersement", "--nomVolumeSav", "v", "--nombreBlocs", "cinq"},
         "olvex televersement : Valeur refusée pour --nombreBlocs : « cinq » n'est pas un entier.",
         "olvex televersement --help"},
        {false, {"restauration", "--nomVolumeRest", "v", "--verification"},
         "olvex restauration : L'option --verification attend une valeur.", "olvex restauration --help"},
        {true, {"--dossier", dossier}, "olvex-sc : Une sous-commande est requise.\nSous-commandes disponibles : init",
         "olvex-sc --help"},
        {true, {"--dossier", dossier, "inconnue"},
         "olvex-sc : Sous-commande inconnue : inconnue.\nSous-commandes disponibles : init", "olvex-sc --help"},
        {true, {"init"}, "olvex-sc init : L'option --dossier est obligatoire.", "olvex-sc init --help"},
        {true, {"--dossier", dossier, "creer-compte", "--quota", "1"},
         "olvex-sc creer-compte : L'argument nom est obligatoire.", "olvex-sc creer-compte --help"},
        {true, {"--dossier", dossier, "creer-compte", "alice", "--quota", "beaucoup"},
         "olvex-sc creer-compte : La valeur « beaucoup » de --quota n'a pas le type attendu.",
         "olvex-sc creer-compte --help"},
        {true, {"--dossier", dossier, "lister", "tout"},
         "olvex-sc lister : La valeur « tout » n'est pas permise pour quoi ; valeurs possibles : comptes, agents, "
         "cibles, frontaux, volumes, regles.",
         "olvex-sc lister --help"},
        {true, {"--dossier", dossier, "regle", "cle"},
         "olvex-sc regle : L'une des options --compte, --agent est requise.", "olvex-sc regle --help"},
    };
    for (const auto& c : cas) {
        // The label is made from the last argument, so a case must have at least one: back() on an
        // empty vector is undefined.
        const std::string nom = (c.sc ? "olvex-sc " : "olvex ") + c.arguments.back();
        const auto r = c.sc ? olvexSc(c.arguments) : olvexDans(d, c.arguments);
        EXPECT_EQ(r.statut, 2) << nom << "\n" << r.erreur;
        // With 0 as start position, rfind can only match at the very beginning. It gives 0 when
        // the text opens with the message and npos otherwise.
        EXPECT_EQ(r.erreur.rfind(c.message, 0), 0u) << nom << "\n" << r.erreur;
        // The help pointer must be the last line: for "--inconnue" the text ends with "Pour l'aide
        // : olvex --help" and a newline, and nothing may follow.
        EXPECT_TRUE(r.erreur.ends_with("Pour l'aide : " + c.aide + "\n")) << nom << "\n" << r.erreur;
        // Standard output stays empty on a usage error, so a script reading it never takes an
        // error message for a result.
        EXPECT_EQ(r.sortie, "") << nom;
        verifierSansAnglais(r.erreur, nom);
    }
}

// The Windows supervisor and migration actions answer the platform error here; their usage
// errors are the French ones of every command.
TEST(LigneDeCommande, CommandesWindowsAilleurs) {
    test::DossierTemp d;
    // These three command lines are well formed, so they get through the parsing and reach the
    // platform check. A typing error in one of them would give status 2 instead of 255.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"lanceur"},
             {"maintenance", "replanifier_tache", "--triggers", "multiples-2024"},
             {"maintenance", "demarrage_par_raccourci", "--demarrerEnsuite", "off"}}) {
        const auto r = olvexDans(d, arguments);
        EXPECT_EQ(r.statut, 255) << arguments.back() << "\n" << r.erreur;
        // Only the first line is parsed, because other text may follow the JSON object. Without a
        // newline, find gives npos and substr keeps the whole text.
        const auto erreur = Json::parse(r.erreur.substr(0, r.erreur.find('\n')));
        EXPECT_EQ(erreur["title"], "Cette fonctionalité n'est pas disponible sur cette plateforme") << r.erreur;
        EXPECT_EQ(erreur["systeme_requis"], "Windows");
        EXPECT_EQ(erreur["systeme_detecte"], "Linux");
    }
    // The same command with its action missing gives 2, not 255: the command line is judged before
    // the platform is.
    const auto sansAction = olvexDans(d, {"maintenance"});
    EXPECT_EQ(sansAction.statut, 2);
    EXPECT_EQ(sansAction.erreur.rfind("olvex maintenance : Une sous-commande est requise.\n"
                                      "Sous-commandes disponibles : replanifier_tache demarrage_par_raccourci\n", 0), 0u)
        << sansAction.erreur;
    const auto mauvaisTrigger = olvexDans(d, {"maintenance", "replanifier_tache", "--triggers", "autre"});
    EXPECT_EQ(mauvaisTrigger.statut, 2);
    EXPECT_EQ(mauvaisTrigger.erreur.rfind("olvex maintenance replanifier_tache : La valeur « autre » n'est pas permise "
                                          "pour --triggers ; valeurs possibles : base, multiples-2024.", 0), 0u)
        << mauvaisTrigger.erreur;
    const auto aide = olvexDans(d, {"maintenance", "--help"});
    EXPECT_NE(aide.sortie.find("Actions de migration disponibles :\n  replanifier_tache"), std::string::npos) << aide.sortie;
    // One pass covers the three texts joined together, so a failure here shows them all under the
    // single label "maintenance".
    verifierSansAnglais(aide.sortie + sansAction.erreur + mauvaisTrigger.erreur, "maintenance");
}

// The help lists the options under the groups the commands declare.
TEST(LigneDeCommande, AidesEnFrancaisParGroupes) {
    test::DossierTemp d;
    struct Cas {
        bool sc;
        std::vector<std::string> arguments;
        std::vector<std::string> attendus;
    };
    // A newline in an expected text pins the end of a heading, so "Arguments :" may be followed by
    // anything but "sujet :\n" must stand at the end of its line. "regle --help" is given without
    // --dossier and must still succeed: asking for help comes before the check of required
    // options.
    const std::vector<Cas> cas{
        {false, {"--help"}, {"Gestion des sauvegardes Vorlane-Cloud.", "Utilisation", "Commandes disponibles :",
                             "televersement", "--silencieux"}},
        {false, {"televersement", "--help"},
         {"Envoi d'un fichier sur Vorlane.", "Données à sauvegarder :\n", "Informations sauvegarde :\n",
          "Paramètres avancés :\n  Configuration technique destinée aux utilisateurs experts.", "(obligatoire)",
          "--progresJson"}},
        {false, {"restauration", "--help"},
         {"Destination de la restauration :\n", "Données à restaurer :\n", "Paramètres avancés :\n"}},
        {true, {"--help"}, {"Serveur central de référence Olvex", "Sous-commandes :\n", "creer-compte", "(obligatoire)"}},
        {true, {"regle", "--help"}, {"sujet :\n", "[Une et une seule des options suivantes est requise]", "Arguments :"}},
    };
    for (const auto& c : cas) {
        // The first argument makes the label here, since the last one is "--help" in every case
        // and would not tell them apart.
        const std::string nom = (c.sc ? "olvex-sc " : "olvex ") + c.arguments.front();
        const auto r = c.sc ? olvexSc(c.arguments) : olvexDans(d, c.arguments);
        EXPECT_EQ(r.statut, 0) << nom << "\n" << r.erreur;
        for (const auto& attendu : c.attendus) EXPECT_NE(r.sortie.find(attendu), std::string::npos) << nom << " : " << attendu << "\n" << r.sortie;
        verifierSansAnglais(r.sortie, nom);
    }
}

TEST(LigneDeCommande, PremiereExecutionCreeLaBaseEtLesTraces) {
    test::DossierTemp d;
    // Without a command, a never-linked installation would serve the linking page.
    olvexDans(d, {"--silencieux", "on", "lister_volumes"});
    auto chemin = d / "vorlane.sqlite";
    // The mask 0777 drops the file type bits of st_mode and keeps the permissions, which must be
    // read and write for the owner alone. The ASSERT comes first because a failed stat would leave
    // nothing worth comparing.
    struct stat s {};
    ASSERT_EQ(stat(chemin.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600);
    BaseEtat base(chemin, false);
    // A count always gives one row, so at(0) is valid even on an empty table. These exact figures
    // have to follow any change to the initial roles, the migrations or the schema.
    EXPECT_EQ(base.executeEtCharge("SELECT count(*) AS n FROM Role").at(0).entier("n"), 8);
    EXPECT_EQ(base.executeEtCharge("SELECT count(*) AS n FROM Migration").at(0).entier("n"), 1);
    EXPECT_EQ(base.versionSchema(), 71000);
    EXPECT_TRUE(std::filesystem::exists(d / "logs" / "Olvex.log"));
}

// A command that fails still runs inside the correlation context chosen from the state database.
TEST(LigneDeCommande, IdentifiantDeCorrelationSelonLAgent) {
    // The empty identifier stands for a new installation, where nothing is prepared before the
    // run. With "abc", the database already names the agent when the program starts.
    for (const std::string idCible : {"", "abc"}) {
        SCOPED_TRACE(idCible);
        test::DossierTemp d;
        if (!idCible.empty()) {
            test::initialiserDossiers();
            // The inner block ends before the launch, so this connection is destroyed before the
            // child process opens the same database.
            BaseEtat base(d / "vorlane.sqlite");
            Configuration::enregistrerValeursParams(base, {{P::idCible, idCible}});
        }
        auto r = olvexDans(d, {"lister_volumes"});
        EXPECT_EQ(r.statut, 255);
        EXPECT_NE(r.erreur.find("Le chargement d'un des parametres requis a échoué."), std::string::npos) << r.erreur;
        const auto traces = test::lireFichier(d / "logs" / "Olvex.log");
        // Without an agent, the identifier is "o-cli-" and a random UUID. The pattern demands
        // version 4: the third group starts with 4 and the fourth with 8, 9, a or b.
        if (idCible.empty())
            EXPECT_TRUE(std::regex_search(traces, std::regex("o-cli-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
        else
            EXPECT_NE(traces.find("o-agent-abc"), std::string::npos);
    }
}
