#pragma once
// The agents connected to the server's WebSocket endpoint. After each connection the server
// asks the agent for its information and records its sender public key and, for an agent whose
// share the server granted at linking, its address, port and free space; such an agent whose
// sharing is not active yet is asked to activate it. Disconnections are recorded too.
//
// The rest of the server calls a connected target's methods through `appeler`, whichever server
// process of the store holds the target's connection (relais_frontaux_sc).
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontaux_sc.hpp"
#include "identite_sc.hpp"
#include "magasin_sc.hpp"
#include "reseau/websocket_serveur.hpp"

namespace olvex::sc {

class RelaisFrontaux;

// Time limit of a call to a target when the caller gives none, seconds.
inline constexpr double kDelaiAppelCible = 60.0;
// An agent is pinged after this many seconds without an answer to the previous ping, and its
// connection is closed (the target counts as disconnected, and is no longer allocated) once it
// has answered none for `kDelaiSilenceAgent` seconds: a frozen process keeps its socket open. It
// connects again as soon as it runs.
inline constexpr unsigned kIntervallePingAgent = 5;
inline constexpr unsigned kDelaiSilenceAgent = 15;

class CiblesConnectees {
public:
    // Listens on the loopback interface, on any free port, over TLS with the server's
    // certificate; `iServices` are the methods the agents may call on the server.
    CiblesConnectees(MagasinSC& ioMagasin, const IdentiteSC& iIdentite, boost::asio::thread_pool& ioPool,
                     const RegistreSignatures& iRegistre, RegistreFrontaux& ioFrontaux, RelaisFrontaux& ioRelais,
                     const std::vector<std::shared_ptr<InterfaceServiceWebSocket>>& iServices);
    ~CiblesConnectees();
    CiblesConnectees(const CiblesConnectees&) = delete;
    CiblesConnectees& operator=(const CiblesConnectees&) = delete;

    void demarrer();
    void arreter();
    std::uint16_t accPort() const { return mServeur->accPort(); }

    // Any thread: calls a method of a connected target and waits for its answer (JSON result
    // and blobs). Raises DestinataireWSNonConnecte when the target is not connected,
    // ErreurDurantAppelJrpc when it answers with an error, and a time-out past `iDelai` seconds.
    MessageWs appeler(const std::string& iIdCible, std::string_view iMethode, const Json& iParams,
                      std::vector<Octets> iBlobs = {}, double iDelai = kDelaiAppelCible);
    // The same over this process's own connection only.
    MessageWs appelerIci(const std::string& iIdCible, std::string_view iMethode, const Json& iParams,
                         std::vector<Octets> iBlobs = {}, double iDelai = kDelaiAppelCible);
    // The agents connected now, to any server process of the store.
    std::vector<std::string> connectees() const;
    // Those connected to this process.
    std::vector<std::string> connecteesIci() const;
    // Any thread: asks a target to delete blocks. Answers those it confirms among the ones asked
    // for, and its failures (block, reason); a malformed answer raises, as a failed call does.
    struct SuppressionBlocs {
        std::vector<std::string> supprimes;
        std::vector<std::pair<std::string, std::string>> echecs;
    };
    SuppressionBlocs supprimerBlocs(const std::string& iIdCible, const std::vector<std::string>& iBlocs);

private:
    void surConnexion(const std::string& iIdAgent);
    void surDeconnexion(const std::string& iIdAgent);
    // Share information, activation when due, and the record; on a worker thread.
    void accueillir(const std::string& iIdAgent, std::uint64_t iGeneration);
    bool generationCourante(const std::string& iIdAgent, std::uint64_t iGeneration) const;
    // The sender public key comes only from the agent's own authenticated connection: the key
    // that opens the boxes of its binaries is recorded with each version it registers.
    void enregistrerSignatureExpediteur(const std::string& iIdAgent, std::uint64_t iGeneration, const Json& iInfos);

    MagasinSC& mMagasin;
    boost::asio::thread_pool& mPool;
    RegistreFrontaux& mFrontaux;
    RelaisFrontaux& mRelais;
    std::unique_ptr<ServeurWebsocket> mServeur;
    // Each connection and disconnection of an agent starts a new generation: work of an older
    // one records nothing.
    mutable std::mutex mMutex;
    std::map<std::string, std::uint64_t, std::less<>> mGenerations;
};

}  // namespace olvex::sc
