/*
 * Drives libcurl transfers in turns: the owner adds them, then alternates avancer, which moves
 * data and hands each finished transfer its result code, with attendre, which sleeps until there
 * is activity.
 */
#include "reseau/pilote_multi.hpp"

#include <new>

#include "commun/probleme.hpp"

namespace olvex {
namespace {

void verifierMulti(CURLMcode iCode) {
    if (iCode != CURLM_OK)
        throw ErreurFatale({.titre = "La bibliothèque HTTP a échoué à conduire les transferts.",
                            .privees = Json{{"erreur", curl_multi_strerror(iCode)}}});
}

}  // namespace

PiloteMulti::PiloteMulti() : mMulti(curl_multi_init()) {
    if (!mMulti) throw std::bad_alloc();
}

PiloteMulti::~PiloteMulti() { curl_multi_cleanup(mMulti); }

void PiloteMulti::ajouter(TransfertHttp& ioTransfert) {
    verifierMulti(curl_multi_add_handle(mMulti, ioTransfert.poignee()));
    // Reached only once libcurl has accepted the handle, because verifierMulti throws otherwise.
    ioTransfert.attacher(mMulti);
}

void PiloteMulti::avancer() {
    int enCours = 0;
    verifierMulti(curl_multi_perform(mMulti, &enCours));
    int restants = 0;
    while (CURLMsg* message = curl_multi_info_read(mMulti, &restants)) {
        if (message->msg != CURLMSG_DONE) continue;
        char* prive = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &prive);
        // The private pointer leads from the easy handle back to its transfer; without one, nobody
        // is told.
        if (prive) reinterpret_cast<TransfertHttp*>(prive)->terminer(message->data.result);
    }
}

void PiloteMulti::attendre(std::chrono::milliseconds iAttenteMax) {
    verifierMulti(curl_multi_poll(mMulti, nullptr, 0, static_cast<int>(iAttenteMax.count()), nullptr));
}

// A wakeup sent while nobody waits makes the next attendre return at once.
void PiloteMulti::reveiller() { curl_multi_wakeup(mMulti); }

}  // namespace olvex
