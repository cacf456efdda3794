#include "test_client_http_serveur.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "commun/traces.hpp"
#include "crypto/certificats.hpp"
#include "crypto/cles_ecdsa.hpp"

namespace olvex::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct ServeurTest::Impl {
    // Declared before the acceptor, which is built on it and must be destroyed first.
    asio::io_context contexte;
    tcp::acceptor accepteur{contexte};
    std::optional<ssl::context> contexteTls;
    bool muet = false;
    bool persistant = false;
    Gestionnaire gestionnaire;
    // Guards `connexions` and `requetes`, written on the server thread and read from the test's;
    // mutable so that const accessors can lock it.
    mutable std::mutex mutex;
    int connexions = 0;
    std::vector<RequeteRecue> requetes;
    std::thread thread;

    // Holds a connection open: the suspended caller keeps its socket alive until the timer fires
    // or the context is torn down.
    asio::awaitable<void> patienter() {
        asio::steady_timer minuterie(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await minuterie.async_wait(asio::use_awaitable);
    }

    template <typename Flux>
    asio::awaitable<void> repondre(Flux& ioFlux) {
        beast::flat_buffer tampon;
        http::request_parser<http::string_body> analyseur;
        // Raises Beast's default limit of 1 MiB for request bodies to 256 MiB, so large uploads
        // are not refused.
        analyseur.body_limit(256u << 20);
        co_await http::async_read(ioFlux, tampon, analyseur, asio::use_awaitable);
        const auto& requete = analyseur.get();
        RequeteRecue recue{std::string(requete.target()), {}, requete.body()};
        for (const auto& champ : requete) {
            // Lower-case keys let lookups such as `at("content-type")` work however the client
            // wrote the name. A repeated header keeps its last value.
            std::string nom(champ.name_string());
            for (auto& c : nom) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            recue.entetes[nom] = std::string(champ.value());
        }
        {
            // Recorded before the answer is written, so a client that has its answer already finds
            // the request in `requetes()`. The lock ends before the handler runs, which lets the
            // handler call the accessors without deadlock.
            std::lock_guard verrou(mutex);
            requetes.push_back(recue);
        }
        const ReponseServeur reponse = gestionnaire(recue);
        if (!reponse.brut.empty()) co_await asio::async_write(ioFlux, asio::buffer(reponse.brut), asio::use_awaitable);
        if (reponse.silence) co_await patienter();
    }

    template <typename Flux>
    asio::awaitable<void> repondreTout(Flux& ioFlux) {
        // With `persistant`, the loop ends through the exception that `async_read` throws once the
        // client closes; `servir` catches it.
        do {
            co_await repondre(ioFlux);
        } while (persistant);
    }

    asio::awaitable<void> servir(tcp::socket iSocket) {
        {
            // Counted before any handshake or reading, so mute connections and refused handshakes
            // count too.
            std::lock_guard verrou(mutex);
            ++connexions;
        }
        try {
            if (muet) {
                co_await patienter();
            } else if (contexteTls) {
                ssl::stream<tcp::socket> flux(std::move(iSocket), *contexteTls);
                co_await flux.async_handshake(ssl::stream_base::server, asio::use_awaitable);
                co_await repondreTout(flux);
                beast::error_code ignore;
                flux.lowest_layer().shutdown(tcp::socket::shutdown_both, ignore);
            } else {
                co_await repondreTout(iSocket);
                beast::error_code ignore;
                iSocket.shutdown(tcp::socket::shutdown_both, ignore);
            }
        } catch (const std::exception&) {
            // The client left or refused the handshake: the test judges what the client saw.
        }
    }

    asio::awaitable<void> accepter() {
        for (;;) {
            tcp::socket socket = co_await accepteur.async_accept(asio::use_awaitable);
            // Detached, so a silent connection does not hold up the next accept.
            asio::co_spawn(contexte, servir(std::move(socket)), asio::detached);
        }
    }
};

ServeurTest::ServeurTest(Gestionnaire iGestionnaire, OptionsServeur iOptions) : mImpl(std::make_unique<Impl>()) {
    mImpl->gestionnaire = std::move(iGestionnaire);
    mImpl->muet = iOptions.muet;
    mImpl->persistant = iOptions.persistant;
    if (iOptions.tls) {
        mImpl->contexteTls.emplace(ssl::context::tls_server);
        mImpl->contexteTls->use_certificate_chain(asio::buffer(iOptions.tls->certificat));
        mImpl->contexteTls->use_private_key(asio::buffer(iOptions.tls->cle), ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which `port()` reads back from the acceptor.
    const tcp::endpoint boucle(asio::ip::make_address("127.0.0.1"), 0);
    mImpl->accepteur.open(boucle.protocol());
    mImpl->accepteur.bind(boucle);
    mImpl->accepteur.listen();
    asio::co_spawn(mImpl->contexte, mImpl->accepter(), asio::detached);
    // Started last: the options are set before the thread can read them, and the socket already
    // listens when the constructor returns.
    mImpl->thread = std::thread([impl = mImpl.get()] { impl->contexte.run(); });
}

ServeurTest::~ServeurTest() {
    // Pending accepts and hour-long timers would keep `run()` busy; stopping makes it return, and
    // the join must finish before `Impl` is freed.
    mImpl->contexte.stop();
    mImpl->thread.join();
}

std::uint16_t ServeurTest::port() const { return mImpl->accepteur.local_endpoint().port(); }

std::string ServeurTest::hote() const {
    return std::string(mImpl->contexteTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

int ServeurTest::connexions() const {
    std::lock_guard verrou(mImpl->mutex);
    return mImpl->connexions;
}

std::vector<RequeteRecue> ServeurTest::requetes() const {
    std::lock_guard verrou(mImpl->mutex);
    return mImpl->requetes;
}

std::string reponseHttp(int iStatus, std::string_view iTypeContenu, std::string_view iCorps,
                        std::string_view iEntetes, bool iFermer) {
    std::string oReponse = "HTTP/1.1 " + std::to_string(iStatus) + " Statut\r\n";
    if (!iTypeContenu.empty()) oReponse += "Content-Type: " + std::string(iTypeContenu) + "\r\n";
    // Appended as is, so each line in `iEntetes` must end with its own CRLF.
    oReponse += iEntetes;
    // The search is case-sensitive. A length given by the caller may differ from the body's, for
    // instance to announce 10 bytes and send 4.
    if (iEntetes.find("Content-Length") == std::string_view::npos)
        oReponse += "Content-Length: " + std::to_string(iCorps.size()) + "\r\n";
    oReponse += iFermer ? "Connection: close\r\n\r\n" : "\r\n";
    oReponse += iCorps;
    return oReponse;
}

// `certificat` is declared before `cle` and so initialised first; it is assigned in the body
// because signing needs the finished key.
AutoriteTest::AutoriteTest() : cle(genererCleAsymetrique().privee) { certificat = Certificats::racine(cle, 30); }

IdentiteTls AutoriteTest::identite(std::string_view iNom) const {
    const auto couple = genererCleAsymetrique();
    return {Certificats::feuilleCible(couple.publique, iNom, cle, 30, certificat), couple.privee};
}

std::vector<std::pair<std::string, PartieRecue>> partiesMultipart(const RequeteRecue& iRequete) {
    const std::string& type = iRequete.entetes.at("content-type");
    const auto position = type.find("boundary=");
    if (!type.starts_with("multipart/form-data") || position == std::string::npos)
        throw std::runtime_error("pas un corps multipart : " + type);
    // Skips the 9 characters of `boundary=` and takes the rest of the header, so the boundary must
    // be unquoted and the last parameter.
    const std::string separateur = "--" + type.substr(position + 9);
    std::vector<std::pair<std::string, PartieRecue>> oParties;
    std::size_t debut = iRequete.corps.find(separateur);
    while (debut != std::string::npos) {
        debut += separateur.size();
        // The closing separator is followed by `--`, which ends the list.
        if (iRequete.corps.compare(debut, 2, "--") == 0) break;
        debut += 2;  // CRLF
        const auto finEntetes = iRequete.corps.find("\r\n\r\n", debut);
        // The search includes the CRLF before the separator, since that CRLF belongs to the
        // delimiter and not to the content.
        const auto suivant = iRequete.corps.find("\r\n" + separateur, finEntetes);
        if (finEntetes == std::string::npos || suivant == std::string::npos)
            throw std::runtime_error("corps multipart tronqué");
        PartieRecue partie{iRequete.corps.substr(debut, finEntetes - debut),
                           iRequete.corps.substr(finEntetes + 4, suivant - finEntetes - 4)};
        const auto nom = partie.entetes.find("name=\"");
        // `name="` is 6 characters long: for `name="file"` found at 10, the value starts at 16,
        // the closing quote is at 20, and the length is 20 - 10 - 6 = 4.
        const std::string champ = partie.entetes.substr(nom + 6, partie.entetes.find('"', nom + 6) - nom - 6);
        oParties.emplace_back(champ, std::move(partie));
        // Steps over the CRLF to land on the separator itself, which the top of the loop then
        // skips.
        debut = suivant + 2;
    }
    return oParties;
}

}  // namespace olvex::test
