/*
 * Tracks for each storage target, under one mutex, whether it is to be treated as failing. A
 * reported failure marks it at once, while an abandoned request does so only when the silence has
 * reached `kSilenceMax`. A sign of life can end a silence but does not remove the mark.
 */
#include "reseau/etat_cibles.hpp"

#include <fmt/format.h>

#include "commun/traces.hpp"

namespace olvex {

// The caller must hold the mutex. The message is returned the first time only, so a target is
// announced once.
std::optional<std::string> EtatCibles::marquer(Suivi& ioSuivi, std::string_view iLibelle, std::string_view iRaison) {
    if (ioSuivi.defaillante) return std::nullopt;
    ioSuivi.defaillante = true;
    std::string oMessage = fmt::format(
        "La cible de stockage {} est défaillante ({}) : elle sera sollicitée en dernier jusqu'à la fin de l'opération.",
        iLibelle, iRaison);
    TRACE_AVERTISSEMENT("{}", oMessage);
    return oMessage;
}

std::optional<std::string> EtatCibles::signalerEchec(const std::string& iCible, std::string_view iLibelle,
                                                     std::string_view iRaison) {
    std::lock_guard verrou(mMutex);
    return marquer(mCibles[iCible], iLibelle, iRaison);
}

void EtatCibles::signalerVie(const std::string& iCible, Horloge::time_point iInstant) {
    std::lock_guard verrou(mMutex);
    Suivi& suivi = mCibles[iCible];
    // Signs may be reported out of order; the latest instant wins.
    if (!suivi.derniereVie || *suivi.derniereVie < iInstant) suivi.derniereVie = iInstant;
    // A wait that began after this sign goes on.
    if (suivi.attenteDepuis && *suivi.attenteDepuis <= iInstant) suivi.attenteDepuis.reset();
}

std::optional<std::string> EtatCibles::signalerAbandon(const std::string& iCible, std::string_view iLibelle,
                                                       Horloge::time_point iDepuis, Horloge::time_point iMaintenant) {
    std::lock_guard verrou(mMutex);
    Suivi& suivi = mCibles[iCible];
    // A request sent before the target's last sign of life says nothing of its silence.
    if (suivi.derniereVie && iDepuis < *suivi.derniereVie) iDepuis = *suivi.derniereVie;
    // The earliest unanswered wait counts. For a request sent at 10 s, a sign of life at 12 s and
    // an abandon at 15 s, the silence is 3 s; a second one, sent at 13 s and abandoned at 20 s,
    // makes it 8 s.
    if (!suivi.attenteDepuis || iDepuis < *suivi.attenteDepuis) suivi.attenteDepuis = iDepuis;
    const auto silence = iMaintenant - *suivi.attenteDepuis;
    if (silence < kSilenceMax) return std::nullopt;
    return marquer(suivi, iLibelle,
                   fmt::format("aucune réponse depuis {:.1f} s",
                               std::chrono::duration<double>(silence).count()));
}

bool EtatCibles::defaillante(const std::string& iCible) const {
    std::lock_guard verrou(mMutex);
    // A lookup that adds no entry for an unknown target, which is not failing.
    const auto it = mCibles.find(iCible);
    return it != mCibles.end() && it->second.defaillante;
}

}  // namespace olvex
