#pragma once
// The server's one public TLS port. Agents reach the HTTPS services and the WebSocket endpoint
// "/ws" at the same address; each connection's first request head, due within a delay, picks
// the listener it goes to. Then the bytes flow both ways untouched, but for the frames a client
// sends on "/ws": one that breaks the protocol closes the connection with a protocol error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace olvex::sc {

struct OptionsFrontal {
    std::string adresse;
    std::uint16_t port = 0;  // 0: any free port (see accPort)
    // PEM texts presented to the agents.
    std::string certificat;
    std::string cle;
    std::string chaine;
    // Listeners on the loopback interface: the HTTP services in clear, the WebSocket endpoint
    // over TLS with the same certificate, checked against the authority under `hoteCertificat`.
    std::uint16_t portHttp = 0;
    std::uint16_t portWebsocket = 0;
    std::string certAC;
    std::string hoteCertificat;
    // The HTTP listener's own head limit: a head that long is handed to it whole, so that it
    // answers the refusal itself.
    std::size_t limiteEntete = 1024 * 1024;
};

// The path of the WebSocket endpoint.
inline constexpr std::string_view kCheminWebsocket = "/ws";

class FrontalSC {
public:
    // Binds and starts serving at once; raises ErreurConfiguration when it cannot.
    explicit FrontalSC(const OptionsFrontal& iOptions);
    ~FrontalSC();
    FrontalSC(const FrontalSC&) = delete;
    FrontalSC& operator=(const FrontalSC&) = delete;

    std::uint16_t accPort() const;
    // Closes the port and every relayed connection.
    void arreter();

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace olvex::sc
