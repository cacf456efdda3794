#pragma once
// One established WebSocket connection with its JSON-RPC protocol instance, as both ends run
// it: incoming chunks become messages, requests go to the regulator, and reading pauses while
// too many of them wait.
#include <libwebsockets.h>

#include <cstddef>
#include <memory>
#include <string>

#include "commun/param_olvex.hpp"
#include "reseau/boucle_evenements.hpp"
#include "reseau/jrpc_protocole.hpp"
#include "reseau/websocket_connexion.hpp"
#include "reseau/websocket_regulateur.hpp"
#include "reseau/websocket_service.hpp"

namespace olvex {

// Grace period of the transactions in flight when a connection ends.
inline constexpr double kDelaiFinalisationWs = 5.0;

struct OptionsConnexionWs {
    // Seconds without traffic before a ping, and before a connection whose ping stays
    // unanswered is dropped.
    unsigned intervallePing = 20;
    unsigned delaiPing = 180;
    // Largest incoming message (all frames together); a larger one closes with 1009. By default
    // the largest segment, as "tailleMaxWsCl".
    std::size_t tailleMax = static_cast<std::size_t>(TAILLE_MAX_SEGMENTS);
    // Requests read and waiting for a worker before reading pauses.
    std::size_t fileMax = 4;
};

// Who the two ends are, for the protocol instance.
struct IdentiteSessionWs {
    std::string idInstance;
    std::string perfInterlocuteur;
    std::string roleInterlocuteur;
};

class SessionWs : public std::enable_shared_from_this<SessionWs> {
public:
    SessionWs(lws* iWsi, ThreadBoucleEvenements& ioBoucle, AsyncTpRegulateur& ioRegulateur, std::size_t iBorne,
              const OptionsConnexionWs& iOptions, std::shared_ptr<const RegistreServicesWs> iServices,
              IdentiteSessionWs iIdentite);
    SessionWs(const SessionWs&) = delete;
    SessionWs& operator=(const SessionWs&) = delete;

    // Events of the connection, on the loop thread; a negative return asks lws to close.
    int surReception(lws* iWsi, const void* iDonnees, std::size_t iTaille);
    int surEcrivable() { return mConnexion->surEcrivable(); }
    void surFermeturePair(const void* iDonnees, std::size_t iTaille) { mConnexion->surFermeturePair(iDonnees, iTaille); }
    // The connection is gone: its writes and pending requests fail, its waiting requests are dropped.
    void surFermee();

    const std::shared_ptr<JsonRpcMixinProtocole>& accProtocole() const { return mProtocole; }
    const std::shared_ptr<ConnexionWs>& accConnexion() const { return mConnexion; }

private:
    void finTransaction();

    AsyncTpRegulateur& mRegulateur;
    std::size_t mSeuilSuspension;
    std::shared_ptr<ConnexionWs> mConnexion;
    std::shared_ptr<JsonRpcMixinProtocole> mProtocole;
    std::size_t mEnCours = 0;
};

}  // namespace olvex
