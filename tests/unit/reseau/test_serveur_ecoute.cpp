// The listener's hold on waiting connections: a request head that trickles in is cut at its
// deadline, TLS handshake included, and one address may keep only so many connections waiting.
// Requests for a path set apart have threads of their own.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <thread>

#include "reseau/serveur_ecoute.hpp"
#include "reseau/serveur_http_vorlane.hpp"
#include "test_serveur_outils.hpp"

namespace olvex {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test_serveur::EnvironnementServeur;
using test_serveur::kNomServeur;

using FluxTls = ssl::stream<tcp::socket>;

class EcouteAttentes : public ::testing::Test {
protected:
    EcouteAttentes() {
        mApp.ajouterRoute("/ok", "POST", [] {
            return ReponseHttp{.status = 200, .entetes = {{"Content-type", "application/x-empty"}}, .corps = {}};
        });
        mContexte.add_certificate_authority(asio::buffer(mEnv.certAC));
        mContexte.set_verify_mode(ssl::verify_peer);
        mContexte.set_verify_callback(ssl::host_name_verification(std::string(kNomServeur)));
    }
    ~EcouteAttentes() override {
        if (!mEcoute) return;
        mEcoute->arreter();
        mFin.get();
    }

    void lancer(std::chrono::milliseconds iDelai, std::size_t iMaxAttentes, std::string iCheminReserve = {}) {
        mEcoute = std::make_unique<AdaptateurEcouteHttp>(
            mApp, OptionsEcoute{.hote = "127.0.0.1",
                                .limiteCorps = 1024,
                                .limiteEntete = 65536,
                                .nbThreads = 2,
                                .cheminReserve = std::move(iCheminReserve),
                                .nbThreadsReserves = 1,
                                .delaiEntete = iDelai,
                                .maxAttentesParAdresse = iMaxAttentes,
                                .certificat = mEnv.certServeur,
                                .cle = mEnv.cleTls.privee,
                                .chaine = mEnv.certAC});
        mFin = mEcoute->lancer();
    }

    tcp::socket connecterTcp() {
        tcp::socket oSocket(mIoc);
        oSocket.connect({asio::ip::make_address("127.0.0.1"), mEcoute->accPort()});
        return oSocket;
    }

    // Connected and past the TLS handshake; raises when the server refuses.
    std::unique_ptr<FluxTls> connecter() {
        auto oFlux = std::make_unique<FluxTls>(connecterTcp(), mContexte);
        oFlux->handshake(ssl::stream_base::client);
        return oFlux;
    }

    static void envoyer(FluxTls& ioFlux, const std::string& iChemin = "/ok") {
        asio::write(ioFlux, asio::buffer("POST " + iChemin + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    }

    // Whether the server answers a complete request on that connection.
    static bool repond(FluxTls& ioFlux, const std::string& iChemin = "/ok") {
        boost::system::error_code erreur;
        asio::write(ioFlux, asio::buffer("POST " + iChemin + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"), erreur);
        if (erreur) return false;
        return repondu(ioFlux);
    }

    static bool repondu(FluxTls& ioFlux) {
        boost::system::error_code erreur;
        boost::beast::flat_buffer tampon;
        boost::beast::http::response<boost::beast::http::string_body> reponse;
        boost::beast::http::read(ioFlux, tampon, reponse, erreur);
        return !erreur && reponse.result_int() == 200;
    }

    EnvironnementServeur mEnv;
    ServeurHTTPVorlane mApp;
    asio::io_context mIoc;
    ssl::context mContexte{ssl::context::tls_client};
    std::unique_ptr<AdaptateurEcouteHttp> mEcoute;
    std::future<void> mFin;
};

// Whether the server closes the connection before the bound, the client sending nothing.
bool fermeeParLeServeur(tcp::socket& ioSocket, std::chrono::seconds iBorne = 20s) {
    ioSocket.non_blocking(true);
    const auto fin = std::chrono::steady_clock::now() + iBorne;
    while (std::chrono::steady_clock::now() < fin) {
        char octet = 0;
        boost::system::error_code erreur;
        ioSocket.read_some(asio::buffer(&octet, 1), erreur);
        if (erreur && erreur != asio::error::would_block) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_F(EcouteAttentes, EnteteAuCompteGouttesCoupeASonEcheance) {
    lancer(1000ms, 0);
    // One byte every 100 ms of a head that would never end: each wait is short, the whole is not.
    // Once the server has closed, writing fails.
    auto lent = connecter();
    const std::string tete = "POST /ok HTTP/1.1\r\nHost: x\r\nX-Lent: " + std::string(200, 'l');
    std::size_t envoyes = 0;
    for (boost::system::error_code erreur; envoyes < tete.size(); ++envoyes) {
        asio::write(*lent, asio::buffer(tete.data() + envoyes, 1), erreur);
        if (erreur) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(envoyes, tete.size());

    // A connection that never even begins its TLS handshake is cut as well.
    auto muet = connecterTcp();
    EXPECT_TRUE(fermeeParLeServeur(muet));

    // Requests in time are served, and so is the next one on the same connection.
    auto rapide = connecter();
    EXPECT_TRUE(repond(*rapide));
    EXPECT_TRUE(repond(*rapide));
}

TEST_F(EcouteAttentes, AttentesPlafonneesParAdresse) {
    lancer(30000ms, 2);
    auto premiere = connecter();
    auto seconde = connecter();
    EXPECT_THROW(connecter(), boost::system::system_error);

    // A connection being served does not count; one waiting between two requests does, once the
    // server has finished its answer (the client may read it first): a newcomer let in before
    // that is dropped and the next one tried.
    EXPECT_TRUE(repond(*premiere));
    bool refusee = false;
    for (int essai = 0; essai < 50 && !refusee; ++essai) {
        try {
            connecter().reset();
            std::this_thread::sleep_for(50ms);
        } catch (const boost::system::system_error&) {
            refusee = true;
        }
    }
    EXPECT_TRUE(refusee);

    // Once one goes, a new one is taken (as soon as the server has seen it go).
    seconde.reset();
    std::unique_ptr<FluxTls> troisieme;
    for (int essai = 0; essai < 100 && !troisieme; ++essai) {
        try {
            troisieme = connecter();
        } catch (const boost::system::system_error&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_TRUE(troisieme);
    EXPECT_TRUE(repond(*troisieme));
}

TEST_F(EcouteAttentes, CheminReserveServiQuandTousLesThreadsDeServiceAttendent) {
    // Both service threads are held by requests that wait for the test (released after a bound,
    // so that a fault fails the test instead of hanging it).
    std::mutex mutex;
    std::condition_variable reveil;
    int enCours = 0;
    bool libres = false;
    mApp.ajouterRoute("/attente", "POST", [&] {
        std::unique_lock verrou(mutex);
        ++enCours;
        reveil.notify_all();
        reveil.wait_for(verrou, 20s, [&] { return libres; });
        return ReponseHttp{.status = 200, .entetes = {{"Content-type", "application/x-empty"}}, .corps = {}};
    });
    mApp.ajouterRoute("/relais", "POST", [&] {
        std::lock_guard verrou(mutex);
        const int occupes = enCours;
        return ReponseHttp{.status = occupes == 2 && !libres ? 200 : 500, .entetes = {{"Content-type", "application/x-empty"}}, .corps = {}};
    });
    lancer(30000ms, 0, "/relais");
    auto premiere = connecter();
    auto seconde = connecter();
    envoyer(*premiere, "/attente");
    envoyer(*seconde, "/attente");
    {
        std::unique_lock verrou(mutex);
        ASSERT_TRUE(reveil.wait_for(verrou, 20s, [&] { return enCours == 2; }));
    }
    // Answered while both wait (the handler says so), with a query or without.
    auto relais = connecter();
    EXPECT_TRUE(repond(*relais, "/relais?essai=1"));
    EXPECT_TRUE(repond(*relais, "/relais"));
    // Another path waits for a service thread, and is served once one is free.
    auto autre = connecter();
    envoyer(*autre);
    {
        std::lock_guard verrou(mutex);
        libres = true;
    }
    reveil.notify_all();
    EXPECT_TRUE(repondu(*premiere));
    EXPECT_TRUE(repondu(*seconde));
    EXPECT_TRUE(repondu(*autre));
}

}  // namespace
}  // namespace olvex
