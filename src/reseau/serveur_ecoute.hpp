#pragma once
// The HTTP(S) listener of a server: binds, reads requests within the body and header limits,
// hands each to the HTTP application on one of its worker threads and writes the answer.
//
// TLS material is loaded from memory into the TLS context: nothing is written to disk.
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "reseau/serveur_http_vorlane.hpp"

namespace olvex {

struct OptionsEcoute {
    std::string hote;
    // 0 takes a free port (see `accPort`).
    std::uint16_t port = 0;
    std::size_t limiteCorps = 0;
    std::size_t limiteEntete = 0;
    std::size_t nbThreads = 1;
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
