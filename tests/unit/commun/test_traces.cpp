/*
 * Runs the trace system against real log files in temporary folders and reads them back. The usual
 * path is to choose a configuration, call Controle::initialiseTraces, emit records through the
 * macros or timing objects, then call Controle::fermer before opening the file. The active log,
 * the program root and the environment variable are shared by the whole process, so helpers with
 * scoped lifetime set them and put the root back. A few tests go below Controle and drive the
 * rotating sink, the format translation or the level conversions directly.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "aide_runtime.hpp"
#include "commun/correlation_id.hpp"
#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "commun/traces_flux.hpp"
#include "commun/traces_format.hpp"
#include "commun/traces_rotation.hpp"
#include "commun/traces_threads.hpp"

using namespace olvex;
namespace fs = std::filesystem;

namespace {

// A last line without a newline is still returned, and an empty file gives an empty list.
std::vector<std::string> lignes(const fs::path& iFichier) {
    std::istringstream flux(test::lireFichier(iFichier));
    std::vector<std::string> oLignes;
    for (std::string ligne; std::getline(flux, ligne);) oLignes.push_back(ligne);
    return oLignes;
}

// Splits on the three characters " - " and keeps the remainder as the last field, so n separators
// give n + 1 fields. For "a - b", the separator is at 1, the next field starts at 4. A message
// containing the separator would be split as well.
std::vector<std::string> decouperChamps(const std::string& iLigne) {
    std::vector<std::string> oChamps;
    std::size_t debut = 0;
    for (auto fin = iLigne.find(" - "); fin != std::string::npos; fin = iLigne.find(" - ", debut)) {
        oChamps.push_back(iLigne.substr(debut, fin - debut));
        debut = fin + 3;
    }
    oChamps.push_back(iLigne.substr(debut));
    return oChamps;
}

// The fields of the default file format, up to the message.
std::string motifLigne(const std::string& iNiveau, const std::string& iThread, const std::string& iCorrelation,
                       const std::string& iOrigine) {
    // The arguments are pasted in as regular expressions, not literal text, which lets callers
    // pass patterns such as \S+ for the origin. Levels must be given with their padding, for
    // instance "INFO " with its space.
    return R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - )" + iNiveau + R"( - PID:\d+ - )" + iThread + " - " +
           iCorrelation + " - " + iOrigine + " - ";
}

// A program root holding one trace configuration; the previous root comes back at the end.
class RacineTemporaire {
public:
    // The old root is read in the initializer list, before the body replaces it; reading it later
    // would save the temporary one.
    RacineTemporaire(const std::string& iNom, const std::string& iConfiguration) : mPrecedente(cheminVersRacine()) {
        fs::create_directories(mDossier / "Commun/Configurations/Traces");
        test::ecrireFichier(mDossier / "Commun/Configurations/Traces" / iNom, iConfiguration);
        definirRacine(mDossier.chemin());
    }
    // The body runs before the members are destroyed, so the root is restored while the temporary
    // folder object still exists. Nested instances must end in reverse order, which scopes
    // guarantee.
    ~RacineTemporaire() { definirRacine(mPrecedente); }

private:
    test::DossierTemp mDossier;
    fs::path mPrecedente;
};

// The filename in the configuration is a decoy: the file must be created from the name and folder
// given to Controle, and the rotation test checks that ailleurs.log does not appear. The format is
// inserted into the JSON unescaped, so it must not contain quotes.
std::string configurationRotative(int iTailleMax, int iCopies, const std::string& iFormat) {
    return R"({"version": 1,
      "formatters": {"simple": {"format": ")" + iFormat + R"("}},
      "handlers": {"fichier-trace": {"class": "logging.handlers.RotatingFileHandler", "formatter": "simple",
                   "filename": "ailleurs.log", "maxBytes": )" + std::to_string(iTailleMax) +
           R"(, "backupCount": )" + std::to_string(iCopies) + R"(}},
      "root": {"level": "INFO", "handlers": ["fichier-trace"]}})";
}

int mesurerDansUneFonction() {
    // Both statements must stay on one line: the returned number is compared with the line
    // recorded by the timer. The timer ends when the function returns, after the value has been
    // computed.
    Trace t("fonction"); return __LINE__;
}

int surveillerDansUneFonction() {
    // The lambda and the call share a line for the same reason, and monitorAppel passes the
    // lambda's result through.
    return monitorAppel("surveillance", [] { return __LINE__; });
}

}  // namespace

TEST(Traces, OrigineDesMesuresEstLeCodeAppelant) {
    test::DossierTemp d;
    Controle::initialiseTraces("Origine", d.chemin(), false);
    const int ligneMesure = mesurerDansUneFonction();
    const int ligneSurveillance = surveillerDansUneFonction();
    Controle::fermer();
    auto log = test::lireFichier(d / "Origine.log");
    // The expected origin is the file name without its extension, the function and the line. It
    // must name the measured function, not the timing helper that writes the record.
    EXPECT_NE(log.find(" - test_traces:mesurerDansUneFonction:" + std::to_string(ligneMesure) + " - fonction : Fin."),
              std::string::npos) << log;
    EXPECT_NE(log.find(" - test_traces:surveillerDansUneFonction:" + std::to_string(ligneSurveillance) +
                       " - surveillance : Fin."), std::string::npos) << log;
}

TEST(Traces, EnregistrementsDuFichierAvecCorrelationEtPerf) {
    test::DossierTemp d;
    Controle::initialiseTraces("Essai", d.chemin(), false);
    EXPECT_EQ(Controle::nomFichierLogs(), d / "Essai.log");
    EXPECT_EQ(Controle::dossierTraces(), d.chemin());
    int ligneTrace = 0, ligneEchec = 0, ligneMonitor = 0;
    // The correlation identifier applies only while the lambda runs; the record written after it
    // has an empty field.
    contexteCorrelationId("o-cli-123").executer([&] {
        TRACE_INFO("bonjour {}", 1);
        TRACE_DEBUG("invisible au niveau PERF");
        { Trace t("calcul"); ligneTrace = __LINE__; }
        // Outside the macro: compilers differ on the line of code spread over a macro's arguments.
        const auto echouer = [&] { Trace t("echec"); ligneEchec = __LINE__; throw std::runtime_error("x"); };
        EXPECT_THROW(echouer(), std::runtime_error);
        ligneMonitor = __LINE__; EXPECT_EQ(monitorAppel("mesure", [] { return 42; }), 42);
        TRACE_FATAL("fin");
    });
    TRACE_AVERTISSEMENT("hors contexte");
    Controle::fermer();
    // Tracing after closing must neither fail nor write: the file keeps six records, the five from
    // the lambda plus the one outside the context.
    TRACE_ERREUR("après fermeture");

    auto l = lignes(d / "Essai.log");
    ASSERT_EQ(l.size(), 6u) << test::lireFichier(d / "Essai.log");
    const std::string perf = R"(: Fin\. Temps Réel : [0-9.e-]+ seconde\(s\)\. \(Temps Processeur : [0-9.e-]+ seconde\(s\) -- niveau processus\)$)";
    EXPECT_TRUE(std::regex_match(l[0], std::regex(motifLigne("INFO ", "MainThread", "o-cli-123", R"(test_traces:operator\(\):\d+)") + "bonjour 1"))) << l[0];
    // The function part is matched loosely, since the name given to a lambda varies by compiler,
    // but the line number must be exact.
    EXPECT_TRUE(std::regex_search(l[1], std::regex("^" + motifLigne("PERF ", "MainThread", "o-cli-123", R"(test_traces:\S+:)" + std::to_string(ligneTrace)) + "calcul " + perf))) << l[1];
    EXPECT_TRUE(std::regex_search(l[2], std::regex("^" + motifLigne("PERF ", "MainThread", "o-cli-123", R"(test_traces:\S+:)" + std::to_string(ligneEchec)) + "echec " + perf))) << l[2];
    EXPECT_TRUE(std::regex_search(l[3], std::regex(R"(- test_traces:\S+:)" + std::to_string(ligneMonitor) + " - mesure " + perf))) << l[3];
    EXPECT_TRUE(std::regex_match(l[4], std::regex(motifLigne("FATAL", "MainThread", "o-cli-123", R"(test_traces:\S+)") + "fin"))) << l[4];
    // WARNING exceeds the five-character column and is written in full, since the width only pads.
    // The empty correlation leaves two separators side by side.
    EXPECT_TRUE(std::regex_match(l[5], std::regex(motifLigne("WARNING", "MainThread", "", R"(test_traces:TestBody:\d+)") + "hors contexte"))) << l[5];
}

TEST(Traces, ConfigurationChoisieParVorlaneLogConf) {
    test::DossierTemp d;
    {
        // The variable is set before initialisation because that is when the configuration is
        // chosen; it is held only for this block.
        test::VariableEnv conf(Environnement::kLogConf, "conf_log_dev.json");
        Controle::initialiseTraces("Dev", d.chemin(), false);
        TRACE_DEBUG("détail");
    }
    {
        test::VariableEnv conf(Environnement::kLogConf, "");
        // Switching the output file also chooses the configuration again: debug records reach
        // Dev.log but no longer Prd.log, while PERF records still do.
        Controle::changerFichierSortie("Prd", d.chemin(), false);
        TRACE_DEBUG("détail masqué");
        TRACE_PERF("mesure");
    }
    Controle::fermer();
    EXPECT_NE(test::lireFichier(d / "Dev.log").find(" - DEBUG - "), std::string::npos);
    auto prd = test::lireFichier(d / "Prd.log");
    EXPECT_EQ(prd.find("détail masqué"), std::string::npos);
    EXPECT_NE(prd.find(" - PERF  - "), std::string::npos);

    // The name may only designate a file of the configurations folder.
    for (auto nom : {"../version.txt", "/etc/passwd", "absente.json"}) {
        // Three ways to miss the folder: climbing out with a relative path, an absolute path and a
        // name that does not exist. All must end in the same configuration error.
        test::VariableEnv conf(Environnement::kLogConf, nom);
        try {
            Controle::initialiseTraces("X", d.chemin(), false);
            // ADD_FAILURE records the problem and lets the loop try the remaining names, where
            // FAIL would leave the test.
            ADD_FAILURE() << nom;
        } catch (const ErreurConfiguration& e) {
            EXPECT_TRUE(e.correspondAuCode(CodeErreur::configurationInvalide)) << nom;
        }
    }
}

TEST(Traces, ConfigurationsInvalidesRefusees) {
    // This document is well formed, but has no handler called fichier-trace, the one that carries
    // the trace file, so it must be refused.
    const std::string sansFichier = R"({"version": 1, "handlers": {"autre": {"class": "logging.NullHandler"}},
                                        "root": {"handlers": ["autre"]}})";
    const std::string classeInconnue = R"({"version": 1, "handlers": {"fichier-trace": {"class": "x.Y", "filename": ""}},
                                           "root": {"handlers": ["fichier-trace"]}})";
    for (const auto& [nom, texte] : std::vector<std::pair<std::string, std::string>>{
             {"sans_fichier.json", sansFichier},
             {"classe.json", classeInconnue},
             {"format.json", configurationRotative(0, 1, "%(inconnu)s")},
             {"niveau.json", R"({"handlers": {"fichier-trace": {"class": "logging.NullHandler", "filename": "",
                                 "level": "BAVARD"}}, "root": {"handlers": ["fichier-trace"]}})"},
             {"json.json", "{"}}) {
        // Each case gets its own root, and its name serves both as the file written there and as
        // the value of the variable. Both are undone before the next case.
        RacineTemporaire racine(nom, texte);
        test::VariableEnv conf(Environnement::kLogConf, nom);
        test::DossierTemp d;
        EXPECT_THROW(Controle::initialiseTraces("X", d.chemin(), false), ErreurConfiguration) << nom;
    }
}

TEST(Traces, ChangerFichierSortieExigeUneInitialisation) {
    // The threadsafe style runs the test again in a newly started process. A plain fork would
    // inherit the trace state left by earlier tests, and the call might then find the system
    // already initialised.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test::DossierTemp d;
            try {
                Controle::changerFichierSortie("X", d.chemin(), false);
            } catch (const ErreurConfiguration& e) {
                // The exit code carries the result out of the child: 0 only for the expected error
                // code. A different code, or no exception at all, gives 1.
                std::exit(e.correspondAuCode(CodeErreur::loggingNonConfigure) ? 0 : 1);
            }
            std::exit(1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Traces, RotationNumeroteeJusquaDixCopies) {
    test::DossierTemp d;
    // The root and the variable must both be in place before initialisation, which looks the
    // configuration up through them.
    RacineTemporaire racine("rotation.json", configurationRotative(300, 10, "%(message)s"));
    test::VariableEnv conf(Environnement::kLogConf, "rotation.json");
    Controle::initialiseTraces("Rotation", d.chemin(), false);
    // Records of 100 bytes: three per file; 60 records fill far more than eleven files.
    for (int i = 0; i < 60; ++i) TRACE_INFO("{:04} {}", i, std::string(94, 'x'));
    Controle::fermer();

    const fs::path journal = d / "Rotation.log";
    EXPECT_FALSE(fs::exists(d / "ailleurs.log"));
    EXPECT_FALSE(fs::exists(d / "Rotation.log.11"));
    // The copy number goes after the extension, Rotation.log.1, and not before it.
    EXPECT_FALSE(fs::exists(d / "Rotation.1.log"));
    // From the oldest copy to the current file, the records follow one another.
    std::vector<fs::path> fichiers;
    for (int n = 10; n >= 1; --n) fichiers.push_back(traces::PuitsFichierRotatif::nomCopie(journal, n));
    fichiers.push_back(journal);
    // Each record is 4 digits, a space, 94 letters and a newline, 100 bytes. Eleven files of three
    // hold 33 records, so of numbers 0 to 59 the oldest left is 27.
    int attendu = 60 - 33;
    for (const auto& f : fichiers) {
        ASSERT_TRUE(fs::exists(f)) << f;
        // Exactly 300 bytes is allowed: three records fill the limit without causing a rotation,
        // which happens before a record that would exceed it.
        EXPECT_LE(fs::file_size(f), 300u) << f;
        for (const auto& ligne : lignes(f)) EXPECT_EQ(std::stoi(ligne.substr(0, 4)), attendu++) << f;
    }
    EXPECT_EQ(attendu, 60);
}

TEST(Traces, EnregistrementTropGrandSeulDansSonFichier) {
    test::DossierTemp d;
    // The limit is 50 bytes with two copies. The 121-byte record cannot fit anywhere, so the file
    // rotates before it and again after it: "court" moves to .1 then .2, and the large record,
    // written whole, ends in .1.
    auto puits = std::make_shared<traces::PuitsFichierRotatif>(d / "g.log", 50, 2);
    puits->set_formatter(traces::creerFormateur("%v"));
    spdlog::logger journal("g", puits);
    journal.info("court");
    journal.info("{}", std::string(120, 'y'));
    journal.info("suite");
    // The files are read while the sink is still open, so what it has buffered must be written out
    // first.
    journal.flush();
    EXPECT_EQ(test::lireFichier(d / "g.log.2"), "court\n");
    EXPECT_EQ(test::lireFichier(d / "g.log.1"), std::string(120, 'y') + "\n");
    EXPECT_EQ(test::lireFichier(d / "g.log"), "suite\n");
}

TEST(Traces, CopieConsoleDesErreursEtFormatServeur) {
    test::DossierTemp d;
    std::string console;
    {
        test::CaptureErreurStandard capture(d / "stderr.txt");
        // The last argument turns on the copy to standard error, which takes only errors: two of
        // the four records. The logs subfolder is not created by the test.
        Controle::initialiseTraces("Console", d.chemin() / "logs", true);
        // This form keeps the identifier active until the end of the block, as long as the
        // returned object lives.
        auto portee = contexteCorrelationId("o-agent-abc").entrer();
        TRACE_INFO("pas sur la console");
        TRACE_ERREUR("panne {}", 7);
        // Once attached, the callback supplies the correlation field, even though the o-agent-abc
        // scope is still open. It also adds that field to the console format: the first error line
        // has none, the second shows http-42.
        Controle::attacherServeur([] { return std::string("http-42"); });
        TRACE_ERREUR("panne serveur");
        TRACE_INFO("requête");
        console = capture.texte();
    }
    Controle::fermer();
    auto l = lignes(d / "stderr.txt");
    ASSERT_EQ(l.size(), 2u) << console;
    const std::string debut = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ERROR - PID:\d+ - MainThread - )";
    EXPECT_TRUE(std::regex_match(l[0], std::regex(debut + R"(test_traces:TestBody:\d+ - panne 7)"))) << l[0];
    EXPECT_TRUE(std::regex_match(l[1], std::regex(debut + R"(http-42 - test_traces:TestBody:\d+ - panne serveur)"))) << l[1];
    auto fichier = lignes(d / "logs" / "Console.log");
    ASSERT_EQ(fichier.size(), 4u);
    EXPECT_NE(fichier[0].find(" - MainThread - o-agent-abc - test_traces:"), std::string::npos) << fichier[0];
    EXPECT_TRUE(std::regex_match(fichier[3], std::regex(R"(.* - INFO  - PID:\d+ - MainThread - http-42 - test_traces:TestBody:\d+ - requête)"))) << fichier[3];
}

TEST(Traces, EnregistrementsEntiersDepuisPlusieursThreads) {
    test::DossierTemp d;
    Controle::initialiseTraces("Concurrence", d.chemin(), false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.push_back(lancerThread("ecrivain-" + std::to_string(t), [t] {
            auto portee = contexteCorrelationId("sav-opp-" + std::to_string(t)).entrer();
            for (int i = 0; i < 200; ++i) TRACE_INFO("{} {}", t, std::string(200, static_cast<char>('a' + t)));
        }));
    for (auto& t : threads) t.join();
    Controle::fermer();
    auto l = lignes(d / "Concurrence.log");
    // Four threads write 200 records each. A lost or split record changes the count or the number
    // of fields checked below.
    ASSERT_EQ(l.size(), 800u);
    for (const auto& ligne : l) {
        // time - level - PID - thread - correlation - origin - message
        auto champs = decouperChamps(ligne);
        ASSERT_EQ(champs.size(), 7u) << ligne;
        EXPECT_EQ(champs[1], "INFO ");
        // The digit that opens the message identifies the writer, and the thread name, the
        // correlation and the repeated letter must all agree with it. Pieces from two threads in
        // one line would therefore be caught.
        const char t = champs[6][0];
        EXPECT_EQ(champs[3], std::string("ecrivain-") + t) << ligne;
        EXPECT_EQ(champs[4], std::string("sav-opp-") + t) << ligne;
        // Here t is a character, so subtracting '0' gives the thread's number: '2' gives 2 and the
        // letter c.
        EXPECT_EQ(champs[6], std::string(1, t) + " " + std::string(200, static_cast<char>('a' + (t - '0')))) << ligne;
    }
}

TEST(Traces, FluxVersTraceur) {
    test::DossierTemp d;
    Controle::initialiseTraces("Flux", d.chemin(), false);
    {
        FluxVersTraceur info;
        // Writes made only of white space leave no record, and the text of the third one is
        // trimmed at both ends.
        info.ecrire("\n");
        info.ecrire("  \t ");
        info.ecrire("  bonjour \n");
        std::ostream flux(&info);
        // Pieces are gathered until a newline or a flush. This line gives two records: the empty
        // line between them is skipped, and the flush closes "ligne 2" although it has no newline.
        flux << "ligne " << 1 << "\n\n" << "ligne" << " 2" << std::flush;
        // Neither a newline nor a flush follows, so this text is written when the buffer object is
        // destroyed at the end of the block, before the trace system closes.
        flux << "inachevée";
    }
    {
        FluxVersTraceur erreur(traces::kErreur);
        std::ostream flux(&erreur);
        flux << "échec" << std::endl;
    }
    Controle::fermer();
    auto l = lignes(d / "Flux.log");
    ASSERT_EQ(l.size(), 5u) << test::lireFichier(d / "Flux.log");
    const char* attendus[] = {"Redir : bonjour", "Redir : ligne 1", "Redir : ligne 2", "Redir : inachevée", "Redir : échec"};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(l[i].ends_with(std::string(" - ") + attendus[i])) << l[i];
    EXPECT_NE(l[4].find(" - ERROR - "), std::string::npos);
}

TEST(Traces, RapportDesThreads) {
    test::DossierTemp d;
    Controle::initialiseTraces("Threads", d.chemin(), false);
    // The first promise ensures that the thread is running before the snapshot, the second keeps
    // it alive until the report is logged. The thread refers to both by reference, so it must be
    // joined before they disappear.
    std::promise<void> demarre, fin;
    auto t = lancerThread(
        "veilleur", [&] {
            demarre.set_value();
            fin.get_future().wait();
        },
        true);
    demarre.get_future().wait();
    auto etat = etatThreads();
    loggerEtatThreads();
    fin.set_value();
    t.join();
    // Taken after the join, this snapshot must no longer list the thread.
    auto apres = etatThreads();
    Controle::fermer();

    auto trouver = [](const Json& iEtat, const std::string& iNom) -> Json {
        for (const auto& e : iEtat)
            if (e["nom"] == iNom) return e;
        return nullptr;
    };
    auto veilleur = trouver(etat, "veilleur");
    // An assertion that stops the test is needed here, since a missing thread comes back as null
    // and has no fields to read.
    ASSERT_TRUE(veilleur.is_object()) << etat.dump();
    EXPECT_EQ(veilleur["actif"], true);
    EXPECT_EQ(veilleur["daemon"], true);
    EXPECT_NE(veilleur["tid"], trouver(etat, "MainThread")["tid"]);
    EXPECT_TRUE(trouver(etat, "MainThread").is_object());
    EXPECT_TRUE(trouver(apres, "veilleur").is_null());
    auto log = test::lireFichier(d / "Threads.log");
    EXPECT_NE(log.find("Rapport de l'état des threads à la fermeture : [{\"nom\": "), std::string::npos) << log;
    EXPECT_NE(log.find("\"nom\": \"veilleur\""), std::string::npos);
}

TEST(Traces, TraductionDesFormats) {
    struct Cas {
        const char* format;
        const char* motif;
    };
    // The pairs cover the fixed date format with milliseconds, the width and alignment carried
    // over to the level, and a doubled percent sign, which stays doubled.
    const Cas cas[] = {
        {"%(asctime)s - %(levelname)-5s - %(message)s", "%Y-%m-%d %H:%M:%S,%e - %-5N - %v"},
        {"PID:%(process)d %(threadName)s %(correlation_id)s %(corrId)s", "PID:%P %W %K %J"},
        {"%(module)s:%(funcName)s:%(lineno)d 100%% %(levelname)8s", "%Q:%!:%# 100%% %8N"},
    };
    for (const auto& k : cas) EXPECT_EQ(traces::traduireFormat(k.format), k.motif) << k.format;
    // In order: an unknown field, a missing conversion letter, an unclosed parenthesis, a
    // positional conversion and a lone percent at the end.
    for (auto invalide : {"%(inconnu)s", "%(message)", "%(message", "%d", "50%"})
        EXPECT_THROW(traces::traduireFormat(invalide), ErreurConfiguration) << invalide;
}

TEST(Traces, NiveauxDuSystemeSurLEchelleDeSpdlog) {
    EXPECT_STREQ(traces::nomNiveau(traces::kPerf), "PERF");
    EXPECT_STREQ(traces::nomNiveau(traces::kAvertissement), "WARNING");
    EXPECT_STREQ(traces::nomNiveau(traces::kFatal), "FATAL");
    EXPECT_EQ(traces::niveauDepuisNombre(Controle::kCodePerf), traces::kPerf);
    EXPECT_EQ(traces::niveauDepuisNombre(12), traces::kPerf);
    // Reading and writing are not symmetrical: CRITICAL is accepted as a name, but the level it
    // gives is written as FATAL.
    EXPECT_EQ(traces::niveauDepuisNom("CRITICAL"), traces::kFatal);
    EXPECT_EQ(traces::niveauDepuisNom("DEBUG"), traces::kDebug);
}
