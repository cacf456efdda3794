// One JSON-RPC request carrying a 2 MiB blob over the WebSocket (TLS, loopback) and its answer:
// round-trip time and throughput of the blob, from our client to our server.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "commun/allocateur.hpp"
#include "commun/base_etat.hpp"
#include "commun/dossiers.hpp"
#include "crypto/certificats.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/registre_signatures.hpp"
#include "reseau/serveur_generique.hpp"
#include "reseau/websocket_client.hpp"
#include "reseau/websocket_serveur.hpp"

using namespace olvex;

namespace {

constexpr std::size_t kTailleBlob = 2 * 1024 * 1024;

// Receives the blob and answers with its size only.
class ServiceReception : public InterfaceServiceWebSocket {
public:
    explicit ServiceReception(ServeurGenerique& ioServeur)
        : InterfaceServiceWebSocket(ioServeur, "recevoir", std::nullopt, {Role::cibleStockage}, std::monostate{}) {}
    // A request that carries no blob is answered with a size of 0, because front() on an empty
    // vector is undefined. The benchmark then sees a size mismatch instead of a crash.
    MessageWs executer(MessageWs iParams, const std::string&, const std::string&) override {
        return {Json{{"taille", iParams.blobs.empty() ? 0 : iParams.blobs.front().size()}}, {}};
    }
};

// Server and client live in one process and share the work pool of serveur, so the measured time
// covers both ends.
struct Banc {
    Banc() {
        // As the olvex executables set it up in main.
        reglerAllocateur();
        ::setenv("VORLANE_PREFIX", (dossier / "prefixe").c_str(), 1);
        Dossiers::initialiser("Olvex", "Vorlane-Cloud");
        // Also creates dossier itself, the parent, before the database file is opened there and
        // before chargerGrammaires runs.
        std::filesystem::create_directories(dossier / "Grammaires");
        const auto cleAC = genererCleAsymetrique();
        const auto cleTls = genererCleAsymetrique();
        const auto cleCible = genererCleAsymetrique();
        const auto certAC = Certificats::racine(cleAC.privee, 2);
        base = std::make_unique<BaseEtat>(dossier / "sc.sqlite");
        registre = std::make_unique<RegistreSignatures>(*base);
        // Only the public half is registered. The client is given the private half below, under
        // this same name, and the role matches the one the service and the verifier accept.
        registre->enregisterCoupleSignature("cible-banc", Role::cibleStockage, std::nullopt, cleCible.publique);
        Json config = defautsPConf();
        config["nbMaxThreads"] = 4;
        serveur = std::make_unique<ServeurGenerique>("serveur_websocket", Role::authoriteStockage, true, dossier,
                                                     "0.0.0", Configuration(config), *base);
        serveur->chargerGrammaires();

        OptionsServeurWebsocket options;
        options.chemin = "/ws";
        // Issued for "localhost", the host the client's URL names, and signed by the root handed
        // to the client as autoritesPem.
        options.certificat = Certificats::feuilleCible(cleTls.publique, "localhost", cleAC.privee, 2, certAC);
        options.cle = cleTls.privee;
        // 4 × 2 MiB = 8 MiB, so the blob and its JSON envelope fit with room to spare. The
        // client's connection gets the same limit.
        options.connexion.tailleMax = 4 * kTailleBlob;
        ws = std::make_unique<ServeurWebsocket>(
            serveur->accPoolTravail(), options,
            verificateurParRegistre(*registre, std::string(PSM::SW), {Role::cibleStockage}),
            std::vector<std::shared_ptr<InterfaceServiceWebSocket>>{std::make_shared<ServiceReception>(*serveur)});
        ws->demarrer();

        ParametresClientWebsocket parametres;
        // No port is set in the options, so the actual one is read from ws, once it has started.
        parametres.url = "wss://localhost:" + std::to_string(ws->accPort()) + "/ws";
        parametres.nomClient = "cible-banc";
        parametres.clePrivee = cleCible.privee;
        parametres.autoritesPem = certAC;
        client = std::make_unique<ClientWebsocket>(serveur->accPoolTravail(), parametres,
                                                   std::vector<std::shared_ptr<InterfaceServiceWebSocket>>{});
        OptionsConnexionWs connexion;
        connexion.tailleMax = 4 * kTailleBlob;
        if (!client->demarrer(connexion).get()) throw std::runtime_error("connexion websocket impossible");
    }
    ~Banc() {
        // Users go before what they use: client and ws run on the pool of serveur, which itself
        // holds the database. The folder is removed last.
        client.reset();
        ws.reset();
        serveur.reset();
        base.reset();
        std::filesystem::remove_all(dossier);
    }

    std::filesystem::path dossier = std::filesystem::temp_directory_path() / ("olvex-banc-ws-" + std::to_string(::getpid()));
    std::unique_ptr<BaseEtat> base;
    std::unique_ptr<RegistreSignatures> registre;
    std::unique_ptr<ServeurGenerique> serveur;
    std::unique_ptr<ServeurWebsocket> ws;
    std::unique_ptr<ClientWebsocket> client;
};

void allerRetourBlob2Mio(benchmark::State& ioEtat) {
    // Google Benchmark may call this function several times while it settles the iteration count.
    // Each call builds a new bench outside the timed loop, and its destructor clears the folder,
    // whose name depends only on the process id.
    Banc banc;
    const Octets blob(kTailleBlob, std::byte{0x5A});
    for (auto _ : ioEtat) {
        // get() waits for the answer before the next request leaves, so one iteration is one full
        // round trip.
        auto reponse = banc.client->requete("recevoir", nullptr, 30.0, {blob}).get();
        benchmark::DoNotOptimize(reponse);
        if (reponse.json.at("taille") != kTailleBlob) ioEtat.SkipWithError("taille reçue inattendue");
    }
    // The blob counts once per iteration, since the answer holds only its size: 10 iterations give
    // 20 MiB.
    ioEtat.SetBytesProcessed(static_cast<std::int64_t>(ioEtat.iterations() * kTailleBlob));
}
BENCHMARK(allerRetourBlob2Mio)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
