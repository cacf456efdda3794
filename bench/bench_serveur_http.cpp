// HTTPS throughput of the service framework on loopback: 8 blocks of 1.7 MiB sent at once to one
// server (as a segment's blocks go to their targets), then 8 fetched at once, both through the
// agent's batch client. serveur_http.sh runs it beside a plain TLS ceiling (openssl s_server).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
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

// Serves the block from memory, so no file is read during a download.
class ServiceTelecharger : public InterfaceServiceHTTP {
public:
    explicit ServiceTelecharger(ServeurGenerique& ioServeur)
        : InterfaceServiceHTTP("/bench/telecharger", "POST", true, ioServeur, std::nullopt, {Role::cibleStockage},
                               {}) {}

protected:
    ResultatService _executer(const Json&, const std::string&, const std::string&, const Json&,
                              const Configuration&) override {
        return bloc();
    }
};

// One TLS server on loopback and what a client needs to call it.
struct Banc {
    Banc() {
        // As the olvex executables set it up in main.
        reglerAllocateur();
        // Comes first: the certificate file, the program's prefix and the database all live under
        // this folder.
        std::filesystem::create_directories(dossier);
        // The parameter catalogue reads the program's folders.
        ::setenv("VORLANE_PREFIX", (dossier / "prefixe").c_str(), 1);
        Dossiers::initialiser("Olvex", "Vorlane-Cloud");
        base = std::make_unique<BaseEtat>(dossier / "vorlane.sqlite");
        const auto cleClient = genererCleAsymetrique();
        // Only the public key is registered, as the server merely checks signatures; the private
        // key stays in this constructor to sign the tokens. The role must be the one the two
        // services accept and the tokens carry.
        RegistreSignatures(*base).enregisterCoupleSignature(kClient, Role::cibleStockage, std::nullopt,
                                                            cleClient.publique);
        const auto cleAC = genererCleAsymetrique();
        const auto cleTls = genererCleAsymetrique();
        const auto certAC = Certificats::racine(cleAC.privee, 2);
        const auto cert = Certificats::feuilleCible(cleTls.publique, kNom, cleAC.privee, 2, certAC);
        {
            // The inner block closes the stream, so the certificate is fully on disk before a
            // client reads it.
            std::ofstream fichier(fichierAC);
            fichier << certAC;
        }
        Json config = defautsPConf();
        // Twice the kParallele calls of a batch.
        config["nbMaxThreads"] = 16;
        serveur = std::make_unique<ServeurGenerique>(std::string(kNom), Role::cibleStockage, true, dossier, "0.0.0",
                                                     Configuration(config), *base);
        serveur->_initialiserServeurHttp({ServeurGenerique::fabrique<ServiceTeleverser>(),
                                          ServeurGenerique::fabrique<ServiceTelecharger>()});
        // Port 0 lets the system choose a free port, which lot then reads through accPort.
        serveur->lancerServeurHttp("127.0.0.1", 0, cert, cleTls.privee, certAC);
        // Each token names a single path, so each service needs its own. They are signed here once
        // and reused by every call, which keeps signing out of the timings.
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

    // One batch of kParallele calls; every answer must be a success.
    void lot(const std::string& iChemin, const ChampsRequete& iChamps) {
        const auto url = "https://127.0.0.1:" + std::to_string(serveur->accPort()) + iChemin;
        // Element i of each vector belongs to call i, hence the kParallele copies. The URL holds
        // an IP address, so the name expected in the certificate is given separately.
        auto reponses = envoyerParLot(std::vector<std::string>(kParallele, url),
                                      std::vector<ChampsRequete>(kParallele, iChamps),
                                      {.jetonsSecurite = std::vector<std::string>(kParallele, jetons.at(iChemin)),
                                       .nEssais = 0,
                                       .echeance = 60.0,
                                       .cheminCertAC = fichierAC,
                                       .nomsCertDest = std::vector<std::string>(kParallele, std::string(kNom))});
        for (std::size_t i = 0; i < reponses.size(); ++i) {
            // Waits for the answers in turn, so a batch lasts as long as its slowest call.
            const auto reponse = reponses[i].get();
            if (reponse.status != 200) throw std::runtime_error("échec d'un appel : " + reponse.corps);
        }
    }

    // The process number keeps two simultaneous runs from sharing, and then deleting, the same
    // folder.
    std::filesystem::path dossier =
        std::filesystem::temp_directory_path() / ("olvex-bench-serveur-" + std::to_string(::getpid()));
    // Initialised from dossier, so it must stay declared after it.
    std::filesystem::path fichierAC = dossier / "ac.pem";
    std::unique_ptr<BaseEtat> base;
    std::unique_ptr<ServeurGenerique> serveur;
    std::map<std::string, std::string> jetons;
};

// One server for all the benchmarks, started on first use. Its destructor runs at normal process
// exit and removes the folder.
Banc& banc() {
    static Banc sBanc;
    return sBanc;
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

}  // namespace
