/*
 * Turns host names and "host:port" texts into IP addresses and ports, and probes TCP ports, with
 * the system's socket calls. Name lookups go through one wrapper around getaddrinfo, whose list is
 * owned by a smart pointer and must outlive every address read from it. Text is first tried as a
 * literal IP address and handed to the resolver only when it is not one. No state is kept between
 * calls; most failures are raised as the program's own errors, while the port probe answers false.
 */
#include "reseau/reseau_utilitaires.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "commun/descripteur.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace olvex {
namespace {

using Horloge = std::chrono::steady_clock;

struct SupprimeurAddrinfo {
    void operator()(addrinfo* iListe) const { ::freeaddrinfo(iListe); }
};
using ListeAdresses = std::unique_ptr<addrinfo, SupprimeurAddrinfo>;

// The resolver's answers, or its error code.
std::pair<ListeAdresses, int> resoudre(const std::string& iHote, const char* iService, int iFamille) {
    addrinfo indications{};
    indications.ai_family = iFamille;
    // Without a socket type, the resolver would repeat each address once per type.
    indications.ai_socktype = SOCK_STREAM;
    addrinfo* liste = nullptr;
    const int code = ::getaddrinfo(iHote.c_str(), iService, &indications, &liste);
    // After a failure the list is not to be read or freed, so the result holds null and callers
    // test the code or the pointer.
    return {ListeAdresses(code == 0 ? liste : nullptr), code};
}

// Expects an IPv4 or IPv6 address: whatever is not AF_INET is read as IPv6. The buffer has the
// IPv6 size, which fits both.
std::string texteAdresse(const sockaddr* iAdresse) {
    char texte[INET6_ADDRSTRLEN] = {};
    const void* brut = iAdresse->sa_family == AF_INET
        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(iAdresse)->sin_addr)
        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(iAdresse)->sin6_addr);
    if (!::inet_ntop(iAdresse->sa_family, brut, texte, sizeof(texte))) return {};
    return texte;
}

// The canonical text of an IP address, or nothing when the text is not one.
std::optional<std::string> ipCanonique(const std::string& iTexte) {
    in_addr v4{};
    if (::inet_pton(AF_INET, iTexte.c_str(), &v4) == 1) {
        char texte[INET_ADDRSTRLEN] = {};
        return std::string(::inet_ntop(AF_INET, &v4, texte, sizeof(texte)));
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, iTexte.c_str(), &v6) == 1) {
        char texte[INET6_ADDRSTRLEN] = {};
        return std::string(::inet_ntop(AF_INET6, &v6, texte, sizeof(texte)));
    }
    return std::nullopt;
}

[[noreturn]] void adresseInvalide(std::string_view iTexte, std::string_view iRaison) {
    throw ErreurEntree({.titre = "Adresse réseau invalide",
                        .details = std::string(iRaison),
                        .publiques = Json{{"adresse", iTexte}},
                        .specialisation = CodeErreur::argumentInvalide});
}

// An empty port means none, so "hote:" reads like "hote". The limit of five digits keeps stoul
// from overflowing; 99999 passes it and is refused by the range test, while 0 is accepted.
std::optional<std::uint16_t> lirePort(std::string_view iTexte, std::string_view iPort) {
    if (iPort.empty()) return std::nullopt;
    if (iPort.size() > 5 || !std::ranges::all_of(iPort, [](char c) { return c >= '0' && c <= '9'; }))
        adresseInvalide(iTexte, "Le port doit être un nombre de 0 à 65535.");
    const unsigned long port = std::stoul(std::string(iPort));
    if (port > 65535) adresseInvalide(iTexte, "Le port doit être un nombre de 0 à 65535.");
    return static_cast<std::uint16_t>(port);
}

// One connection attempt to any address of the host, within the time left.
bool connexionPossible(const std::string& iAdresse, std::uint16_t iPort, Horloge::time_point iLimite) {
    auto [liste, code] = resoudre(iAdresse, std::to_string(iPort).c_str(), AF_UNSPEC);
    if (code != 0) return false;
    for (const addrinfo* a = liste.get(); a; a = a->ai_next) {
        // Non-blocking, so that connect() returns at once and poll() below bounds the wait.
        Descripteur socket(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!socket.valide()) continue;
        if (::connect(socket.fd(), a->ai_addr, a->ai_addrlen) == 0) return true;
        if (errno != EINPROGRESS) continue;
        const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(iLimite - Horloge::now());
        pollfd attente{socket.fd(), POLLOUT, 0};
        // At least 1 ms is given: a negative timeout would make poll() wait without end once the
        // limit has passed. A timeout or an error moves on to the next address.
        if (::poll(&attente, 1, static_cast<int>(std::max<std::int64_t>(reste.count(), 1))) != 1) continue;
        // The socket becomes writable when the connection fails as well as when it succeeds;
        // SO_ERROR tells which.
        int erreur = 0;
        socklen_t taille = sizeof(erreur);
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &erreur, &taille) == 0 && erreur == 0) return true;
    }
    return false;
}

}  // namespace

// Asks for IPv4 only and returns the first answer of the resolver.
std::string resoudreURL(std::string_view iHote) {
    auto [liste, code] = resoudre(std::string(iHote), nullptr, AF_INET);
    if (code != 0 || !liste)
        throw ErreurTraitement({.titre = "Le nom d'hôte n'a pas pu être résolu",
                                .publiques = Json{{"hote", iHote}},
                                .privees = Json{{"erreur", ::gai_strerror(code)}}});
    return texteAdresse(liste->ai_addr);
}

// Connecting a UDP socket sends nothing: it only makes the system choose a route, and
// getsockname() then gives the local address of that route. SO_BROADCAST must come first, or
// connecting to the broadcast address is refused.
std::string trouverIpPublique() {
    Descripteur socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int oui = 1;
    sockaddr_in diffusion{};
    diffusion.sin_family = AF_INET;
    diffusion.sin_port = 0;
    diffusion.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    sockaddr_in locale{};
    socklen_t taille = sizeof(locale);
    // The chain stops at the first failing call, so errno below belongs to that call.
    if (!socket.valide() || ::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &oui, sizeof(oui)) != 0 ||
        ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&diffusion), sizeof(diffusion)) != 0 ||
        ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&locale), &taille) != 0)
        throw ErreurTraitement({.titre = "L'adresse locale vers le réseau n'a pas pu être déterminée",
                                .privees = Json{{"erreur", std::strerror(errno)}}});
    return texteAdresse(reinterpret_cast<const sockaddr*>(&locale));
}

// Only a bare IPv6 address is rewritten, in canonical form; names, IPv4 addresses and text already
// in brackets come back unchanged.
std::string encSiIp6(std::string_view iHote) {
    const std::string texte(iHote);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, texte.c_str(), &v6) != 1) return texte;
    return "[" + *ipCanonique(texte) + "]";
}

IpPort urlVersIpPort(std::string_view iTexte) {
    const std::string texte(iTexte);
    // The whole text is tried first, otherwise a bare IPv6 address would be cut at its last colon.
    if (auto ip = ipCanonique(texte)) return {*ip, std::nullopt};

    std::string hote;
    std::string_view port;
    const std::string_view vue(texte);
    if (vue.starts_with('[')) {
        const auto fin = vue.find(']');
        if (fin == std::string_view::npos) adresseInvalide(iTexte, "Crochet fermant manquant.");
        hote = vue.substr(1, fin - 1);
        const std::string_view reste = vue.substr(fin + 1);
        if (!reste.empty() && reste.front() != ':') adresseInvalide(iTexte, "Un port doit suivre l'adresse IPv6.");
        if (!reste.empty()) port = reste.substr(1);
        in6_addr v6{};
        if (::inet_pton(AF_INET6, hote.c_str(), &v6) != 1)
            adresseInvalide(iTexte, "Seule une adresse IPv6 peut être écrite entre crochets.");
    } else {
        // "hote:8080" gives "hote" and "8080"; without a colon the whole text is the host. A colon
        // left in the host, as in "a:b:80", means an IPv6 address without brackets or a malformed
        // text.
        const auto deuxPoints = vue.rfind(':');
        hote = vue.substr(0, deuxPoints);
        if (deuxPoints != std::string_view::npos) port = vue.substr(deuxPoints + 1);
        if (hote.find(':') != std::string::npos)
            adresseInvalide(iTexte, "Une adresse IPv6 suivie d'un port s'écrit entre crochets.");
    }
    if (hote.empty()) adresseInvalide(iTexte, "L'hôte est vide.");
    // The port is checked before any lookup, so a bad one costs no name resolution.
    const auto numero = lirePort(iTexte, port);
    if (auto ip = ipCanonique(hote)) return {*ip, numero};
    return {resoudreURL(hote), numero};
}

// Binds to port 0, for which the system picks a free port, then reads that port back. A failed
// lookup leaves no candidate and ends in the same error as a failure on every address.
std::uint16_t trouverPortSurInterface(std::string_view iAdresse) {
    auto [liste, code] = resoudre(std::string(iAdresse), "0", AF_UNSPEC);
    std::vector<const addrinfo*> candidates;
    for (const addrinfo* a = liste.get(); a; a = a->ai_next) candidates.push_back(a);
    // IPv4 first, as servers of the system listen on it by default.
    std::ranges::stable_partition(candidates, [](const addrinfo* a) { return a->ai_family == AF_INET; });
    for (const addrinfo* a : candidates) {
        Descripteur socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!socket.valide() || ::bind(socket.fd(), a->ai_addr, a->ai_addrlen) != 0) continue;
        sockaddr_storage locale{};
        socklen_t taille = sizeof(locale);
        if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&locale), &taille) != 0) continue;
        const std::uint16_t port = locale.ss_family == AF_INET
            ? ntohs(reinterpret_cast<const sockaddr_in*>(&locale)->sin_port)
            : ntohs(reinterpret_cast<const sockaddr_in6*>(&locale)->sin6_port);
        if (port != 0) return port;
    }
    throw ErreurConfiguration({.titre = "Impossible de trouver un port libre sur l'hôte",
                               .privees = Json{{"adresse", iAdresse}},
                               .specialisation = CodeErreur::upnpAucunPortInterneDisponible});
}

// Durations are in seconds. At least one attempt is made, even with a zero iEcheance, which bounds
// both each attempt and the start of new ones: with 2, an attempt begun at 1.9 may last until 3.9.
bool portEstOuvert(std::uint16_t iPort, double iEcheance, std::string_view iAdresse, double iPause) {
    const auto echeance = std::chrono::duration_cast<Horloge::duration>(std::chrono::duration<double>(iEcheance));
    const std::string adresse(iAdresse);
    const auto debut = Horloge::now();
    for (;;) {
        if (connexionPossible(adresse, iPort, Horloge::now() + echeance)) return true;
        if (Horloge::now() - debut >= echeance) return false;
        std::this_thread::sleep_for(std::chrono::duration<double>(iPause));
    }
}

void sansNagle(boost::asio::ip::tcp::socket& ioSocket) {
    boost::system::error_code erreur;
    ioSocket.set_option(boost::asio::ip::tcp::no_delay(true), erreur);
    // A refusal is only traced, since the connection works without the option.
    if (erreur) TRACE_DEBUG("TCP_NODELAY refusé sur une connexion : {}", erreur.message());
}

void configurerUpnp(std::string_view, int, std::optional<std::uint16_t>) {
    throw ErreurConfiguration({.titre = "La fonctionalité Upnpnc a été temporairement désactivée."});
}

}  // namespace olvex
