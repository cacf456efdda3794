/*
 * Checks the console progress display, from the text of one status line to the bytes sent to the
 * streams. Progress enters through a CanalSuivi, which wraps an ordinary channel and hands the
 * figures to a SuiviConsole; that object redraws the live line periodically and can write JSON
 * status documents to the error stream. Because drawing depends on time, the tests wait for a
 * given text before sending the next figures. Final output is examined once the display has ended.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "commun/codec.hpp"
#include "commun/suivi_console.hpp"

using namespace olvex;
using namespace std::chrono_literals;

namespace {

// The channel is declared last because members are initialised in declaration order and it is
// built from the two streams.
struct Console {
    std::ostringstream sortie, erreur;
    CanalAffichage canal{sortie, erreur};
};

// What the console shows so far, read under the display's lock (the line is erased first).
std::string instantane(SuiviConsole& ioSuivi, const std::ostringstream& iSortie) {
    std::string oTexte;
    ioSuivi.ecrireSansLigne([&] { oTexte = iSortie.str(); });
    return oTexte;
}

// Polls up to 2000 times with a pause of 1 ms, so it gives up after two seconds at the earliest.
// FAIL only leaves this function: the calling test goes on after the failure.
void attendre(SuiviConsole& ioSuivi, const std::ostringstream& iSortie, const std::string& iAttendu) {
    for (int essai = 0; essai < 2000; ++essai) {
        if (instantane(ioSuivi, iSortie).find(iAttendu) != std::string::npos) return;
        std::this_thread::sleep_for(1ms);
    }
    FAIL() << "jamais affiché : " << iAttendu << "\n" << iSortie.str();
}

// The status lines drawn: each is "\r<line>\033[K".
std::vector<std::string> lignesDessinees(const std::string& iSortie) {
    std::vector<std::string> oLignes;
    // At least one character is required between the carriage return and the erase sequence, so a
    // bare erase is not counted as a line. For example "\rabc\033[K\r\033[K" yields only "abc".
    static const std::regex kLigne("\r([^\r\n\033]+)\033\\[K");
    for (auto it = std::sregex_iterator(iSortie.begin(), iSortie.end(), kLigne); it != std::sregex_iterator(); ++it)
        oLignes.push_back((*it)[1].str());
    return oLignes;
}

}  // namespace

TEST(SuiviConsole, LigneAjusteeALaLargeur) {
    // The figures agree with one another: 1.5 Mio remain, and 1572864 bytes at 157286.4 bytes per
    // second take 10 seconds.
    const EtatSuivi etat{.avancement = {.octetsFaits = 1536 * 1024,
                                        .octetsTotal = 3 * 1024 * 1024,
                                        .fichiersFaits = 12,
                                        .fichiersTotal = 40,
                                        .fichiersErreur = 2},
                         .secondesEcoulees = 10,
                         .debit = 157286.4,
                         .secondesRestantes = 10};
    EXPECT_EQ(ligneStatut("Sauvegarde", etat, 200),
              "Sauvegarde · 50% · 1.5 Mio / 3.0 Mio · 12/40 fichiers · 153.6 Kio/s · reste 0:10 · 2 erreurs");
    // The least useful fields go first; the last column stays free.
    EXPECT_EQ(ligneStatut("Sauvegarde", etat, 60), "50% · 1.5 Mio / 3.0 Mio · reste 0:10 · 2 erreurs");
    // With 30 columns at most 29 may be used. The three fields kept take 28, so the byte counts
    // have to go as well.
    EXPECT_EQ(ligneStatut("Sauvegarde", etat, 30), "50% · reste 0:10 · 2 erreurs");
    EXPECT_EQ(ligneStatut("Sauvegarde", etat, 4), "50%");
    // The width is measured in columns, not bytes, since the separator dot takes two bytes in
    // UTF-8. The lower bound of 2 lets a one-column terminal still receive one character.
    for (std::size_t largeur = 1; largeur < 120; ++largeur)
        EXPECT_LT(largeurAffichee(ligneStatut("Sauvegarde", etat, largeur)), std::max<std::size_t>(largeur, 2)) << largeur;

    // The producer's own share (bytes examined) goes before its file count.
    const EtatSuivi parcours{.avancement = {.fichiersFaits = 1, .fichiersTotal = 2, .fraction = 0.25}};
    // The supplied fraction gives 25% although one file of two would give 50%.
    EXPECT_EQ(ligneStatut("", parcours, 80), "25% · 1/2 fichiers · 0:00");

    // Without totals: what was done and the time elapsed, no percentage.
    const EtatSuivi sansTotal{.avancement = {.octetsFaits = 2048}, .secondesEcoulees = 3725};
    // 3725 seconds are 3600 + 120 + 5, hence 1:02:05.
    EXPECT_EQ(ligneStatut("", sansTotal, 80), "2.0 Kio · 1:02:05");
    // Fields that were never set are left out of the document instead of being written as zero or
    // null.
    EXPECT_EQ(documentStatut(sansTotal), (Json{{"type", "statut"}, {"octets_faits", 2048}, {"secondes_ecoulees", 3725.0}}));
}

TEST(SuiviConsole, LigneRedessineeEnPlaceEtEffaceeAvantChaqueMessage) {
    Console c;
    {
        SuiviConsole suivi({.titre = "Sauvegarde",
                            .ligneVivante = true,
                            .lignesJson = true,
                            .sortie = &c.sortie,
                            .erreur = &c.erreur,
                            .largeur = 70,
                            .periode = 2ms});
        CanalSuivi canal(c.canal, suivi);
        canal.progresAbsolu(0, 10);
        canal.avancement({.octetsFaits = 0, .octetsTotal = 4096});
        // Each state must be seen before the next is sent; otherwise several updates could fall
        // within one 2 ms period and fewer than three lines would be drawn.
        attendre(suivi, c.sortie, "0% · 0.0 o / 4.0 Kio");
        canal.msg("Un message");
        canal.progresAbsolu(5, 10);
        // An update changes only the fields it names. The total of 4096 given earlier still
        // applies, so 2048 bytes make 50%, and the error counted here is still in the last
        // document.
        canal.avancement({.octetsFaits = 2048, .fichiersErreur = 1});
        attendre(suivi, c.sortie, "50% · 2.0 Kio / 4.0 Kio");
        canal.progresAbsolu(10, 10);
        canal.avancement({.octetsFaits = 4096});
        attendre(suivi, c.sortie, "100%");
    }
    const std::string sortie = c.sortie.str();
    // The live line stands in for the progress texts; the message starts on an erased line.
    EXPECT_EQ(sortie.find("Progrès"), std::string::npos) << sortie;
    EXPECT_NE(sortie.find("\033[K\r\033[KUn message\n"), std::string::npos) << sortie;
    // At the end the line is gone.
    EXPECT_TRUE(sortie.ends_with("\r\033[K")) << sortie;
    const auto lignes = lignesDessinees(sortie);
    ASSERT_GE(lignes.size(), 3u) << sortie;
    EXPECT_TRUE(lignes.front().starts_with("Sauvegarde · 0% · ")) << lignes.front();
    for (const auto& ligne : lignes) EXPECT_LT(largeurAffichee(ligne), 70u) << ligne;
    EXPECT_NE(sortie.find("1 erreur"), std::string::npos);

    // Status documents as JSON lines, the last one complete.
    std::istringstream documents(c.erreur.str());
    std::vector<Json> statuts;
    for (std::string ligne; std::getline(documents, ligne);) statuts.push_back(Codec::decoder(ligne));
    ASSERT_GE(statuts.size(), 3u) << c.erreur.str();
    for (const auto& statut : statuts) EXPECT_EQ(statut.at("type"), "statut");
    EXPECT_EQ(statuts.back().at("octets_faits"), 4096);
    EXPECT_EQ(statuts.back().at("octets_total"), 4096);
    EXPECT_EQ(statuts.back().at("fraction_faite"), 1.0);
    EXPECT_EQ(statuts.back().at("fichiers_erreur"), 1);
}

// Away from a terminal the console shows exactly the texts it shows without the live display.
TEST(SuiviConsole, SansTerminalLesTextesRestentLesMemes) {
    Console attendu, c;
    {
        SuiviConsole suivi({.sortie = &c.sortie, .erreur = &c.erreur});
        CanalSuivi canal(c.canal, suivi);
        // Both channels receive the same calls through their common base, so a difference between
        // the outputs can only come from the wrapper.
        for (Canal* k : {static_cast<Canal*>(&attendu.canal), static_cast<Canal*>(&canal)}) {
            k->msg("3 fichier(s) a/ont été détecté(s). Début de la sauvegarde.");
            k->progresAbsolu(0, 3);
            k->avancement({.fichiersFaits = 1, .fichiersTotal = 3});
            k->progresAbsolu(1, 3);
            k->progresAbsolu(2, std::nullopt);
            k->definirTotal(4);
            k->progresCummulatif(3);
            // A total of zero has no percentage, so this call prints nothing. The cumulative step
            // just before gives 75%, 3 of 4, without adding the earlier absolute 2.
            k->progresAbsolu(1, 0);
            k->titre("Fin");
        }
        suivi.resume(Json{{"octets_lus", 1}});
    }
    EXPECT_EQ(c.sortie.str(), attendu.sortie.str());
    EXPECT_EQ(c.sortie.str(), "3 fichier(s) a/ont été détecté(s). Début de la sauvegarde.\nProgrès : 0%\n"
                              "Progrès : 33%\nProgrès : 2/?\nProgrès : 75%\nFin\n");
    EXPECT_EQ(c.erreur.str(), "");
}

TEST(SuiviConsole, ResumeEnLigneJsonEtSilenceDeLaSortie) {
    Console c;
    SuiviConsole suivi({.ligneVivante = true, .lignesJson = true, .sortie = &c.sortie, .erreur = &c.erreur, .largeur = 80});
    CanalSuivi canal(c.canal, suivi);
    // Standard output carries restored data: nothing more is drawn on it.
    canal.silencieux(true);
    canal.avancement({.octetsFaits = 10, .octetsTotal = 20});
    canal.msg("tu");
    // The display is ended first so that no status document can follow the summary, which must be
    // the last line of the error stream.
    suivi.terminer();
    suivi.resume(Json{{"octets_ecrits", 20}});
    EXPECT_EQ(c.sortie.str(), "");
    std::istringstream documents(c.erreur.str());
    std::string derniere;
    for (std::string ligne; std::getline(documents, ligne);) derniere = ligne;
    EXPECT_EQ(Codec::decoder(derniere), (Json{{"type", "resume"}, {"octets_ecrits", 20}}));
}
