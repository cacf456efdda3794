/*
 * Holds the progress of a run under one mutex and shows it from a background thread, as a status
 * line redrawn in place, as JSON status lines, or as both. Callers push counts through `progres`
 * and `avancement`, which merge them into the shared state and raise a change flag; `boucle` wakes
 * at each period, takes a snapshot and draws it. The methods ending in `Verrouille` expect the
 * caller to hold the mutex. `CanalSuivi` passes its texts through `ecrireSansLigne`, so the live
 * line is erased before they print. `terminer` must run before destruction ends, as it joins the
 * thread; the destructor calls it.
 */
#include "commun/suivi_console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "commun/configuration.hpp"
#include "commun/formatter.hpp"
#include "commun/traces_threads.hpp"

namespace olvex {
namespace {

// Back to the first column, then the ANSI sequence that erases up to the end of the line.
constexpr std::string_view kEffacer = "\r\033[K";
constexpr std::string_view kSeparateur = " · ";
// The rate is measured over this window, so that it follows changes of speed.
constexpr auto kFenetreDebit = std::chrono::seconds(5);
// A line nothing changes is still redrawn now and then: elapsed time and rate move.
constexpr auto kRedessinMinimal = std::chrono::seconds(1);
constexpr std::size_t kLargeurDefaut = 80;

// Asks the terminal, then COLUMNS, then takes the default. A width of 0 from the terminal counts
// as unknown, and text that is not a number makes `strtol` return 0, which falls through too.
std::size_t largeurTerminal() {
    winsize taille{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &taille) == 0 && taille.ws_col > 0) return taille.ws_col;
    if (const char* colonnes = std::getenv("COLUMNS")) {
        const long n = std::strtol(colonnes, nullptr, 10);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return kLargeurDefaut;
}

std::string nombre(std::int64_t iValeur) { return std::to_string(iValeur); }

// The first `iColonnes` columns of a UTF-8 text.
std::string couper(std::string_view iTexte, std::size_t iColonnes) {
    std::size_t colonnes = 0;
    for (std::size_t i = 0; i < iTexte.size(); ++i) {
        // UTF-8 continuation bytes (10xxxxxx) take no column, so a cut falls just before a lead
        // byte and never inside a character: "é/s" cut to 1 column keeps the two bytes of "é".
        if ((static_cast<unsigned char>(iTexte[i]) & 0xC0) == 0x80) continue;
        if (colonnes == iColonnes) return std::string(iTexte.substr(0, i));
        ++colonnes;
    }
    return std::string(iTexte);
}

}  // namespace

// A total that is absent or zero passes on to the next source, which also rules out a division by
// zero. Counts may run past their total, hence the clamps: 150 of 100 gives 1.0.
std::optional<double> EtatSuivi::fractionFaite() const {
    const auto& a = avancement;
    if (a.octetsTotal && *a.octetsTotal > 0 && a.octetsFaits)
        return std::clamp(static_cast<double>(*a.octetsFaits) / static_cast<double>(*a.octetsTotal), 0.0, 1.0);
    if (a.fraction) return std::clamp(*a.fraction, 0.0, 1.0);
    if (a.fichiersTotal && *a.fichiersTotal > 0 && a.fichiersFaits)
        return std::clamp(static_cast<double>(*a.fichiersFaits) / static_cast<double>(*a.fichiersTotal), 0.0, 1.0);
    return fraction;
}

std::size_t largeurAffichee(std::string_view iTexte) {
    return static_cast<std::size_t>(
        std::count_if(iTexte.begin(), iTexte.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string dureeCourte(double iSecondes) {
    // Rounding comes before the split into units, so 59.6 s gives "1:00" and not "0:60"; a
    // negative duration counts as 0.
    const auto total = static_cast<std::int64_t>(std::llround(std::max(0.0, iSecondes)));
    char texte[32];
    if (total >= 3600)
        std::snprintf(texte, sizeof texte, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                      static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
    else
        std::snprintf(texte, sizeof texte, "%lld:%02lld", static_cast<long long>(total / 60),
                      static_cast<long long>(total % 60));
    return texte;
}

std::string ligneStatut(std::string_view iTitre, const EtatSuivi& iEtat, std::size_t iLargeur) {
    // (text, rank): the highest rank is dropped first when the line is too wide.
    std::vector<std::pair<std::string, int>> champs;
    const auto& a = iEtat.avancement;
    if (!iTitre.empty()) champs.emplace_back(std::string(iTitre), 6);
    // The percentage is truncated, so 0.999 still reads 99%.
    if (const auto f = iEtat.fractionFaite()) champs.emplace_back(nombre(static_cast<std::int64_t>(*f * 100)) + "%", 0);
    if (a.octetsFaits)
        champs.emplace_back(a.octetsTotal ? Formatter::toh(static_cast<double>(*a.octetsFaits)) + " / " +
                                                Formatter::toh(static_cast<double>(*a.octetsTotal))
                                          : Formatter::toh(static_cast<double>(*a.octetsFaits)),
                            3);
    if (a.fichiersFaits)
        champs.emplace_back(nombre(*a.fichiersFaits) + (a.fichiersTotal ? "/" + nombre(*a.fichiersTotal) : "") + " fichiers",
                            4);
    if (iEtat.debit) champs.emplace_back(Formatter::toh(*iEtat.debit) + "/s", 5);
    // One of the two times is always present, so the list of fields is never empty.
    if (iEtat.secondesRestantes) champs.emplace_back("reste " + dureeCourte(*iEtat.secondesRestantes), 2);
    else champs.emplace_back(dureeCourte(iEtat.secondesEcoulees), 2);
    if (a.fichiersErreur && *a.fichiersErreur > 0)
        champs.emplace_back(nombre(*a.fichiersErreur) + (*a.fichiersErreur > 1 ? " erreurs" : " erreur"), 1);

    // One column is left free: writing in the last one makes some terminals wrap.
    const std::size_t largeur = iLargeur > 1 ? iLargeur - 1 : 1;
    // Each pass rebuilds the line and drops one field while it is too wide: first the title (6),
    // then rate, files, bytes, time and errors, leaving the percentage (0). A last field that is
    // still too wide is cut.
    while (true) {
        std::string ligne;
        for (const auto& [texte, rang] : champs) ligne += (ligne.empty() ? "" : std::string(kSeparateur)) + texte;
        if (largeurAffichee(ligne) <= largeur || champs.size() <= 1) return couper(ligne, largeur);
        champs.erase(std::max_element(champs.begin(), champs.end(),
                                      [](const auto& x, const auto& y) { return x.second < y.second; }));
    }
}

Json documentStatut(const EtatSuivi& iEtat) {
    Json oDocument{{"type", "statut"}};
    if (const auto f = iEtat.fractionFaite()) oDocument["fraction_faite"] = *f;
    const auto& a = iEtat.avancement;
    // An unknown count is left out of the document rather than written as null.
    const auto champ = [&](const char* iCle, const std::optional<std::int64_t>& iValeur) {
        if (iValeur) oDocument[iCle] = *iValeur;
    };
    champ("octets_faits", a.octetsFaits);
    champ("octets_total", a.octetsTotal);
    champ("fichiers_faits", a.fichiersFaits);
    champ("fichiers_total", a.fichiersTotal);
    champ("fichiers_erreur", a.fichiersErreur);
    oDocument["secondes_ecoulees"] = iEtat.secondesEcoulees;
    if (iEtat.debit) oDocument["debit"] = *iEtat.debit;
    if (iEtat.secondesRestantes) oDocument["secondes_restantes"] = *iEtat.secondesRestantes;
    return oDocument;
}

ReglagesSuivi reglagesSuivi(const Configuration& iConfiguration, std::string iTitre) {
    return {.titre = std::move(iTitre),
            .ligneVivante = SuiviConsole::sortieEstTerminal() && !iConfiguration.vrai(P::silencieux) &&
                            !iConfiguration.vrai(P::json),
            .lignesJson = iConfiguration.vrai(P::progresJson)};
}

SuiviConsole::SuiviConsole(ReglagesSuivi iReglages) : mReglages(std::move(iReglages)) {
    // The thread starts in the constructor's body, once the members it reads are initialised. With
    // neither output asked for there is no thread, and the counts are merely stored for `etat`.
    if (mReglages.ligneVivante || mReglages.lignesJson) mThread = lancerThread("suivi_console", [this] { boucle(); });
}

SuiviConsole::~SuiviConsole() { terminer(); }

bool SuiviConsole::sortieEstTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

void SuiviConsole::progres(std::int64_t iFait, std::optional<std::int64_t> iTotal) {
    std::lock_guard verrou(mMutex);
    // Without a usable total the previous fraction stays and no redraw is requested.
    if (!iTotal || *iTotal <= 0) return;
    mFraction = std::clamp(static_cast<double>(iFait) / static_cast<double>(*iTotal), 0.0, 1.0);
    mChange = true;
}

void SuiviConsole::avancement(const Avancement& iMiseAJour) {
    std::lock_guard verrou(mMutex);
    // A field absent from the update keeps its last value, so bytes and files can be reported by
    // separate calls.
    const auto fusion = [](std::optional<std::int64_t>& ioChamp, const std::optional<std::int64_t>& iValeur) {
        if (iValeur) ioChamp = iValeur;
    };
    fusion(mAvancement.octetsFaits, iMiseAJour.octetsFaits);
    fusion(mAvancement.octetsTotal, iMiseAJour.octetsTotal);
    fusion(mAvancement.fichiersFaits, iMiseAJour.fichiersFaits);
    fusion(mAvancement.fichiersTotal, iMiseAJour.fichiersTotal);
    fusion(mAvancement.fichiersErreur, iMiseAJour.fichiersErreur);
    if (iMiseAJour.fraction) mAvancement.fraction = iMiseAJour.fraction;
    // The measure dereferences `octetsFaits`, so it runs just after an update that carried it.
    if (iMiseAJour.octetsFaits) mesurerDebitVerrouille();
    mChange = true;
}

void SuiviConsole::mesurerDebitVerrouille() {
    const auto maintenant = std::chrono::steady_clock::now();
    // A smaller count than the last one starts another stream (the map after the binaries).
    if (!mEchantillons.empty() && *mAvancement.octetsFaits < mEchantillons.back().second) mEchantillons.clear();
    // Samples older than the window leave from the front, but two are kept so that a rate can
    // still be computed when updates are rare.
    mEchantillons.emplace_back(maintenant, *mAvancement.octetsFaits);
    while (mEchantillons.size() > 2 && maintenant - mEchantillons.front().first > kFenetreDebit) mEchantillons.pop_front();
}

EtatSuivi SuiviConsole::etatVerrouille() const {
    EtatSuivi oEtat{.avancement = mAvancement, .fraction = mFraction};
    const auto maintenant = std::chrono::steady_clock::now();
    oEtat.secondesEcoulees = std::chrono::duration<double>(maintenant - mDebut).count();
    if (mEchantillons.size() >= 2) {
        // The time runs up to now, not to the last sample, so the rate sinks when a transfer
        // stalls: 40 MB gained over 4 s reads 10 MB/s, and 5 MB/s if nothing more has come after 8
        // s.
        const double duree = std::chrono::duration<double>(maintenant - mEchantillons.front().first).count();
        if (duree > 0)
            oEtat.debit = static_cast<double>(mEchantillons.back().second - mEchantillons.front().second) / duree;
    }
    // Assumes the average pace so far: 30 s spent for a fraction of 0.25 leaves 30 × 0.75 / 0.25 =
    // 90 s. A fraction of 0 would divide by zero, and at 1 nothing remains.
    if (const auto f = oEtat.fractionFaite(); f && *f > 0 && *f < 1)
        oEtat.secondesRestantes = oEtat.secondesEcoulees * (1 - *f) / *f;
    return oEtat;
}

EtatSuivi SuiviConsole::etat() const {
    std::lock_guard verrou(mMutex);
    return etatVerrouille();
}

void SuiviConsole::dessinerVerrouille() {
    if (!mReglages.ligneVivante || mMasque) return;
    // The new line is written over the old one, then the tail of a longer old one is erased.
    const std::size_t largeur = mReglages.largeur ? mReglages.largeur : largeurTerminal();
    *mReglages.sortie << '\r' << ligneStatut(mReglages.titre, etatVerrouille(), largeur) << "\033[K" << std::flush;
    mLigneAffichee = true;
}

void SuiviConsole::effacerVerrouille() {
    // With no line on screen nothing is written, which keeps escape sequences out of redirected
    // output.
    if (!mLigneAffichee) return;
    *mReglages.sortie << kEffacer << std::flush;
    mLigneAffichee = false;
}

void SuiviConsole::statutJsonVerrouille() {
    if (!mReglages.lignesJson) return;
    *mReglages.erreur << Codec::encoder(documentStatut(etatVerrouille())) << '\n' << std::flush;
}

void SuiviConsole::boucle() {
    std::unique_lock verrou(mMutex);
    auto dernierDessin = std::chrono::steady_clock::now();
    while (!mFin) {
        // The wait releases the mutex, and updates do not notify it: those arriving within one
        // period are merged into a single redraw. Just `mFin` ends the wait early.
        mReveil.wait_for(verrou, mReglages.periode, [this] { return mFin; });
        if (mFin) break;
        const auto maintenant = std::chrono::steady_clock::now();
        if (!mChange && maintenant - dernierDessin < kRedessinMinimal) continue;
        // Nothing is shown before the run has anything to show.
        if (!mChange && !mLigneAffichee) continue;
        // JSON lines follow changes alone, whereas the live line is also redrawn for the passing
        // time.
        if (mChange) statutJsonVerrouille();
        mChange = false;
        dessinerVerrouille();
        dernierDessin = maintenant;
    }
}

void SuiviConsole::ecrireSansLigne(const std::function<void()>& iEcriture) {
    // The mutex stays held during the print so that the thread cannot draw in the middle of it.
    // `iEcriture` must therefore not call a method of this object that locks, as it would
    // deadlock. Once erased, the line returns after the next change.
    std::lock_guard verrou(mMutex);
    effacerVerrouille();
    iEcriture();
}

void SuiviConsole::masquer() {
    std::lock_guard verrou(mMutex);
    effacerVerrouille();
    mMasque = true;
}

void SuiviConsole::terminer() {
    {
        std::lock_guard verrou(mMutex);
        if (mFin) return;
        // Set under the mutex so that the thread cannot miss it between its test and its wait. A
        // second call returns above.
        mFin = true;
        effacerVerrouille();
        // The thread leaves without writing, so a change made since its last pass is reported
        // here.
        if (mChange) statutJsonVerrouille();
    }
    mReveil.notify_all();
    // Joined with the mutex released, because `boucle` must take it again to leave its wait.
    if (mThread.joinable()) mThread.join();
}

void SuiviConsole::resume(const Json& iResume) {
    std::lock_guard verrou(mMutex);
    if (!mReglages.lignesJson) return;
    Json document{{"type", "resume"}};
    // The given members are merged last, so a "type" among them would replace "resume".
    document.update(iResume);
    *mReglages.erreur << Codec::encoder(document) << '\n' << std::flush;
}

void CanalSuivi::titre(std::string_view iTitre) {
    mSuivi.ecrireSansLigne([&] { mBase.titre(iTitre); });
}
void CanalSuivi::erreur(std::string_view iMessage) {
    mSuivi.ecrireSansLigne([&] { mBase.erreur(iMessage); });
}
void CanalSuivi::json(std::string_view iJson) {
    mSuivi.ecrireSansLigne([&] { mBase.json(iJson); });
}
void CanalSuivi::paragraphe(std::string_view iTexte) {
    mSuivi.ecrireSansLigne([&] { mBase.paragraphe(iTexte); });
}
void CanalSuivi::msg(std::string_view iLigne) {
    mSuivi.ecrireSansLigne([&] { mBase.msg(iLigne); });
}

void CanalSuivi::silencieux(bool iSilencieux) {
    // The line is hidden before the base channel changes mode; passing false does not bring it
    // back.
    if (iSilencieux) mSuivi.masquer();
    mBase.silencieux(iSilencieux);
}

void CanalSuivi::progresAbsolu(std::int64_t iFait, std::optional<std::int64_t> iTotal) {
    mSuivi.progres(iFait, iTotal);
    // An invalid total is still traced by the base channel, which shows nothing for it.
    if (!mSuivi.remplaceProgres() || (iTotal && *iTotal <= 0)) mBase.progresAbsolu(iFait, iTotal);
}

void CanalSuivi::avancement(const Avancement& iMiseAJour) { mSuivi.avancement(iMiseAJour); }

}  // namespace olvex
