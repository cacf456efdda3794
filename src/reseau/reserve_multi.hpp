#pragma once
// Multi handles kept from one batch of transfers to the next with their open connections, so that
// blocks sent to the same storage targets do not each pay a TCP and TLS set-up.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "reseau/pilote_multi.hpp"
#include "reseau/transfert_http.hpp"

namespace olvex {

// Scheme, host and port of a URL, as libcurl matches connections; none for an unreadable URL.
std::optional<std::string> destination(const std::string& iUrl);

struct PiloteReserve {
    std::unique_ptr<PiloteMulti> pilote;
    // Per destination ("scheme://host:port"), the trust its kept connections were verified
    // against; none when the driver must not be kept.
    std::optional<std::map<std::string, std::string>> liaisons;
};

class ReserveMulti {
public:
    static ReserveMulti& instance();

    // A driver whose kept connections may carry every request given: each was verified against the
    // same trust (authority file contents and expected certificate name) as the request that will
    // reuse it. The requests are then marked so that they may reuse and keep connections.
    PiloteReserve prendre(std::span<RequeteHttp> ioRequetes);
    // Takes back a driver once all its transfers are gone.
    void rendre(PiloteReserve iPilote);

private:
    ReserveMulti() = default;

    std::mutex mMutex;
    std::vector<PiloteReserve> mInactifs;
};

}  // namespace olvex
