/*
 * Turns the lws callbacks of one socket into whole messages, and whole messages back into frames.
 * Other threads post their sends and closes to the loop, which owns the handle and the queue, so
 * neither needs a lock. A send is only queued: each writable callback emits one frame and asks for
 * another callback while frames remain. A requested close goes ahead of the queue, and once the
 * socket is gone the messages still queued end with a closure error.
 */
#include "reseau/websocket_connexion.hpp"

#include <cstring>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace olvex {
namespace {

// The longest prefix of at most `iMax` bytes that does not cut a UTF-8 character.
std::string couperUtf8(std::string iTexte, std::size_t iMax) {
    if (iTexte.size() <= iMax) return iTexte;
    // `fin` is the first byte dropped, so it must not be a continuation byte. With `iMax` 123 and
    // a two-byte character at 122 and 123, it steps back to 122 and the whole character goes.
    std::size_t fin = iMax;
    while (fin > 0 && (static_cast<unsigned char>(iTexte[fin]) & 0xC0) == 0x80) --fin;
    iTexte.resize(fin);
    return iTexte;
}

}  // namespace

ConnexionWs::ConnexionWs(lws* iWsi, std::shared_ptr<PosteBoucle> iPoste, std::size_t iTailleMax,
                         std::string iInterlocuteur, std::string iIdInstance)
    : mWsi(iWsi),
      mPoste(std::move(iPoste)),
      mTailleMax(iTailleMax),
      mInterlocuteur(std::move(iInterlocuteur)),
      mIdInstance(std::move(iIdInstance)) {}

std::exception_ptr ConnexionWs::erreurFermeture() const {
    return std::make_exception_ptr(FermetureSocketWS(mInterlocuteur, mIdInstance));
}

std::future<void> ConnexionWs::envoyer(std::vector<Octets> iParties) {
    // Shared because the refusal path below needs it too, and std::function takes only copyable
    // callables.
    auto promesse = std::make_shared<std::promise<void>>();
    auto oFutur = promesse->get_future();
    const bool deposee = mPoste->deposer([soi = shared_from_this(), parties = std::move(iParties), promesse]() mutable {
        soi->envoyerDepuisBoucle(std::move(parties), [promesse](std::exception_ptr iErreur) {
            if (iErreur)
                promesse->set_exception(iErreur);
            else
                promesse->set_value();
        });
    });
    if (!deposee) promesse->set_exception(erreurFermeture());
    return oFutur;
}

void ConnexionWs::envoyerDepuisBoucle(std::vector<Octets> iParties, std::function<void(std::exception_ptr)> iFin) {
    if (mWsi == nullptr || mFermetureDemandee) {
        iFin(erreurFermeture());
        return;
    }
    // A message needs at least one part, since `surEcrivable` reads the first without checking; an
    // empty part is fine and becomes an empty frame.
    mEnvois.push_back({std::move(iParties), 0, std::move(iFin)});
    lws_callback_on_writable(mWsi);
}

void ConnexionWs::fermer(int iCode, std::string iRaison) {
    static_cast<void>(mPoste->deposer([soi = shared_from_this(), iCode, raison = std::move(iRaison)]() mutable {
        soi->fermerDepuisBoucle(iCode, std::move(raison));
    }));
}

void ConnexionWs::fermerDepuisBoucle(int iCode, std::string iRaison) {
    // The first close request wins; later ones change neither its code nor its reason.
    if (mWsi == nullptr || mFermetureDemandee) return;
    mFermetureDemandee.emplace(iCode, couperUtf8(std::move(iRaison), kTailleMaxRaisonFermeture));
    lws_callback_on_writable(mWsi);
}

ConnexionWs::Reception ConnexionWs::surReception(const void* iDonnees, std::size_t iTaille,
                                                 std::vector<Octets>& oParties) {
    if (mFermetureDemandee) return Reception::partielle;
    // With a limit of 1000, 400 bytes kept, a chunk of 100 and 600 still to come make 1100:
    // refused.
    const std::size_t restant = lws_remaining_packet_payload(mWsi);
    // The announced rest of the frame counts too: a message too large is refused before it arrives.
    if (mTailleRecue + iTaille + restant > mTailleMax) return Reception::tropGrand;
    // Done even for an empty chunk, so an empty frame still yields its own empty part.
    if (!mTrameOuverte) {
        mParties.emplace_back();
        mTrameOuverte = true;
    }
    const auto* octets = static_cast<const std::byte*>(iDonnees);
    mParties.back().insert(mParties.back().end(), octets, octets + iTaille);
    mTailleRecue += iTaille;
    if (restant == 0) mTrameOuverte = false;
    if (!lws_is_final_fragment(mWsi)) return Reception::partielle;
    oParties = std::exchange(mParties, {});
    mTailleRecue = 0;
    mTrameOuverte = false;
    return Reception::complete;
}

int ConnexionWs::surEcrivable() {
    // Messages still queued are not written; `surFermee` fails them after lws has closed.
    if (mFermetureDemandee) {
        auto& [code, raison] = *mFermetureDemandee;
        lws_close_reason(mWsi, static_cast<lws_close_status>(code),
                         reinterpret_cast<unsigned char*>(raison.data()), raison.size());
        return -1;
    }
    if (mEnvois.empty()) return 0;
    EnvoiEnAttente& envoi = mEnvois.front();
    const Octets& partie = envoi.parties[envoi.suivante];
    const bool premiere = envoi.suivante == 0;
    const bool derniere = envoi.suivante + 1 == envoi.parties.size();
    // lws writes its frame header in the LWS_PRE bytes before the payload.
    std::vector<unsigned char> tampon(LWS_PRE + partie.size());
    if (!partie.empty()) std::memcpy(tampon.data() + LWS_PRE, partie.data(), partie.size());
    // Three parts go out as binary, continuation, then continuation with FIN; a single part is
    // binary with FIN.
    const int drapeaux = lws_write_ws_flags(LWS_WRITE_BINARY, premiere, derniere);
    const int ecrits = lws_write(mWsi, tampon.data() + LWS_PRE, partie.size(), static_cast<lws_write_protocol>(drapeaux));
    if (ecrits < static_cast<int>(partie.size())) {
        TRACE_AVERTISSEMENT("L'écriture d'une trame websocket vers {} a échoué.", mInterlocuteur);
        return -1;
    }
    if (derniere) {
        // Popping destroys the entry, so the callback is moved out first; it then finds the queue
        // consistent if it sends again.
        auto fin = std::move(envoi.fin);
        mEnvois.pop_front();
        fin(nullptr);
    } else {
        ++envoi.suivante;
    }
    if (!mEnvois.empty()) lws_callback_on_writable(mWsi);
    return 0;
}

void ConnexionWs::surFermeturePair(const void* iDonnees, std::size_t iTaille) {
    const auto* octets = static_cast<const unsigned char*>(iDonnees);
    // The code is big-endian: bytes 3 and 232 give 1000.
    if (iTaille >= 2) {
        mFin.code = (octets[0] << 8) | octets[1];
        mFin.raison.assign(reinterpret_cast<const char*>(octets) + 2, iTaille - 2);
    }
}

void ConnexionWs::surFermee() {
    // A promise accepts one value, so a second call must stop here.
    if (mWsi == nullptr) return;
    mWsi = nullptr;
    mOuverte = false;
    mPromesseFin.set_value(mFin);
    auto envois = std::exchange(mEnvois, {});
    for (auto& envoi : envois) envoi.fin(erreurFermeture());
}

void ConnexionWs::suspendreLecture(bool iSuspendre) {
    if (mWsi == nullptr || iSuspendre == mLectureSuspendue) return;
    mLectureSuspendue = iSuspendre;
    lws_rx_flow_control(mWsi, iSuspendre ? 0 : 1);
}

}  // namespace olvex
