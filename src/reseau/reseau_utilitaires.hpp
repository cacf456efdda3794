#pragma once
// Network helpers: name resolution, the local address used toward the network, host-and-port
// parsing (IPv6 included), free-port discovery and a port probe with a deadline.
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace olvex {

// The host's IPv4 address from the system resolver.
std::string resoudreURL(std::string_view iHote);

// The local IPv4 address the system would send from toward the network (the route to the
// limited broadcast address; nothing is sent).
std::string trouverIpPublique();

// An IPv6 address in its canonical compressed form between square brackets, ready for a URL;
// any other text unchanged.
std::string encSiIp6(std::string_view iHote);

struct IpPort {
    std::string ip;
    std::optional<std::uint16_t> port;
    bool operator==(const IpPort&) const = default;
};

// A listening address: an IP address alone, or host[:port] with an IPv6 host in brackets; a
// host name is resolved to IPv4. A malformed text or port raises ErreurEntree.
IpPort urlVersIpPort(std::string_view iTexte);

// A port the system gives on that local address; nothing keeps it reserved afterwards.
std::uint16_t trouverPortSurInterface(std::string_view iAdresse);

// Whether a TCP connection to the port can be made before the deadline (seconds), trying again
// after each pause.
bool portEstOuvert(std::uint16_t iPort, double iEcheance, std::string_view iAdresse = "localhost",
                   double iPause = 1.0);

// Switches Nagle's algorithm off: a message written in pieces (or relayed as it arrives) would
// otherwise have its last piece held until the peer's delayed acknowledgement, tens of
// milliseconds per exchange. A refusal is only traced.
void sansNagle(boost::asio::ip::tcp::socket& ioSocket);

// Automatic router configuration is switched off: always raises ErreurConfiguration.
[[noreturn]] void configurerUpnp(std::string_view iNomBail, int iDureeBail,
                                 std::optional<std::uint16_t> iPortForce = std::nullopt);

}  // namespace olvex
