/*
 * Checks the text that the display channels and the formatter produce, comparing it with exact
 * strings. The console tests write through a channel into two in-memory streams and read them
 * back, while the log channel goes through the process-wide traces, which must be opened before
 * use and closed before the file is read. The formatter tests run tables of inputs; those on
 * timestamps also change the TZ variable of the whole process, so they must not run alongside
 * other threads that use local time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "aide_runtime.hpp"
#include "commun/affichage.hpp"
#include "commun/formatter.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"

using namespace olvex;

namespace {
// The channel writes into the two streams, so they are declared first: they are built before it
// and destroyed after it.
struct Console {
    std::ostringstream sortie, erreur;
    CanalAffichage canal{sortie, erreur};
};
}  // namespace

TEST(Affichage, CanalSilencieuxNeTaitQueTitresMessagesParagraphesEtProgres) {
    Console c;
    c.canal.titre("Titre");
    c.canal.paragraphe(std::vector<std::string>{"l1", "l2"});
    c.canal.paragraphe("texte\nbrut");
    EXPECT_EQ(c.sortie.str(), "Titre\nl1\nl2\ntexte\nbrut\n");

    // Empties the captured text, so the next comparison sees only what is written in silent mode.
    c.sortie.str("");
    c.canal.silencieux(true);
    c.canal.titre("t");
    c.canal.msg("m");
    c.canal.paragraphe(std::vector<std::string>{"p"});
    c.canal.progresAbsolu(1, 2);
    c.canal.json(R"({"a": 1})");
    c.canal.erreur("panne");
    EXPECT_EQ(c.sortie.str(), "{\"a\": 1}\n");
    EXPECT_EQ(c.erreur.str(), "panne\n");

    c.canal.silencieux(false);
    c.canal.msg("m");
    EXPECT_EQ(c.sortie.str(), "{\"a\": 1}\nm\n");
}

TEST(Affichage, TextesDeProgression) {
    struct Cas {
        std::int64_t fait;
        std::optional<std::int64_t> total;
        std::string attendu;
    };
    // A count beyond the total is capped at 100, and 1 of 3 is cut to 33. A zero or negative total
    // prints nothing. In the last row, multiplying 4e18 by 100 before dividing would overflow 64
    // bits.
    const Cas cas[] = {{5, 3, "Progrès : 100%\n"}, {1, 3, "Progrès : 33%\n"}, {1, std::nullopt, "Progrès : 1/?\n"},
                       {0, 7, "Progrès : 0%\n"},   {1, 0, ""},                 {1, -4, ""},
                       {4'000'000'000'000'000'000, 8'000'000'000'000'000'000, "Progrès : 50%\n"}};
    for (const auto& k : cas) {
        Console c;
        c.canal.progresAbsolu(k.fait, k.total);
        EXPECT_EQ(c.sortie.str(), k.attendu) << k.fait;
    }

    Console avecTotal;
    // Steps add up: 1 of 4 gives 25%, then 1 + 2 = 3 of 4 gives 75%. Setting the count back to 0
    // makes the last step 4 of 4.
    avecTotal.canal.definirTotal(4);
    avecTotal.canal.progresCummulatif(1);
    avecTotal.canal.progresCummulatif(2);
    avecTotal.canal.definirFait(0);
    avecTotal.canal.progresCummulatif(4);
    EXPECT_EQ(avecTotal.sortie.str(), "Progrès : 25%\nProgrès : 75%\nProgrès : 100%\n");

    Console sansTotal;
    sansTotal.canal.progresCummulatif(1);
    sansTotal.canal.progresCummulatif(2);
    EXPECT_EQ(sansTotal.sortie.str(), "Progrès : 1/?\nProgrès : 3/?\n");
}

TEST(Affichage, LignesEntieresDepuisPlusieursThreads) {
    Console c;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread repeats a single letter, so two messages mixed on one line would show as
            // a wrong length or a second letter.
            for (int i = 0; i < 200; ++i) c.canal.msg(std::string(50, static_cast<char>('a' + t)));
        });
    for (auto& t : threads) t.join();
    std::istringstream lignes(c.sortie.str());
    int n = 0;
    for (std::string ligne; std::getline(lignes, ligne); ++n) {
        ASSERT_EQ(ligne.size(), 50u);
        EXPECT_EQ(ligne.find_first_not_of(ligne[0]), std::string::npos) << ligne;
    }
    EXPECT_EQ(n, 800);
}

TEST(Affichage, CanalLogEcritDansLesTraces) {
    test::DossierTemp d;
    Controle::initialiseTraces("Canal", d.chemin(), false);
    CanalLog canal;
    canal.titre("titre");
    canal.paragraphe(std::vector<std::string>{"a", "b"});
    canal.erreur("panne");
    canal.silencieux(true);
    // Silent mode has no effect on this channel: the message is still expected in the log.
    canal.msg("toujours");
    canal.definirTotal(2);
    canal.progresCummulatif(1);
    Controle::fermer();
    auto log = test::lireFichier(d / "Canal.log");
    EXPECT_NE(log.find("INFO  - "), std::string::npos);
    for (auto attendu : {"Message envoyé dans le canal : titre\n", "Message envoyé dans le canal : a\nb\n",
                         "Message envoyé dans le canal : toujours\n", "Message envoyé dans le canal : Progrès : 50%\n"})
        EXPECT_NE(log.find(attendu), std::string::npos) << attendu;
    EXPECT_NE(log.find("WARNING - PID:"), std::string::npos);
    EXPECT_NE(log.find("Erreur envoyée dans le canal de communication : panne\n"), std::string::npos);
}

TEST(Formatter, TailleLisible) {
    struct Cas {
        double quantite;
        const char* suffixe;
        const char* attendu;
    };
    // Units step by 1024, so 1023 stays unscaled, and the sign is ignored when choosing one. Yio
    // is the largest unit, so beyond it the number grows instead: 1024^8 * 2048 gives 2048.0.
    const Cas cas[] = {
        {0, "o", "0.0 o"},
        {1536, "o", "1.5 Kio"},
        {8388608, "o", "8.0 Mio"},
        {1023, "o", "1023.0 o"},
        {1024, "B", "1.0 KiB"},
        {-1536, "o", "-1.5 Kio"},
        {std::pow(1024.0, 7) * 3, "o", "3.0 Zio"},
        {std::pow(1024.0, 8) * 2048, "o", "2048.0 Yio"},
    };
    for (const auto& k : cas) EXPECT_EQ(Formatter::toh(k.quantite, k.suffixe), k.attendu) << k.quantite;
    EXPECT_EQ(Formatter::toh(1536), "1.5 Kio");
}

TEST(Formatter, HorodatageEnHeureLocale) {
    struct Cas {
        const char* fuseau;
        const char* entree;
        const char* attendu;
    };
    // POSIX zone strings reverse the sign: CET-1 is one hour ahead of UTC. In the fourth row,
    // 20:00 at -0530 is 01:30 UTC the next day, hence 02:30 at +01:00.
    const Cas cas[] = {
        {"UTC0", "2024-03-10T12:00:00.5+02:00", "2024-03-10T10:00:00.500000+00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-07-01T10:00:00.000001+00:00", "2024-07-01T12:00:00.000001+02:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-01-15T23:30:00Z", "2024-01-16T00:30:00.000000+01:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-12-31 20:00:00.123456-0530", "2025-01-01T02:30:00.123456+01:00"},
        {"<-0330>3:30", "2024-01-01T00:00:00+00:00", "2023-12-31T20:30:00.000000-03:30"},
    };
    for (const auto& k : cas) {
        // The variable is restored at the end of each turn, but the C library keeps the zone it
        // last loaded, hence a tzset() after each change and one more after the loop.
        test::VariableEnv fuseau("TZ", k.fuseau);
        ::tzset();
        EXPECT_EQ(Formatter::horodatage(k.entree), k.attendu) << k.entree;
    }
    ::tzset();
    // In order: not a date, a month of 13, no offset, and an hour of 25. A time without an offset
    // is refused rather than taken as local or UTC.
    for (auto invalide : {"hier", "2024-13-01T00:00:00+00:00", "2024-01-01T00:00:00", "2024-01-01T25:00:00Z"})
        EXPECT_THROW(Formatter::horodatage(invalide), ErreurEntree) << invalide;
}
