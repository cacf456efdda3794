#include "frontal_sc.hpp"

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <sstream>
#include <utility>
#include <string_view>
#include <thread>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "reseau/entete_autorisation.hpp"
#include "reseau/politique_tls.hpp"
#include "reseau/serveur_ecoute.hpp"
#include "reseau/serveur_http_vorlane.hpp"
#include "reseau/suivi_trames_ws.hpp"
#include "reseau/websocket_serveur.hpp"
#include "reseau/reseau_utilitaires.hpp"

namespace olvex::sc {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// What the WebSocket endpoint reads of an upgrade request's head. A longer one is refused here,
// since the endpoint would drop it unanswered.
constexpr std::size_t kTailleMaxRequeteWebsocket = kTailleMaxEnteteWs;
// The endpoint's answer head, followed until it ends within this.
constexpr std::size_t kTailleMaxEnteteWebsocket = 64 * 1024;
// A client that opens a connection and sends no request head is dropped after this; the HTTP
// listener then gives each further head of the connection as long.
constexpr auto kDelaiEntete = kDelaiEnteteDefaut;
constexpr std::size_t kTailleTampon = 64 * 1024;
// After a close frame or a refusal, what the client still sends is read for a while, so that it
// is not lost in a connection reset.
constexpr auto kDelaiVidange = std::chrono::seconds(1);

// The path of the request line "METHOD target HTTP/x", without its query.
std::string_view cheminRequete(std::string_view iEntete) {
    const auto debut = iEntete.find(' ');
    if (debut == std::string_view::npos) return {};
    const auto fin = iEntete.find_first_of(" ?\r", debut + 1);
    if (fin == std::string_view::npos) return {};
    return iEntete.substr(debut + 1, fin - debut - 1);
}

// The answer to an upgrade head too long to relay: the refusal a service would give for its
// "Authorization" field when that alone is too long, otherwise the listener's 431.
std::string refusEnteteWebsocket(std::string_view iTete) {
    namespace http = boost::beast::http;
    auto reponse = refusAutorisationTropLongue(autorisationBrute(iTete));
    if (!reponse)
        reponse = ServeurHTTPVorlane::reponseErreur(
            431, "431 Request Header Fields Too Large: the WebSocket upgrade head exceeds " +
                     std::to_string(kTailleMaxRequeteWebsocket) + " bytes.");
    http::response<http::string_body> message{static_cast<http::status>(reponse->status), 11};
    for (const auto& [nom, valeur] : reponse->entetes) message.insert(nom, valeur);
    message.body() = std::move(reponse->corps);
    message.keep_alive(false);
    message.prepare_payload();
    std::ostringstream oTexte;
    oTexte << message;
    return oTexte.str();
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

// A relayed WebSocket connection: where the frames of each direction stand.
struct RelaisWebsocket {
    SuiviTramesWs montant{SuiviTramesWs::Sens::client};
    SuiviTramesWs descendant{SuiviTramesWs::Sens::serveur};
    // The endpoint's answer head, until complete; frames follow it only after a 101.
    std::string reponse;
    bool reponseLue = false;
    bool misANiveau = false;
    bool ecritureDescendante = false;
    bool fermetureEngagee = false;
};

// The bytes of the endpoint up to where the client may get them: its answer head, then frames
// (up to the end of the one in progress once the client broke the protocol).
std::size_t suivreDescendant(RelaisWebsocket& ioRelais, std::string_view iOctets) {
    const bool arret = ioRelais.montant.accViolation().has_value();
    if (ioRelais.reponseLue) return ioRelais.misANiveau ? ioRelais.descendant.suivre(iOctets, arret) : iOctets.size();
    const auto deja = ioRelais.reponse.size();
    ioRelais.reponse.append(iOctets.substr(0, kTailleMaxEnteteWebsocket));
    const auto fin = ioRelais.reponse.find("\r\n\r\n");
    if (fin == std::string::npos) {
        // An answer head that never ends is no upgrade: its bytes are no frames.
        if (ioRelais.reponse.size() >= kTailleMaxEnteteWebsocket) ioRelais.reponseLue = true;
        return iOctets.size();
    }
    ioRelais.reponseLue = true;
    ioRelais.misANiveau = ioRelais.reponse.starts_with("HTTP/1.1 101 ");
    const auto tete = fin + 4 - deja;
    if (!ioRelais.misANiveau) return iOctets.size();
    return tete + ioRelais.descendant.suivre(iOctets.substr(tete), arret);
}

ssl::context contexteServeur(const OptionsFrontal& iOptions) {
    ssl::context oContexte(ssl::context::tls_server);
    oContexte.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    appliquerPolitiqueTls(oContexte.native_handle());
    std::string chaine = iOptions.certificat;
    if (!iOptions.chaine.empty()) chaine += "\n" + iOptions.chaine;
    oContexte.use_certificate_chain(asio::buffer(chaine));
    oContexte.use_private_key(asio::buffer(iOptions.cle), ssl::context::pem);
    return oContexte;
}

ssl::context contexteClient(const OptionsFrontal& iOptions) {
    ssl::context oContexte(ssl::context::tls_client);
    appliquerPolitiqueTls(oContexte.native_handle());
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
            boost::system::error_code erreurAdresse;
            const auto adresse = socket.remote_endpoint(erreurAdresse).address();
            if (erreurAdresse) continue;
            if (attentes[adresse] >= kMaxAttentesParAdresseDefaut) {
                TRACE_AVERTISSEMENT("Connexion de {} refusée : {} connexions de cette adresse attendent déjà une requête.",
                                    adresse.to_string(), kMaxAttentesParAdresseDefaut);
                continue;
            }
            ++attentes[adresse];
            asio::co_spawn(contexte, servir(std::move(socket), adresse), asio::detached);
        }
    }

    void finAttente(const asio::ip::address& iAdresse) {
        if (auto place = attentes.find(iAdresse); place != attentes.end() && --place->second == 0) attentes.erase(place);
    }

    // Handshake and request head within the delay, then relay until either side closes. A head
    // longer than the HTTP listener takes goes to it as far as it was read: the listener refuses it.
    // An upgrade head longer than the WebSocket endpoint reads is refused here, in the same terms.
    asio::awaitable<void> servir(tcp::socket iSocket, asio::ip::address iAdresse) {
        struct FinAttente {
            Impl& impl;
            asio::ip::address adresse;
            bool active = true;
            void terminer() {
                if (std::exchange(active, false)) impl.finAttente(adresse);
            }
            ~FinAttente() { terminer(); }
        } finAttente{*this, iAdresse};
        sansNagle(iSocket);
        ssl::stream<tcp::socket> client(std::move(iSocket), tlsServeur);
        asio::streambuf entete(std::max(options.limiteEntete, kTailleMaxEnteteWebsocket) + 1);
        try {
            asio::steady_timer minuteur(contexte, kDelaiEntete);
            minuteur.async_wait([&client](const boost::system::error_code& iErreur) {
                if (!iErreur) client.lowest_layer().close();
            });
            co_await client.async_handshake(ssl::stream_base::server, asio::use_awaitable);
            auto [erreur, _] = co_await asio::async_read_until(client, entete, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
            minuteur.cancel();
            if (erreur && erreur != asio::error::not_found) throw boost::system::system_error(erreur);
        } catch (const boost::system::system_error& e) {
            TRACE_DEBUG("Connexion abandonnée avant sa requête : {}", e.what());
            co_return;
        }
        finAttente.terminer();
        const std::string debut(asio::buffers_begin(entete.data()), asio::buffers_end(entete.data()));
        const bool websocket = cheminRequete(debut) == kCheminWebsocket;
        const auto finTete = debut.find("\r\n\r\n");
        if (websocket && (finTete == std::string::npos || finTete + 4 > kTailleMaxRequeteWebsocket)) {
            TRACE_DEBUG("Connexion websocket refusée : en-tête trop long.");
            const auto refus = refusEnteteWebsocket(debut);
            auto [erreur, _] = co_await asio::async_write(client, asio::buffer(refus), asio::as_tuple(asio::use_awaitable));
            if (!erreur) co_await vider(client);
            fermer(client);
            co_return;
        }
        try {
            if (websocket) {
                ssl::stream<tcp::socket> amont(contexte, tlsClient);
                SSL_set_tlsext_host_name(amont.native_handle(), options.hoteCertificat.c_str());
                co_await amont.lowest_layer().async_connect({asio::ip::address_v4::loopback(), options.portWebsocket},
                                                            asio::use_awaitable);
                sansNagle(amont.next_layer());
                co_await amont.async_handshake(ssl::stream_base::client, asio::use_awaitable);
                co_await asio::async_write(amont, asio::buffer(debut.data(), finTete + 4), asio::use_awaitable);
                RelaisWebsocket relais;
                const std::string_view suite = std::string_view(debut).substr(finTete + 4);
                co_await (relayerMontant(client, amont, relais, suite) && relayerDescendant(amont, client, relais));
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

    // The client's frames, checked before the endpoint gets them. A broken rule ends the relay:
    // the close frame goes at once when the client is between two of the endpoint's frames,
    // otherwise once the endpoint's frame in progress has reached it.
    asio::awaitable<void> relayerMontant(ssl::stream<tcp::socket>& ioClient, ssl::stream<tcp::socket>& ioAmont,
                                         RelaisWebsocket& ioRelais, std::string_view iDejaLus) {
        std::array<char, kTailleTampon> tampon;
        std::string_view octets = iDejaLus;
        try {
            for (;;) {
                if (octets.empty()) {
                    const auto n = co_await ioClient.async_read_some(asio::buffer(tampon), asio::use_awaitable);
                    octets = std::string_view(tampon.data(), n);
                }
                const auto valides = ioRelais.montant.suivre(octets);
                if (valides > 0) co_await asio::async_write(ioAmont, asio::buffer(octets.data(), valides), asio::use_awaitable);
                octets = {};
                if (ioRelais.montant.accViolation()) break;
            }
        } catch (const boost::system::system_error&) {
            if (!ioRelais.fermetureEngagee) {
                fermer(ioClient);
                fermer(ioAmont);
            }
            co_return;
        }
        TRACE_AVERTISSEMENT("Connexion websocket fermée pour erreur de protocole : {}", *ioRelais.montant.accViolation());
        if (!ioRelais.ecritureDescendante && ioRelais.descendant.aLaFrontiere()) co_await fermerSurErreur(ioClient, ioAmont, ioRelais);
    }

    asio::awaitable<void> relayerDescendant(ssl::stream<tcp::socket>& ioAmont, ssl::stream<tcp::socket>& ioClient,
                                            RelaisWebsocket& ioRelais) {
        std::array<char, kTailleTampon> tampon;
        try {
            for (;;) {
                if (ioRelais.montant.accViolation()) {
                    if (ioRelais.fermetureEngagee) co_return;
                    if (ioRelais.descendant.aLaFrontiere() || !ioRelais.misANiveau) break;
                }
                const auto n = co_await ioAmont.async_read_some(asio::buffer(tampon), asio::use_awaitable);
                const auto transmis = suivreDescendant(ioRelais, std::string_view(tampon.data(), n));
                ioRelais.ecritureDescendante = true;
                co_await asio::async_write(ioClient, asio::buffer(tampon.data(), transmis), asio::use_awaitable);
                ioRelais.ecritureDescendante = false;
            }
        } catch (const boost::system::system_error&) {
            ioRelais.ecritureDescendante = false;
            if (!ioRelais.montant.accViolation()) {
                fermer(ioClient);
                fermer(ioAmont);
                co_return;
            }
            if (ioRelais.fermetureEngagee) co_return;
        }
        co_await fermerSurErreur(ioClient, ioAmont, ioRelais);
    }

    // The endpoint's connection first, so that nothing more comes from it; then the close frame
    // when the client may read it as one, and the client's connection.
    asio::awaitable<void> fermerSurErreur(ssl::stream<tcp::socket>& ioClient, ssl::stream<tcp::socket>& ioAmont,
                                          RelaisWebsocket& ioRelais) {
        ioRelais.fermetureEngagee = true;
        fermer(ioAmont);
        if (ioRelais.misANiveau && ioRelais.descendant.aLaFrontiere()) {
            const auto trame = trameFermeture(kFermetureErreurProtocole, *ioRelais.montant.accViolation());
            auto [erreur, _] = co_await asio::async_write(ioClient, asio::buffer(trame), asio::as_tuple(asio::use_awaitable));
            if (!erreur) co_await vider(ioClient);
        }
        fermer(ioClient);
    }

    // After a last message, what the client still sends is read and dropped for a while.
    asio::awaitable<void> vider(ssl::stream<tcp::socket>& ioClient) {
        boost::system::error_code ignore;
        ioClient.next_layer().shutdown(tcp::socket::shutdown_send, ignore);
        asio::steady_timer minuteur(contexte, kDelaiVidange);
        minuteur.async_wait([&ioClient](const boost::system::error_code& iErreur) {
            if (!iErreur) fermer(ioClient);
        });
        std::array<char, 4096> rebut;
        for (;;) {
            auto [erreurLecture, n] =
                co_await ioClient.async_read_some(asio::buffer(rebut), asio::as_tuple(asio::use_awaitable));
            if (erreurLecture) break;
        }
    }

    OptionsFrontal options;
    asio::io_context contexte{1};
    ssl::context tlsServeur;
    ssl::context tlsClient;
    tcp::acceptor accepteur;
    std::uint16_t port = 0;
    // Connections of each client address not yet past their first request head; loop thread only.
    std::map<asio::ip::address, std::size_t> attentes;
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
