/*
 * Formats progress and sends display messages either to the console streams or to the traces. The
 * progress methods of CanalProgres end in msg, so each channel decides where the text goes.
 * CanalAffichage funnels its output through ecrire, which applies silence and keeps lines whole,
 * while CanalLog forwards its output to the trace macros.
 */
#include "commun/affichage.hpp"

#include <algorithm>

#include "commun/texte.hpp"
#include "commun/traces.hpp"

namespace olvex {

// Joining first makes a single call, so on the console no other message can slip between the
// lines.
void Canal::paragraphe(const std::vector<std::string>& iLignes) { paragraphe(joindre(iLignes, "\n")); }

void CanalProgres::progresAbsolu(std::int64_t iFait, std::optional<std::int64_t> iTotal) {
    if (!iTotal) {
        msg("Progrès : " + std::to_string(iFait) + "/?");
        return;
    }
    // Refused before the division below, which a total of zero would break.
    if (*iTotal <= 0) {
        TRACE_AVERTISSEMENT("Tentative d'affichage de la progression avec un total invalide : iFait={} iTotal={}",
                            iFait, *iTotal);
        return;
    }
    // In floating point: done × 100 may not fit in 64 bits.
    auto pourcentage = static_cast<std::int64_t>(static_cast<long double>(iFait) * 100 / *iTotal);
    // The fraction is dropped, so 199 of 200 shows 99%; the cap turns 150 of 100 into 100%.
    msg("Progrès : " + std::to_string(std::min<std::int64_t>(pourcentage, 100)) + "%");
}

void CanalProgres::definirTotal(std::optional<std::int64_t> iTotal) {
    std::lock_guard verrou(mMutexProgres);
    mTotal = iTotal;
}

// Replaces the count that progresCummulatif adds to, without showing anything.
void CanalProgres::definirFait(std::int64_t iFait) {
    std::lock_guard verrou(mMutexProgres);
    mFait = iFait;
}

void CanalProgres::progresCummulatif(std::int64_t iIncrement) {
    std::int64_t fait;
    std::optional<std::int64_t> total;
    {
        // The count and total are copied under the lock and shown after it is released, so slow
        // output never blocks other updates. With 40 done of 200, an increment of 10 shows 25%.
        std::lock_guard verrou(mMutexProgres);
        mFait += iIncrement;
        fait = mFait;
        total = mTotal;
    }
    progresAbsolu(fait, total);
}

void CanalAffichage::ecrire(std::ostream& iFlux, std::string_view iTexte, bool iSilenciable) {
    std::lock_guard verrou(mMutex);
    // Silence is read under the same lock that silencieux takes to change it.
    if (iSilenciable && mSilencieux) return;
    iFlux << iTexte << '\n';
    iFlux.flush();
}

void CanalAffichage::titre(std::string_view iTitre) { ecrire(mSortie, iTitre, true); }
void CanalAffichage::erreur(std::string_view iMessage) { ecrire(mErreur, iMessage, false); }
void CanalAffichage::json(std::string_view iJson) { ecrire(mSortie, iJson, false); }
void CanalAffichage::paragraphe(std::string_view iTexte) { ecrire(mSortie, iTexte, true); }
void CanalAffichage::msg(std::string_view iLigne) { ecrire(mSortie, iLigne, true); }

void CanalAffichage::silencieux(bool iSilencieux) {
    std::lock_guard verrou(mMutex);
    mSilencieux = iSilencieux;
}

void CanalLog::titre(std::string_view iTitre) { msg(iTitre); }
void CanalLog::json(std::string_view iJson) { msg(iJson); }
void CanalLog::paragraphe(std::string_view iTexte) { msg(iTexte); }
void CanalLog::msg(std::string_view iLigne) { TRACE_INFO("Message envoyé dans le canal : {}", iLigne); }

void CanalLog::erreur(std::string_view iMessage) {
    TRACE_AVERTISSEMENT("Erreur envoyée dans le canal de communication : {}", iMessage);
}

// Silence has no effect here: messages still reach the traces.
void CanalLog::silencieux(bool) {}

// Built on the first call, with standard output and standard error, then shared by all callers.
CanalAffichage& Afficher() {
    static CanalAffichage kAfficher;
    return kAfficher;
}

}  // namespace olvex
