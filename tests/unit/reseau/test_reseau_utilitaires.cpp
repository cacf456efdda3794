/*
 * Checks the network helpers on the local machine: splitting text into address and port,
 * bracketing IPv6 addresses, resolving names, finding a free port and probing one until it opens.
 * The probe test needs its steps in order, since the port it finds is first probed closed, then
 * opened by Ecoute, released, and opened again from a thread while the probe is waiting. The last
 * test fixes the error that the UPnP call gives while the feature is disabled.
 */
#include "reseau/reseau_utilitaires.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commun/probleme.hpp"

namespace olvex {
namespace {

// A listening socket on 127.0.0.1, open for the object's lifetime.
class Ecoute {
public:
    // Failure is not thrown but kept in mOuverte, for the caller to test. SO_REUSEADDR is set
    // before bind so that the same port can be bound a second time, even if connections from the
    // first use are still winding down.
    explicit Ecoute(std::uint16_t iPort) : mFd(::socket(AF_INET, SOCK_STREAM, 0)) {
        int oui = 1;
        ::setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &oui, sizeof(oui));
        sockaddr_in adresse{};
        adresse.sin_family = AF_INET;
        adresse.sin_port = htons(iPort);
        adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The && keeps listen from running on a socket whose bind failed.
        mOuverte = ::bind(mFd, reinterpret_cast<sockaddr*>(&adresse), sizeof(adresse)) == 0 && ::listen(mFd, 4) == 0;
    }
    ~Ecoute() { ::close(mFd); }
    bool ouverte() const { return mOuverte; }

private:
    int mFd;
    bool mOuverte = false;
};

TEST(ReseauUtilitaires, AdressesEtPorts) {
    struct Cas {
        std::string texte;
        IpPort attendu;
    };
    // No port (nullopt) and port 0 are different results. Addresses come back in canonical form,
    // so the long spelling of the loopback address becomes ::1, and an unbracketed IPv6 address is
    // taken whole because its colons could not be told from a port separator.
    const std::vector<Cas> cas{
        {"127.0.0.1", {"127.0.0.1", std::nullopt}},
        {"127.0.0.1:0", {"127.0.0.1", 0}},
        {"127.0.0.1:1", {"127.0.0.1", 1}},
        {"[::1]:8443", {"::1", 8443}},
        {"::1", {"::1", std::nullopt}},
        {"0:0:0:0:0:0:0:1", {"::1", std::nullopt}},
        {"0.0.0.0:9000", {"0.0.0.0", 9000}},
        {"localhost:1", {"127.0.0.1", 1}},
        {"[::1]", {"::1", std::nullopt}},
        {"10.0.0.1:65535", {"10.0.0.1", 65535}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(urlVersIpPort(c.texte), c.attendu);
    }
    // 65536 is one above the largest port. Brackets are reserved for IPv6, so a bracketed host
    // name is refused, as are an unclosed bracket, text between the bracket and the port, and an
    // empty host.
    for (const std::string texte : {"127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:8a", "[::1", "[::1]x80",
                                    "[localhost]:1", ":80"}) {
        SCOPED_TRACE(texte);
        EXPECT_THROW(urlVersIpPort(texte), ErreurEntree);
    }
}

TEST(ReseauUtilitaires, Ip6EntreCrochets) {
    EXPECT_EQ(encSiIp6("0:0:0:0:0:0:0:1"), "[::1]");
    // In full this is 2001:db8:0:0:1:0:0:1. Of the two equal runs of zeros, the canonical form
    // shortens the first one, and it uses lower case.
    EXPECT_EQ(encSiIp6("2001:DB8:0:0:1::1"), "[2001:db8::1:0:0:1]");
    EXPECT_EQ(encSiIp6("10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(encSiIp6("host"), "host");
}

TEST(ReseauUtilitaires, Resolution) {
    EXPECT_EQ(resoudreURL("localhost"), "127.0.0.1");
    EXPECT_EQ(resoudreURL("127.0.0.1"), "127.0.0.1");
    // The .invalid domain is reserved and does not resolve.
    EXPECT_THROW(resoudreURL("nom-qui-n-existe-pas.invalid"), ErreurTraitement);
    in_addr adresse{};
    // The address depends on the machine, so just its form is checked: inet_pton returns 1 for a
    // well-formed IPv4 address.
    EXPECT_EQ(::inet_pton(AF_INET, trouverIpPublique().c_str(), &adresse), 1);
}

TEST(ReseauUtilitaires, PortLibrePuisSonde) {
    // The port is free at this moment but not reserved, which is why the probe that follows finds
    // it closed.
    const std::uint16_t port = trouverPortSurInterface("localhost");
    EXPECT_GT(port, 0);
    EXPECT_FALSE(portEstOuvert(port, 0.2, "127.0.0.1", 0.05));
    {
        // The block closes this socket at its end, so that the thread below can bind the same
        // port.
        Ecoute ecoute(port);
        ASSERT_TRUE(ecoute.ouverte());
        EXPECT_TRUE(portEstOuvert(port, 1.0, "localhost"));
    }

    // A port that opens while the probe waits.
    std::thread ouverture([port] {
        // The port opens about 0.3 s after the start, within the probe's limit of 2.0, and stays
        // open for 3 s so that it cannot close before the probe has seen it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Ecoute ecoute(port);
        std::this_thread::sleep_for(std::chrono::seconds(3));
    });
    EXPECT_TRUE(portEstOuvert(port, 2.0, "127.0.0.1", 0.1));
    ouverture.join();

    try {
        // The address comes from a range reserved for documentation, so no local interface should
        // carry it and no port can be bound on it.
        trouverPortSurInterface("203.0.113.5");
        ADD_FAILURE() << "adresse non locale acceptée";
    } catch (const ErreurConfiguration& e) {
        EXPECT_EQ(e.accTitre(), "Impossible de trouver un port libre sur l'hôte");
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::upnpAucunPortInterneDisponible));
        EXPECT_EQ(e.accPrivees().at("adresse"), "203.0.113.5");
    }
}

TEST(ReseauUtilitaires, UpnpDesactive) {
    // Called twice: EXPECT_THROW makes sure that something is thrown, since the try block alone
    // would pass silently if nothing were, and the second call gives access to the title.
    const auto appel = [] { configurerUpnp("bail", 3600, 8443); };
    EXPECT_THROW(appel(), ErreurConfiguration);
    try {
        appel();
    } catch (const ErreurConfiguration& e) {
        EXPECT_EQ(e.accTitre(), "La fonctionalité Upnpnc a été temporairement désactivée.");
    }
}

}  // namespace
}  // namespace olvex
