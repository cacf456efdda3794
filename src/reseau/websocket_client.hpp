#pragma once
// The storage target's WebSocket to the central server: authenticated by a fresh signed token at
// every attempt, reconnected after every loss, serving the server's requests on the worker pool
// and carrying this side's requests from any thread.
#include <boost/asio/thread_pool.hpp>
#include <libwebsockets.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commun/configuration.hpp"
#include "commun/role.hpp"
#include "reseau/boucle_evenements.hpp"
#include "reseau/jrpc_protocole.hpp"
#include "reseau/websocket_regulateur.hpp"
#include "reseau/websocket_service.hpp"
#include "reseau/websocket_session.hpp"
#include "reseau/websocket_tls.hpp"

namespace olvex {

struct ParametresClientWebsocket {
    // "wss://host[:port]/path" (or "ws://"); several, separated by spaces, for a server behind
    // several front ends: each new attempt after a failure or a loss goes to the next one.
    std::string url;
    std::string nomClient;  // the target's identifier: the tokens' issuer, the instance's name
    std::string roleClient = std::string(valeur(Role::cibleStockage));
    std::string clePrivee;  // PEM, signs the tokens
    std::string destinataire = std::string(PSM::SW);
    double delaiRecoNormal = 1.0;
    double delaiRecoErreur = 5.0;
    std::size_t nbMaxThreads = 32;
    // A connection that serves nothing and must not displace the agent's own at the server.
    bool auxiliaire = false;
    // Trusted authorities (PEM); otherwise the bundle named by VORLANE_CA_BUNDLE, otherwise the
    // system's.
    std::optional<std::string> autoritesPem;
};

// The parameters a configuration gives ("urlWS", "idCible", "delaiRecoWsNormal",
// "delaiRecoWsErreur", "nbMaxThreads").
ParametresClientWebsocket parametresClientWebsocket(const Configuration& iConfig, std::string iClePrivee);
// The connection options a configuration gives ("tailleMaxWsCl", "fileMaxWsCl"). Per-message
// compression ("compressionWS" on) is refused: it would merge the frames that carry the blobs.
OptionsConnexionWs optionsConnexionWs(const Configuration& iConfig);

class ClientWebsocket {
public:
    static constexpr std::string_view kNomBoucle = "Client";

    ClientWebsocket(boost::asio::thread_pool& ioPool, ParametresClientWebsocket iParametres,
                    const std::vector<std::shared_ptr<InterfaceServiceWebSocket>>& iServices);
    ~ClientWebsocket();
    ClientWebsocket(const ClientWebsocket&) = delete;
    ClientWebsocket& operator=(const ClientWebsocket&) = delete;

    // Starts connecting; the handle resolves with the first decided authentication outcome.
    std::shared_future<bool> demarrer(const OptionsConnexionWs& iOptions);
    // Any thread: a request to the server. Before any connection: DestinataireWSNonConnecte.
    // The handle carries the result (FermetureSocketWS, DelaiRequeteWSDepasse and
    // ErreurDurantAppelJrpc are its failures); waiting on it has no limit of its own.
    std::future<MessageWs> requete(std::string_view iMethode, const Json& iParams,
                                   std::optional<double> iDelai = std::nullopt, std::vector<Octets> iBlobs = {});
    // The outcome of the current connection attempt: true, false, or the error that decided it.
    std::shared_future<bool> barriereAuthentification() const;
    // The protocol instance of the latest connection (absent before the first one).
    std::shared_ptr<JsonRpcMixinProtocole> accProtocoleCourant() const;
    // Stops: transactions in flight get a grace period, then the connection closes.
    void arreter();

private:
    int rappel(lws* iWsi, lws_callback_reasons iRaison, void* iEntree, std::size_t iTaille);
    void tenterConnexion();
    int ajouterEnteteAuthentification(lws* iWsi, void* iEntree, std::size_t iTaille);
    void surEtablie(lws* iWsi);
    void surEchecConnexion(lws* iWsi, std::string_view iMessage);
    void surFermee();
    void surStop();
    void apresTentative(double iDelai);
    void decider(std::variant<bool, std::exception_ptr> iIssue);
    void renouvelerIssue();
    std::string genChaineAuth() const;

    boost::asio::thread_pool& mPool;
    ParametresClientWebsocket mParametres;
    struct AdresseWs {
        std::string url;
        std::string hote;
        int port = 0;
        std::string chemin;
    };
    std::vector<AdresseWs> mAdresses;
    // The address of the current attempt; the loop thread's only.
    std::size_t mIndiceAdresse = 0;
    bool mPremiereTentative = true;
    std::string mUrl;
    std::string mHote;
    int mPort = 0;
    std::string mChemin;
    bool mTls = false;
    OptionsConnexionWs mOptions;
    lws_retry_bo_t mPolitique{};
    std::shared_ptr<const RegistreServicesWs> mServices;
    // Declared before the loop: the context uses it until it is destroyed.
    ContexteTls mContexteTls;
    std::unique_ptr<ThreadBoucleEvenements> mBoucle;
    std::unique_ptr<AsyncTpRegulateur> mRegulateur;

    // Loop thread only.
    lws* mWsi = nullptr;
    std::string mEnteteAuth;
    double mDelaiTentative = 0;
    std::shared_ptr<SessionWs> mSession;
    std::optional<ThreadBoucleEvenements::IdMinuteur> mMinuteurReco;
    bool mFinDemandee = false;

    mutable std::mutex mMutex;
    std::shared_ptr<JsonRpcMixinProtocole> mProtocoleCourant;
    std::promise<bool> mPromesseIssue;
    std::shared_future<bool> mIssue;
    bool mIssueDecidee = false;
};

}  // namespace olvex
