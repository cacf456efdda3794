// HTTPS throughput of the service framework on loopback: 8 blocks of 1.7 MiB sent at once to one
// server (as a segment's blocks go to their targets), then 8 fetched at once, both through the
// agent's batch client; and, as their ceiling, the same transfers over bare TLS connections.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <unistd.h>

#include "commun/allocateur.hpp"
#include "commun/base_etat.hpp"
#include "commun/dossiers.hpp"
#include "crypto/certificats.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/jeton.hpp"
#include "crypto/registre_signatures.hpp"
#include "reseau/envoi_http.hpp"
#include "reseau/serveur_generique.hpp"
#include "reseau/service_http.hpp"

using namespace olvex;

namespace {

// 1.7 * 1048576 = 1782579.2, rounded down. A batch of eight carries 14260632 bytes.
constexpr std::size_t kTailleBloc = 1782579;  // 1.7 MiB
constexpr std::size_t kParallele = 8;
// Serves as the server's identity, the name in its certificate, the recipient of the tokens and
// the name clients expect. These must agree for a call to succeed.
constexpr std::string_view kNom = "cible-bench";
constexpr std::string_view kClient = "agent-bench";

// Generated once from a fixed seed, then used both as the upload body and as the download answer.
const Octets& bloc() {
    static const Octets sBloc = [] {
        std::mt19937_64 alea(3);
        Octets oBloc(kTailleBloc);
        for (auto& o : oBloc) o = static_cast<std::byte>(alea());
        return oBloc;
    }();
    return sBloc;
}

// Answers with the size of the received block and stores nothing, so the figure is that of
// transport and framework, without disk work.
class ServiceTeleverser : public InterfaceServiceHTTP {
public:
    explicit ServiceTeleverser(ServeurGenerique& ioServeur)
        : InterfaceServiceHTTP("/bench/televerser", "POST", true, ioServeur, std::nullopt, {Role::cibleStockage}, {}) {}

protected:
    ResultatService _executer(const Json&, const std::string&, const std::string&, const Json&,
                              const Configuration&) override {
        // The field name must match the one BM_Televersement8x1_7Mio puts in its request.
        return Json{{"taille", mServeur.assertChargeBinaire("Bloc").size()}};
    }
};

class ServiceTelecharger : public InterfaceServiceHTTP {
public:
    explicit ServiceTelecharger(ServeurGenerique& ioServeur)
        : InterfaceServiceHTTP("/bench/telecharger", "POST", true, ioServeur, std::nullopt, {Role::cibleStockage},
                               {}) {}

protected:
    ResultatService _executer(const Json&, const std::string&, const std::string&, const Json&,
                              const Configuration&) override {
        // As a target answers a fetch: the block produced once, straight into the response body.
        return reponseBinaire(std::string(vueTexte(bloc())));
    }
};

// One TLS server on loopback and what a client needs to call it.
struct Banc {
    Banc() {
        // As the olvex executables set it up in main.
        reglerAllocateur();
        std::filesystem::create_directories(dossier);
        // The parameter catalogue reads the program's folders.
        ::setenv("VORLANE_PREFIX", (dossier / "prefixe").c_str(), 1);
        Dossiers::initialiser("Olvex", "Vorlane-Cloud");
        base = std::make_unique<BaseEtat>(dossier / "vorlane.sqlite");
        const auto cleClient = genererCleAsymetrique();
        RegistreSignatures(*base).enregisterCoupleSignature(kClient, Role::cibleStockage, std::nullopt,
                                                            cleClient.publique);
        const auto cleAC = genererCleAsymetrique();
        const auto cleTls = genererCleAsymetrique();
        certAC = Certificats::racine(cleAC.privee, 2);
        cert = Certificats::feuilleCible(cleTls.publique, kNom, cleAC.privee, 2, certAC);
        cle = cleTls.privee;
        Json config = defautsPConf();
        config["nbMaxThreads"] = 16;
        serveur = std::make_unique<ServeurGenerique>(std::string(kNom), Role::cibleStockage, true, dossier, "0.0.0",
                                                     Configuration(config), *base);
        serveur->_initialiserServeurHttp({ServeurGenerique::fabrique<ServiceTeleverser>(),
                                          ServeurGenerique::fabrique<ServiceTelecharger>()});
        serveur->lancerServeurHttp("127.0.0.1", 0, cert, cleTls.privee, certAC);
        for (const auto* chemin : {"/bench/televerser", "/bench/telecharger"})
            jetons[chemin] = construireJeton(cleClient.privee, kClient, Role::cibleStockage, TexteJeton(kNom),
                                             {TexteJeton(chemin)});
    }

    ~Banc() {
        // The order matters: the server was given a reference to the database, so it is stopped
        // and destroyed before the database, and the folder goes last, once nothing has files open
        // in it.
        serveur->arreterServeurHTTP();
        serveur.reset();
        base.reset();
        std::filesystem::remove_all(dossier);
    }

    // One batch of iNombre calls (kParallele by default); every answer must be a success.
    void lot(const std::string& iChemin, const ChampsRequete& iChamps, std::size_t iNombre = kParallele) {
        const auto url = "https://127.0.0.1:" + std::to_string(serveur->accPort()) + iChemin;
        auto reponses = envoyerParLot(std::vector<std::string>(iNombre, url),
                                      std::vector<ChampsRequete>(iNombre, iChamps),
                                      {.jetonsSecurite = std::vector<std::string>(iNombre, jetons.at(iChemin)),
                                       .nEssais = 0,
                                       .echeance = 60.0,
                                       .certAC = certAC,
                                       .nomsCertDest = std::vector<std::string>(iNombre, std::string(kNom))});
        for (std::size_t i = 0; i < reponses.size(); ++i) {
            const auto reponse = reponses[i].get();
            if (reponse.status != 200) throw std::runtime_error("échec d'un appel : " + reponse.corps);
        }
    }

    std::filesystem::path dossier =
        std::filesystem::temp_directory_path() / ("olvex-bench-serveur-" + std::to_string(::getpid()));
    std::string certAC;
    std::unique_ptr<BaseEtat> base;
    std::unique_ptr<ServeurGenerique> serveur;
    std::map<std::string, std::string> jetons;
    std::string cert;
    std::string cle;
};

// One server for all the benchmarks, started on first use. Its destructor runs at normal process
// exit and removes the folder.
Banc& banc() {
    static Banc sBanc;
    return sBanc;
}

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

// The ceiling: the same exchanges over bare TLS connections of the same stack (Asio's TLS stream
// over OpenSSL, the framework's certificate and cipher suite), with no HTTP, parsing or service
// behind them. Each of the kParallele connections carries, per batch, one block and a one-byte
// answer the other way, as a request and its response do; one thread serves each connection.
class PlafondTls {
public:
    explicit PlafondTls(const Banc& iBanc) : mServeurTls(ssl::context::tls_server), mClientTls(ssl::context::tls_client) {
        SSL_CTX_set_ciphersuites(mServeurTls.native_handle(), "TLS_AES_128_GCM_SHA256");
        mServeurTls.use_certificate_chain(asio::buffer(iBanc.cert));
        mServeurTls.use_private_key(asio::buffer(iBanc.cle), ssl::context::pem);
        tcp::acceptor accepteur(mIoc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto adresse = accepteur.local_endpoint();
        for (std::size_t i = 0; i < kParallele; ++i) {
            auto& client = mClients.emplace_back(std::make_unique<Flux>(mIoc, mClientTls));
            mRecus.emplace_back(kTailleBloc);
            client->next_layer().connect(adresse);
            auto serveur = std::make_unique<Flux>(mIoc, mServeurTls);
            accepteur.accept(serveur->next_layer());
            auto poignee = std::async(std::launch::async, [&client] { client->handshake(ssl::stream_base::client); });
            serveur->handshake(ssl::stream_base::server);
            poignee.get();
            for (auto* flux : {client.get(), serveur.get()}) flux->next_layer().set_option(tcp::no_delay(true));
            mServeurs.emplace_back([flux = std::move(serveur)] { servir(*flux); });
        }
    }

    ~PlafondTls() {
        for (auto& client : mClients) client->next_layer().close();
        for (auto& serveur : mServeurs) serveur.join();
    }

    // One block up on every connection at once (`iEnvoi`), or one block down.
    void lot(bool iEnvoi) {
        std::vector<std::future<void>> echanges;
        for (std::size_t i = 0; i < mClients.size(); ++i)
            echanges.push_back(std::async(std::launch::async, [&flux = *mClients[i], &recu = mRecus[i], iEnvoi] {
                std::array<char, 1> reponse{};
                const char ordre = iEnvoi ? 'E' : 'R';
                asio::write(flux, asio::buffer(&ordre, 1));
                if (iEnvoi) {
                    asio::write(flux, asio::buffer(bloc().data(), bloc().size()));
                    asio::read(flux, asio::buffer(reponse));
                } else {
                    asio::read(flux, asio::buffer(recu.data(), recu.size()));
                }
            }));
        for (auto& echange : echanges) echange.get();
    }

private:
    using Flux = ssl::stream<tcp::socket>;

    static void servir(Flux& ioFlux) {
        Octets recu(kTailleBloc);
        boost::system::error_code erreur;
        for (;;) {
            char ordre = 0;
            asio::read(ioFlux, asio::buffer(&ordre, 1), erreur);
            if (erreur) return;
            if (ordre == 'E') {
                asio::read(ioFlux, asio::buffer(recu.data(), recu.size()), erreur);
                if (!erreur) asio::write(ioFlux, asio::buffer(&ordre, 1), erreur);
            } else {
                asio::write(ioFlux, asio::buffer(bloc().data(), bloc().size()), erreur);
            }
            if (erreur) return;
        }
    }

    asio::io_context mIoc;
    ssl::context mServeurTls;
    ssl::context mClientTls;
    std::vector<std::unique_ptr<Flux>> mClients;
    // One receiving buffer per connection, as each server thread has: the ceiling moves bytes only.
    std::vector<Octets> mRecus;
    std::vector<std::jthread> mServeurs;
};

PlafondTls& plafond() {
    static PlafondTls sPlafond(banc());
    return sPlafond;
}

void rapport(benchmark::State& ioEtat) {
    ioEtat.SetBytesProcessed(static_cast<std::int64_t>(ioEtat.iterations() * kParallele * kTailleBloc));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Client and server share this process, so the peak covers both ends of the transfer.
    ioEtat.counters["pic_memoire_Mio"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Televersement8x1_7Mio(benchmark::State& ioEtat) {
    // Holds a view of the block; the static storage behind bloc() outlives every call.
    const ChampsRequete champs{{"Bloc", VueOctets(bloc())}};
    for (auto _ : ioEtat) banc().lot("/bench/televerser", champs);
    rapport(ioEtat);
}
// Real time, because the transfer runs partly in the server's threads, which the CPU time of the
// calling thread leaves out.
BENCHMARK(BM_Televersement8x1_7Mio)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Telechargement8x1_7Mio(benchmark::State& ioEtat) {
    for (auto _ : ioEtat) banc().lot("/bench/telecharger", {});
    rapport(ioEtat);
}
BENCHMARK(BM_Telechargement8x1_7Mio)->Unit(benchmark::kMillisecond)->UseRealTime();

// What every call pays whatever it carries (token check, service hand-off, the batch's threads):
// batches of 1 to 8 calls with a 16-byte block, in microseconds per batch.
void BM_LatenceLotAppelsVides(benchmark::State& ioEtat) {
    static const Octets sPetit(16);
    const ChampsRequete champs{{"Bloc", VueOctets(sPetit)}};
    for (auto _ : ioEtat) banc().lot("/bench/televerser", champs, static_cast<std::size_t>(ioEtat.range(0)));
}
BENCHMARK(BM_LatenceLotAppelsVides)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlafondTlsEnvoi8x1_7Mio(benchmark::State& ioEtat) {
    for (auto _ : ioEtat) plafond().lot(true);
    rapport(ioEtat);
}
BENCHMARK(BM_PlafondTlsEnvoi8x1_7Mio)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlafondTlsReception8x1_7Mio(benchmark::State& ioEtat) {
    for (auto _ : ioEtat) plafond().lot(false);
    rapport(ioEtat);
}
BENCHMARK(BM_PlafondTlsReception8x1_7Mio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
