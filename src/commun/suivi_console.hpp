#pragma once
// The progress of a backup or a restore as a person at a terminal sees it: one status line
// redrawn in place, and, when asked, status documents as JSON lines on standard error for a
// program that draws its own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commun/affichage.hpp"
#include "commun/codec.hpp"

namespace olvex {

// What the status line and the JSON lines show.
struct EtatSuivi {
    Avancement avancement;
    // The coarse fraction of the progress texts, for what counts neither bytes nor files.
    std::optional<double> fraction;
    double secondesEcoulees = 0;
    std::optional<double> debit;  // bytes per second, over the last seconds
    std::optional<double> secondesRestantes;

    // From bytes against their total, else the producer's own share, else files, else the coarse
    // fraction; absent when nothing has a total.
    std::optional<double> fractionFaite() const;
};

// The status line for a state, fitted to `iLargeur` columns: the least useful fields go first.
std::string ligneStatut(std::string_view iTitre, const EtatSuivi& iEtat, std::size_t iLargeur);
// {"type": "statut", …} with the fields known.
Json documentStatut(const EtatSuivi& iEtat);
// Columns of a UTF-8 text (one per code point: the texts shown have no wide characters).
std::size_t largeurAffichee(std::string_view iTexte);
// "1:05:09", "4:07".
std::string dureeCourte(double iSecondes);

struct ReglagesSuivi {
    std::string titre;
    bool ligneVivante = false;
    bool lignesJson = false;
    std::ostream* sortie = &std::cout;
    std::ostream* erreur = &std::cerr;
    // 0: the terminal's width, read at each redraw.
    std::size_t largeur = 0;
    std::chrono::milliseconds periode{250};
};

class Configuration;

// A command run from the command line: the live line when standard output is a terminal and
// neither silence nor JSON output is asked for; JSON lines when `progresJson` is on.
ReglagesSuivi reglagesSuivi(const Configuration& iConfiguration, std::string iTitre);

class SuiviConsole {
public:
    explicit SuiviConsole(ReglagesSuivi iReglages);
    // Erases the line and stops the redraws.
    ~SuiviConsole();
    SuiviConsole(const SuiviConsole&) = delete;
    SuiviConsole& operator=(const SuiviConsole&) = delete;

    // Standard output is a terminal.
    static bool sortieEstTerminal();

    // The live line stands in for the progress texts.
    bool remplaceProgres() const { return mReglages.ligneVivante; }
    void progres(std::int64_t iFait, std::optional<std::int64_t> iTotal);
    void avancement(const Avancement& iMiseAJour);
    // Runs a print with the line erased first; the next redraw brings it back below.
    void ecrireSansLigne(const std::function<void()>& iEcriture);
    // From now on the line is neither drawn nor redrawn (standard output carries data).
    void masquer();
    // Erases the line, writes a last status and ends the redraws.
    void terminer();
    // {"type": "resume", …} on standard error, when JSON lines are asked for.
    void resume(const Json& iResume);

    EtatSuivi etat() const;

private:
    void boucle();
    EtatSuivi etatVerrouille() const;
    void dessinerVerrouille();
    void effacerVerrouille();
    void statutJsonVerrouille();
    void mesurerDebitVerrouille();

    ReglagesSuivi mReglages;
    const std::chrono::steady_clock::time_point mDebut = std::chrono::steady_clock::now();
    mutable std::mutex mMutex;
    std::condition_variable mReveil;
    Avancement mAvancement;
    std::optional<double> mFraction;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> mEchantillons;
    bool mChange = false;
    bool mLigneAffichee = false;
    bool mMasque = false;
    bool mFin = false;
    std::thread mThread;
};

// A channel that shows its progress through a `SuiviConsole` and its texts through another
// channel, erasing the live line before each text.
class CanalSuivi : public CanalProgres {
public:
    CanalSuivi(Canal& ioBase, SuiviConsole& ioSuivi) : mBase(ioBase), mSuivi(ioSuivi) {}
    using Canal::paragraphe;

    void titre(std::string_view iTitre) override;
    void erreur(std::string_view iMessage) override;
    void json(std::string_view iJson) override;
    void paragraphe(std::string_view iTexte) override;
    void msg(std::string_view iLigne) override;
    void silencieux(bool iSilencieux) override;
    void progresAbsolu(std::int64_t iFait, std::optional<std::int64_t> iTotal) override;
    void avancement(const Avancement& iMiseAJour) override;

private:
    Canal& mBase;
    SuiviConsole& mSuivi;
};

}  // namespace olvex
