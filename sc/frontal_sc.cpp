#include "frontal_sc.hpp"

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <string_view>
#include <thread>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "reseau/reseau_utilitaires.hpp"

namespace olvex::sc {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// As the HTTP listener's own header limit: a longer head is refused there anyway.
constexpr std::size_t kTailleMaxEntete = 64 * 1024;
// A client that opens a connection and sends no request head is dropped after this.
constexpr auto kDelaiEntete = std::chrono::seconds(30);
constexpr std::size_t kTailleTampon = 64 * 1024;

// The path of the request line "METHOD target HTTP/x", without its query.
std::string_view cheminRequete(std::string_view iEntete) {
    const auto debut = iEntete.find(' ');
    if (debut == std::string_view::npos) return {};
    const auto fin = iEntete.find_first_of(" ?\r", debut + 1);
    if (fin == std::string_view::npos) return {};
    return iEntete.substr(debut + 1, fin - debut - 1);
}

void fermer(tcp::socket& ioSocket) {
    boost::system::error_code ignore;
    ioSocket.close(ignore);
}

void fermer(ssl::stream<tcp::socket>& ioFlux) { fermer(ioFlux.next_layer()); }

// Copies one direction until it ends; the end of either direction closes both connections.
// Cancelling the other direction is not enough: a TLS stream's pending read ignores it, and
// the relayed connection would stay open after its client is gone.
template <typename Source, typename Destination>
asio::awaitable<void> pomper(Source& ioSource, Destination& ioDestination) {
    std::array<char, kTailleTampon> tampon;
    try {
        for (;;) {
            const auto n = co_await ioSource.async_read_some(asio::buffer(tampon), asio::use_awaitable);
            co_await asio::async_write(ioDestination, asio::buffer(tampon.data(), n), asio::use_awaitable);
        }
    } catch (...) {
        fermer(ioSource);
        fermer(ioDestination);
        throw;
    }
}

ssl::context contexteServeur(const OptionsFrontal& iOptions) {
    ssl::context oContexte(ssl::context::tls_server);
    oContexte.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    std::string chaine = iOptions.certificat;
    if (!iOptions.chaine.empty()) chaine += "\n" + iOptions.chaine;
    oContexte.use_certificate_chain(asio::buffer(chaine));
    oContexte.use_private_key(asio::buffer(iOptions.cle), ssl::context::pem);
    return oContexte;
}

ssl::context contexteClient(const OptionsFrontal& iOptions) {
    ssl::context oContexte(ssl::context::tls_client);
    oContexte.add_certificate_authority(asio::buffer(iOptions.certAC));
    oContexte.set_verify_mode(ssl::verify_peer);
    oContexte.set_verify_callback(ssl::host_name_verification(iOptions.hoteCertificat));
    return oContexte;
}

}  // namespace

struct FrontalSC::Impl {
    explicit Impl(const OptionsFrontal& iOptions)
        : options(iOptions), tlsServeur(contexteServeur(iOptions)), tlsClient(contexteClient(iOptions)), accepteur(contexte) {
        const tcp::endpoint point(asio::ip::make_address(options.adresse), options.port);
        accepteur.open(point.protocol());
        accepteur.set_option(tcp::acceptor::reuse_address(true));
        accepteur.bind(point);
        accepteur.listen();
        port = accepteur.local_endpoint().port();
        asio::co_spawn(contexte, accepter(), asio::detached);
        fil = std::thread([this] { contexte.run(); });
    }

    asio::awaitable<void> accepter() {
        for (;;) {
            auto [erreur, socket] = co_await accepteur.async_accept(asio::as_tuple(asio::use_awaitable));
            if (erreur == asio::error::operation_aborted) co_return;
            if (erreur) {
                TRACE_AVERTISSEMENT("Échec d'acceptation d'une connexion : {}", erreur.message());
                continue;
            }
            asio::co_spawn(contexte, servir(std::move(socket)), asio::detached);
        }
    }

    // Handshake and request head within the delay, then relay until either side closes.
    asio::awaitable<void> servir(tcp::socket iSocket) {
        sansNagle(iSocket);
        ssl::stream<tcp::socket> client(std::move(iSocket), tlsServeur);
        asio::streambuf entete(kTailleMaxEntete);
        try {
            asio::steady_timer minuteur(contexte, kDelaiEntete);
            minuteur.async_wait([&client](const boost::system::error_code& iErreur) {
                if (!iErreur) client.lowest_layer().close();
            });
            co_await client.async_handshake(ssl::stream_base::server, asio::use_awaitable);
            co_await asio::async_read_until(client, entete, "\r\n\r\n", asio::use_awaitable);
            minuteur.cancel();
        } catch (const boost::system::system_error& e) {
            TRACE_DEBUG("Connexion abandonnée avant sa requête : {}", e.what());
            co_return;
        }
        const std::string debut(asio::buffers_begin(entete.data()), asio::buffers_end(entete.data()));
        const bool websocket = cheminRequete(debut) == kCheminWebsocket;
        try {
            if (websocket) {
                ssl::stream<tcp::socket> amont(contexte, tlsClient);
                SSL_set_tlsext_host_name(amont.native_handle(), options.hoteCertificat.c_str());
                co_await amont.lowest_layer().async_connect({asio::ip::address_v4::loopback(), options.portWebsocket},
                                                            asio::use_awaitable);
                sansNagle(amont.next_layer());
                co_await amont.async_handshake(ssl::stream_base::client, asio::use_awaitable);
                co_await asio::async_write(amont, entete.data(), asio::use_awaitable);
                co_await (pomper(client, amont) || pomper(amont, client));
            } else {
                tcp::socket amont(contexte);
                co_await amont.async_connect({asio::ip::address_v4::loopback(), options.portHttp}, asio::use_awaitable);
                sansNagle(amont);
                co_await asio::async_write(amont, entete.data(), asio::use_awaitable);
                co_await (pomper(client, amont) || pomper(amont, client));
            }
        } catch (const boost::system::system_error& e) {
            // The normal end of a relayed connection is one side closing it.
            TRACE_DEBUG("Fin d'une connexion relayée ({}) : {}", websocket ? "websocket" : "http", e.what());
        }
    }

    OptionsFrontal options;
    asio::io_context contexte{1};
    ssl::context tlsServeur;
    ssl::context tlsClient;
    tcp::acceptor accepteur;
    std::uint16_t port = 0;
    std::thread fil;
};

FrontalSC::FrontalSC(const OptionsFrontal& iOptions) {
    try {
        mImpl = std::make_unique<Impl>(iOptions);
    } catch (const std::exception& e) {
        ErreurConfiguration erreur({.titre = "Impossible d'ouvrir le port public du serveur central",
                                    .publiques = Json{{"adresse", iOptions.adresse}, {"port", iOptions.port}},
                                    .specialisation = CodeErreur::configurationInvalide});
        erreur.definirCause(e);
        throw erreur;
    }
    TRACE_INFO("Port public du serveur central ouvert sur {}:{}.", iOptions.adresse, mImpl->port);
}

FrontalSC::~FrontalSC() { arreter(); }

std::uint16_t FrontalSC::accPort() const { return mImpl->port; }

void FrontalSC::arreter() {
    if (!mImpl || !mImpl->fil.joinable()) return;
    mImpl->contexte.stop();
    mImpl->fil.join();
}

}  // namespace olvex::sc
