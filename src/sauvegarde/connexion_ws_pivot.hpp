#pragma once
// A backup run from the command line has no WebSocket connection to the central server: when its
// segments are to be relayed over the WebSocket, the run opens one of its own for its duration.
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>

#include "commun/configuration.hpp"
#include "reseau/websocket_client.hpp"

namespace olvex {

class ConnexionWsPivot {
public:
    // Connects to `urlWS` as the agent, with a token signed by its private key. Nothing, after a
    // warning, when the connection cannot be established: the segments then go over HTTP.
    static std::unique_ptr<ConnexionWsPivot> ouvrir(const Configuration& iConfig, const std::string& iIdAgent,
                                                    const std::string& iClePrivee);

    ConnexionWsPivot(const Configuration& iConfig, const std::string& iIdAgent, const std::string& iClePrivee);
    ~ConnexionWsPivot();
    ConnexionWsPivot(const ConnexionWsPivot&) = delete;
    ConnexionWsPivot& operator=(const ConnexionWsPivot&) = delete;

    ClientWebsocket& client() { return mClient; }

private:
    boost::asio::thread_pool mPool;
    ClientWebsocket mClient;
};

}  // namespace olvex
