#pragma once
// The JSON-RPC protocol bound to one WebSocket connection, the same on both ends: it serves the
// peer's requests with the registered services and sends this side's requests to the peer.
//
// Incoming messages are sorted on the loop thread: results and errors complete their pending
// request there (so that answers never wait for a worker), requests go to a worker. The pending
// requests are touched only on the loop thread.
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commun/probleme.hpp"
#include "reseau/boucle_evenements.hpp"
#include "reseau/types_ws.hpp"
#include "reseau/websocket_connexion.hpp"
#include "reseau/websocket_service.hpp"

namespace olvex {

// A request of this side that got no answer within its time limit.
class DelaiRequeteWSDepasse : public ErreurTraitement {
public:
    DelaiRequeteWSDepasse(std::string_view iMethode, double iDelai, std::string_view iInterlocuteur);
    std::string_view nomClasse() const override { return "DelaiRequeteWSDepasse"; }
};

class JsonRpcMixinProtocole : public std::enable_shared_from_this<JsonRpcMixinProtocole> {
public:
    static constexpr std::string_view kRaisonSurexception = "Surexception inconnue";

    // `iIdInstance` is this side's name in error documents; the peer is named and given its
    // role by whoever authenticated it.
    JsonRpcMixinProtocole(std::shared_ptr<ConnexionWs> iConnexion, ThreadBoucleEvenements& ioBoucle,
                          std::shared_ptr<const RegistreServicesWs> iServices, std::string iIdInstance,
                          std::string iPerfInterlocuteur, std::string iRoleInterlocuteur);
    JsonRpcMixinProtocole(const JsonRpcMixinProtocole&) = delete;
    JsonRpcMixinProtocole& operator=(const JsonRpcMixinProtocole&) = delete;

    // Loop thread: one incoming message. Results and errors complete their request; protocol
    // violations close the connection (1011); a request is returned for `gererAppelEtRepondre`.
    std::optional<MessageWs> procEntree(std::vector<Octets> iParties);
    // Worker thread: serves the request and sends its answer (or its error object), waiting
    // until it is written. Never raises.
    void gererAppelEtRepondre(MessageWs iRequete);
    // Worker thread: the encoded answer to a request. Failures come out as ErreurTraitementJrpc.
    std::vector<Octets> traiterRequete(MessageWs iRequete);

    // Any thread: sends a request; the result is the peer's "result" with its blobs. Fails with
    // FermetureSocketWS when the connection closes first, DelaiRequeteWSDepasse past the time
    // limit (seconds), ErreurDurantAppelJrpc when the peer answers with an error.
    std::future<MessageWs> coroutReq(std::string_view iMethode, const Json& iParams, std::vector<Octets> iBlobs = {},
                                     std::optional<double> iDelai = std::nullopt);
    // Loop thread: the connection has ended.
    void echouerRequetesEnAttente();

    const std::string& accPerfInterlocuteur() const { return mPerfInterlocuteur; }
    const std::string& accRoleInterlocuteur() const { return mRoleInterlocuteur; }
    const std::string& accIdInstance() const { return mIdInstance; }
    const std::shared_ptr<ConnexionWs>& accConnexion() const { return mConnexion; }

private:
    struct RequeteEnAttente {
        std::shared_ptr<std::promise<MessageWs>> promesse;
        std::optional<ThreadBoucleEvenements::IdMinuteur> minuteur;
    };

    void envoyerRequete(const std::string& iId, std::string iMethode, std::vector<Octets> iParties,
                        std::shared_ptr<std::promise<MessageWs>> iPromesse, std::optional<double> iDelai);
    void traiterRep(MessageWs iMessage);
    void traiterErreur(const MessageWs& iMessage);
    void echouer(const std::string& iId, std::exception_ptr iErreur);
    std::optional<RequeteEnAttente> retirer(const std::string& iId);
    void fermerSurErreur(std::string_view iJournal, const std::string& iRaison);

    std::shared_ptr<ConnexionWs> mConnexion;
    ThreadBoucleEvenements& mBoucle;
    std::shared_ptr<const RegistreServicesWs> mServices;
    std::string mIdInstance;
    std::string mPerfInterlocuteur;
    std::string mRoleInterlocuteur;
    std::unordered_map<std::string, RequeteEnAttente> mEnAttente;
};

}  // namespace olvex
