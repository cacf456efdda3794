#pragma once
// One open WebSocket seen from its event loop: the frames it reads gathered into the parts of a
// message, the messages it must write cut into one frame per part.
//
// Frame boundaries carry the blob boundaries, so a part is exactly one frame's payload; nothing
// is merged. Writes and the close happen on the loop thread; other threads go through `envoyer`
// and `fermer`, which hand the work to the loop.
#include <libwebsockets.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/octets.hpp"
#include "reseau/boucle_evenements.hpp"

namespace olvex {

// Close codes the protocol uses.
inline constexpr int kFermetureNormale = 1000;
inline constexpr int kFermetureMessageTropGrand = 1009;
inline constexpr int kFermetureErreurInterne = 1011;
// A close frame's payload is at most 125 bytes, two of them for the code.
inline constexpr std::size_t kTailleMaxRaisonFermeture = 123;

// What the connection learned of its end.
struct FinConnexionWs {
    std::optional<int> code;  // the code of the close frame received, if any
    std::string raison;
};

class ConnexionWs : public std::enable_shared_from_this<ConnexionWs> {
public:
    // `iInterlocuteur` and `iIdInstance` name the peer and this side in the errors it raises.
    ConnexionWs(lws* iWsi, std::shared_ptr<PosteBoucle> iPoste, std::size_t iTailleMax, std::string iInterlocuteur,
                std::string iIdInstance);
    ConnexionWs(const ConnexionWs&) = delete;
    ConnexionWs& operator=(const ConnexionWs&) = delete;

    // Any thread. Ready once the last frame is handed to the socket; FermetureSocketWS when the
    // connection is (or becomes) closed first.
    std::future<void> envoyer(std::vector<Octets> iParties);
    // Loop thread. `iFin` receives nothing on success, else the failure.
    void envoyerDepuisBoucle(std::vector<Octets> iParties, std::function<void(std::exception_ptr)> iFin);
    // Any thread: closes with this code and reason (cut to what a close frame holds).
    void fermer(int iCode, std::string iRaison);
    // Loop thread: the same, at once; what is read meanwhile is dropped.
    void fermerDepuisBoucle(int iCode, std::string iRaison);
    // Any thread.
    bool ouverte() const { return mOuverte; }

    // Loop thread, from the protocol callback; a negative return asks lws to close.
    enum class Reception { partielle, complete, tropGrand };
    // Adds a received chunk. When it completes a message, the parts are in `oParties`.
    Reception surReception(const void* iDonnees, std::size_t iTaille, std::vector<Octets>& oParties);
    int surEcrivable();
    void surFermeturePair(const void* iDonnees, std::size_t iTaille);
    // The connection is gone: queued messages fail.
    void surFermee();
    void suspendreLecture(bool iSuspendre);

    // Ready once the connection is gone.
    std::shared_future<FinConnexionWs> accFin() const { return mFinPartagee; }
    const std::string& accInterlocuteur() const { return mInterlocuteur; }
    const std::string& accIdInstance() const { return mIdInstance; }
    const std::shared_ptr<PosteBoucle>& accPoste() const { return mPoste; }

private:
    struct EnvoiEnAttente {
        std::vector<Octets> parties;
        std::size_t suivante = 0;
        std::function<void(std::exception_ptr)> fin;
    };

    std::exception_ptr erreurFermeture() const;

    lws* mWsi;  // loop thread only
    std::atomic<bool> mOuverte{true};
    std::shared_ptr<PosteBoucle> mPoste;
    std::size_t mTailleMax;
    std::string mInterlocuteur;
    std::string mIdInstance;

    std::vector<Octets> mParties;
    std::size_t mTailleRecue = 0;
    bool mTrameOuverte = false;

    std::deque<EnvoiEnAttente> mEnvois;
    std::optional<std::pair<int, std::string>> mFermetureDemandee;
    bool mLectureSuspendue = false;
    FinConnexionWs mFin;
    std::promise<FinConnexionWs> mPromesseFin;
    std::shared_future<FinConnexionWs> mFinPartagee = mPromesseFin.get_future().share();
};

}  // namespace olvex
