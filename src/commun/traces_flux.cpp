/*
 * Gathers characters written to a stream into one pending line per thread and sends each finished
 * line to the logger. No put area is set, so writes arrive through overflow or xsputn, and both
 * pass through ajouter, which takes the lock.
 */
#include "commun/traces_flux.hpp"

namespace olvex {
namespace {

std::string_view sansEspaces(std::string_view iTexte) {
    constexpr std::string_view kEspaces = " \t\n\r\f\v";
    auto debut = iTexte.find_first_not_of(kEspaces);
    if (debut == std::string_view::npos) return {};
    return iTexte.substr(debut, iTexte.find_last_not_of(kEspaces) - debut + 1);
}

}  // namespace

FluxVersTraceur::~FluxVersTraceur() {
    std::lock_guard verrou(mMutex);
    for (auto& [thread, ligne] : mLignesEnCours) ecrire(ligne);
}

// Takes no lock, so it can be called with mMutex already held, as the destructor, ajouter and sync
// do.
void FluxVersTraceur::ecrire(std::string_view iTexte) {
    auto texte = sansEspaces(iTexte);
    if (!texte.empty()) OLVEX_TRACE(mNiveau, "Redir : {}", texte);
}

void FluxVersTraceur::ajouter(std::string_view iTexte) {
    std::lock_guard verrou(mMutex);
    auto& ligne = mLignesEnCours[std::this_thread::get_id()];
    for (char c : iTexte) {
        if (c == '\n') {
            ecrire(ligne);
            ligne.clear();
        } else {
            ligne += c;
        }
    }
    // Threads come and go: only unfinished lines are kept.
    if (ligne.empty()) mLignesEnCours.erase(std::this_thread::get_id());
}

FluxVersTraceur::int_type FluxVersTraceur::overflow(int_type iCaractere) {
    // An end-of-file argument carries no character; any value other than eof reports success.
    if (traits_type::eq_int_type(iCaractere, traits_type::eof())) return traits_type::not_eof(iCaractere);
    char c = traits_type::to_char_type(iCaractere);
    ajouter(std::string_view(&c, 1));
    return iCaractere;
}

std::streamsize FluxVersTraceur::xsputn(const char* iTexte, std::streamsize iTaille) {
    ajouter(std::string_view(iTexte, static_cast<std::size_t>(iTaille)));
    return iTaille;
}

// Ends the calling thread's line early: "ab", a flush, then "cd\n" give two records, "ab" and
// "cd".
int FluxVersTraceur::sync() {
    {
        std::lock_guard verrou(mMutex);
        auto it = mLignesEnCours.find(std::this_thread::get_id());
        if (it != mLignesEnCours.end()) {
            ecrire(it->second);
            mLignesEnCours.erase(it);
        }
    }
    traces::traceur()->flush();
    return 0;
}

}  // namespace olvex
