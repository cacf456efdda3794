#pragma once
// The server end of the WebSocket JSON-RPC protocol: accepts authenticated peers on one path over
// TLS, serves their requests with the registered services and calls their methods.
//
// The opening handshake must carry "Authorization: Bearer <token>"; a token that fails its check
// is answered 401, a peer the admission hook refuses 403, and an "Authorization" field longer
// than a token may be 403 with the error model's document, as the HTTP framework answers it. A peer is known by its token's issuer;
// a new connection of the same peer replaces the previous one.
#include <boost/asio/thread_pool.hpp>
#include <libwebsockets.h>

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commun/codec.hpp"
#include "crypto/jeton_modele.hpp"
#include "reseau/boucle_evenements.hpp"
#include "reseau/jrpc_protocole.hpp"
#include "reseau/websocket_regulateur.hpp"
#include "reseau/websocket_service.hpp"
#include "reseau/websocket_session.hpp"

namespace olvex {

class RegistreSignatures;

// The room for the fields of an opening handshake head that the server keeps: the HTTP
// framework's `tailleMaxEntete`. Each field is kept up to 65534 bytes, so that a longer one is
// read as long as that (an "Authorization" field then gets its refusal) instead of wrapping the
// length libwebsockets keeps of it; a head whose kept fields overflow the room is dropped by the
// library without an answer.
inline constexpr std::size_t kTailleMaxEnteteWs = 1024 * 1024;
inline constexpr std::size_t kTailleMaxChampWs = 65534;

struct OptionsServeurWebsocket {
    std::string hote = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port (see accPort)
    std::string chemin = "/";
    // PEM texts: the server's certificate, its private key and the chain sent after it.
    std::string certificat;
    std::string cle;
    std::string chaine;
    // This side's name in the error documents it sends.
    std::string idInstance = "serveur_websocket";
    std::size_t nbMaxThreads = 32;
    std::size_t tailleMaxEntete = kTailleMaxEnteteWs;
    OptionsConnexionWs connexion;
    // Run on the loop thread with the peer's name when it is connected, and when it is no longer
    // connected (not when a new connection replaces its previous one); long work goes elsewhere.
    std::function<void(const std::string&)> surConnexion;
    std::function<void(const std::string&)> surDeconnexion;
};

// Checks the token of a handshake and returns its verified claims; raises ErreurSecurite.
using VerificateurJetonWs = std::function<Json(std::string_view iJeton)>;
// May refuse an authenticated peer (blacklist…) by raising ErreurSecurite.
using AdmissionWs = std::function<void(const Json& iRevendications)>;

// Tokens signed by keys of the signature registry, for this audience, with one of these roles and
// the resource "websocket_sc".
VerificateurJetonWs verificateurParRegistre(const RegistreSignatures& iRegistre, std::string iDestinataire,
                                            std::vector<TexteJeton> iRolesAcceptes);

class ServeurWebsocket {
public:
    static constexpr std::string_view kNomBoucle = "Serveur";

    ServeurWebsocket(boost::asio::thread_pool& ioPool, OptionsServeurWebsocket iOptions,
                     VerificateurJetonWs iVerificateur,
                     const std::vector<std::shared_ptr<InterfaceServiceWebSocket>>& iServices,
                     AdmissionWs iAdmission = nullptr);
    ~ServeurWebsocket();
    ServeurWebsocket(const ServeurWebsocket&) = delete;
    ServeurWebsocket& operator=(const ServeurWebsocket&) = delete;

    void demarrer();
    // Transactions in flight get a grace period, then every connection closes.
    void arreter();
    std::uint16_t accPort() const { return mPort; }

    // Any thread: a request to a connected peer (DestinataireWSNonConnecte otherwise).
    std::future<MessageWs> requete(std::string_view iInterlocuteur, std::string_view iMethode, const Json& iParams,
                                   std::optional<double> iDelai = std::nullopt, std::vector<Octets> iBlobs = {});
    std::vector<std::string> interlocuteursConnectes() const;

private:
    int rappel(lws* iWsi, lws_callback_reasons iRaison, void* iUtilisateur, void* iEntree, std::size_t iTaille);
    int confirmerMiseANiveau(lws* iWsi);
    void surEtablie(lws* iWsi);
    void surFermee(lws* iWsi);
    void surStop();

    boost::asio::thread_pool& mPool;
    OptionsServeurWebsocket mOptions;
    VerificateurJetonWs mVerificateur;
    AdmissionWs mAdmission;
    std::shared_ptr<const RegistreServicesWs> mServices;
    lws_retry_bo_t mPolitique{};
    lws_token_limits mLimitesChamps{};
    std::unique_ptr<ThreadBoucleEvenements> mBoucle;
    std::unique_ptr<AsyncTpRegulateur> mRegulateur;
    std::uint16_t mPort = 0;

    // Loop thread only.
    std::unordered_map<lws*, Json> mAdmis;
    std::unordered_map<lws*, std::shared_ptr<SessionWs>> mSessions;

    mutable std::mutex mMutex;
    std::map<std::string, std::shared_ptr<JsonRpcMixinProtocole>, std::less<>> mInterlocuteurs;
};

}  // namespace olvex
