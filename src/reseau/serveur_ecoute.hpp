#pragma once
// The HTTP(S) listener of a server: binds, reads requests within the body and header limits,
// hands each to the HTTP application on one of its worker threads and writes the answer.
//
// TLS material is loaded from memory into the TLS context: nothing is written to disk.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "reseau/serveur_http_vorlane.hpp"

namespace olvex {

// A slow client holds a connection for this long at most before its request head is in; the
// whole head counts, not each wait for data.
inline constexpr std::chrono::milliseconds kDelaiEnteteDefaut{30000};
// Connections of one client address waiting for a request head (new, between two requests, or
// receiving a head); more are closed as they arrive.
inline constexpr std::size_t kMaxAttentesParAdresseDefaut = 128;

struct OptionsEcoute {
    std::string hote;
    // 0 takes a free port (see `accPort`).
    std::uint16_t port = 0;
    std::size_t limiteCorps = 0;
    std::size_t limiteEntete = 0;
    std::size_t nbThreads = 1;
    // Requests for this path (its query aside) run on threads of their own, so that they are
    // answered while every other service thread waits; empty or no thread: none set apart.
    std::string cheminReserve;
    std::size_t nbThreadsReserves = 0;
    // From the connection (its TLS handshake included) or the end of the previous answer to the
    // end of the request head.
    std::chrono::milliseconds delaiEntete = kDelaiEnteteDefaut;
    // 0: no cap (a listener behind a relay sees one address for every client).
    std::size_t maxAttentesParAdresse = kMaxAttentesParAdresseDefaut;
    // PEM texts; TLS is on when both the certificate and the key are given.
    std::optional<std::string> certificat;
    std::optional<std::string> cle;
    std::optional<std::string> chaine;
};

class AdaptateurEcouteHttp {
public:
    // Builds the TLS context and binds; a bad certificate or key, or an address that cannot be
    // bound, is an ErreurConfiguration. The application must outlive the listener.
    AdaptateurEcouteHttp(const ServeurHTTPVorlane& iApp, OptionsEcoute iOptions);
    ~AdaptateurEcouteHttp();
    AdaptateurEcouteHttp(const AdaptateurEcouteHttp&) = delete;
    AdaptateurEcouteHttp& operator=(const AdaptateurEcouteHttp&) = delete;

    std::uint16_t accPort() const;
    bool accTls() const;

    // Starts serving on a dedicated thread; the future completes when the listener has stopped.
    std::future<void> lancer();
    // Stops accepting, ends idle connections and lets the requests in progress finish. Any thread.
    void arreter();

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace olvex
