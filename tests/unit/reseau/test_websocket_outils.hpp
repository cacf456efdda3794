/*
 * Sets up both ends of a TLS WebSocket link in one process and lets tests watch them through
 * counters and flags. The environment's constructor writes the grammars, issues the certificates,
 * registers the client's key and creates two servers, each with its own database and services.
 * Nothing listens until a test starts the server side. The client must come second, because its
 * URL is built from the port the listener reports. Calls then reach the small services, whose
 * replies and atomic counters show what happened.
 */
#pragma once
// What the WebSocket tests share: a central-server side (our WebSocket server and its services)
// and a storage-target side (our client and its services), on loopback with TLS from a test
// authority.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commun/base_etat.hpp"
#include "crypto/certificats.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/registre_signatures.hpp"
#include "outils/outils_test.hpp"
#include "reseau/serveur_generique.hpp"
#include "reseau/websocket_client.hpp"
#include "reseau/websocket_serveur.hpp"

namespace olvex::test_ws {

// One identifier in three places: the name registered with the client's public key, the client's
// own name and the name of its server base. They have to agree for the signature check to find the
// key.
inline constexpr std::string_view kIdCible = "cible-1";
// Has to match the host in the client's URL, since TLS compares that host with the certificate.
inline constexpr std::string_view kNomCertificat = "localhost";

// A server base whose grammars include those of its WebSocket services.
class ServeurServices : public ServeurGenerique {
public:
    using ServeurGenerique::ServeurGenerique;
    // Reads `services` at the time of the call, so the services must be in place before the
    // grammars are loaded.
    std::vector<RegistreGrammairesOpt::EntreeGrammaire> genNomsGrammaires() const override {
        auto oNoms = ServeurGenerique::genNomsGrammaires();
        for (const auto& service : services)
            for (auto& nomGrammaire : service->accToutesLesGrammaires()) oNoms.push_back(std::move(nomGrammaire));
        return oNoms;
    }
    // The order counts: `serviceLent` finds its service by position.
    std::vector<std::shared_ptr<InterfaceServiceWebSocket>> services;
};

// Answers with what it received: the parameters, the caller, the blob sizes, and the blobs.
class ServiceEcho : public InterfaceServiceWebSocket {
public:
    // Lists the roles of both servers in the environment, so the same service can be offered at
    // either end and called from the other.
    explicit ServiceEcho(ServeurGenerique& ioServeur)
        : InterfaceServiceWebSocket(ioServeur, "echo", "test_ws_echo.json", {Role::cibleStockage, Role::authoriteStockage},
                                    std::monostate{}, true) {}
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override {
        // The sizes are taken before the blobs are moved into the reply. Blobs of 3 and 0 bytes
        // give [3, 0].
        Json tailles = Json::array();
        for (const auto& blob : iParams.blobs) tailles.push_back(blob.size());
        return {Json{{"recu", iParams.json}, {"performateur", iPerformateur}, {"role", iRole}, {"tailles", tailles}},
                std::move(iParams.blobs)};
    }
};

// Sleeps the given number of seconds, counting how many calls run at once.
class ServiceLent : public InterfaceServiceWebSocket {
public:
    explicit ServiceLent(ServeurGenerique& ioServeur)
        : InterfaceServiceWebSocket(ioServeur, "lent", "test_ws_lent.json", {Role::cibleStockage, Role::authoriteStockage},
                                    std::monostate{}) {}
    MessageWs executer(MessageWs iParams, const std::string&, const std::string&) override {
        const int courants = ++enCours;
        int precedent = maxSimultanes.load();
        // Raises the maximum without a lock. A failed exchange reloads `precedent`, so the loop
        // ends once the stored maximum is at least `courants`. With a maximum of 2 and 3 calls
        // running, it becomes 3; a call that counts 1 leaves it alone.
        while (courants > precedent && !maxSimultanes.compare_exchange_weak(precedent, courants)) {
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(iParams.json.at("duree").get<double>()));
        --enCours;
        // Raised after `enCours` has dropped, so a test that sees n finished calls knows those n
        // are no longer counted as running.
        ++termines;
        return {Json{{"fini", true}}, {}};
    }
    std::atomic<int> enCours{0};
    std::atomic<int> maxSimultanes{0};
    std::atomic<int> termines{0};
};

// Served to administrators only.
class ServiceReserve : public InterfaceServiceWebSocket {
public:
    // Neither server of the environment has the administrator role, so this is a service that
    // exists but is not meant for either end. It names no grammar file.
    explicit ServiceReserve(ServeurGenerique& ioServeur)
        : InterfaceServiceWebSocket(ioServeur, "reserve", std::nullopt, {Role::administrateur}, std::monostate{}) {}
    MessageWs executer(MessageWs, const std::string&, const std::string&) override { return {Json::object(), {}}; }
};

// Waits (at most ten seconds) for the condition.
inline bool attendre(const std::function<bool()>& iCondition) {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline, so one that already holds returns without
    // sleeping. It runs on the calling thread about every 10 ms, and what it reads must be safe to
    // share with the threads that change it.
    while (!iCondition()) {
        if (std::chrono::steady_clock::now() > limite) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline Octets octetsAleatoires(std::size_t iTaille, unsigned iGraine) {
    Octets oOctets(iTaille);
    // The same size and seed give the same bytes, so a test can rebuild the expected content
    // instead of keeping it. The arithmetic wraps modulo 2^32.
    std::uint32_t etat = iGraine * 2654435761u + 1;
    for (auto& o : oOctets) {
        etat = etat * 1664525u + 1013904223u;
        // Keeps the top byte, because the low bits of such a generator repeat quickly. With seed 0
        // the state goes from 1 to 1015568748, and the first byte is 60.
        o = static_cast<std::byte>(etat >> 24);
    }
    return oOctets;
}

class EnvironnementWs {
public:
    EnvironnementWs() {
        test::initialiserDossiers();
        // The grammar files must exist before `creerServeur` runs, since it loads them.
        std::filesystem::create_directories(racine / "Grammaires");
        test::ecrireFichier(racine / "Grammaires" / "test_ws_echo.json",
                            R"({"type": "object", "properties": {"texte": {"type": "string"}},
                                "required": ["texte"], "additionalProperties": false})");
        test::ecrireFichier(racine / "Grammaires" / "test_ws_lent.json",
                            R"({"type": "object", "properties": {"duree": {"type": "number"}},
                                "required": ["duree"], "additionalProperties": false})");
        certAC = Certificats::racine(cleAC.privee, 2);
        certServeur = Certificats::feuilleCible(cleTls.publique, kNomCertificat, cleAC.privee, 2, certAC);

        baseSC = std::make_unique<BaseEtat>(dossier / "sc.sqlite");
        registreSC = std::make_unique<RegistreSignatures>(*baseSC);
        // `demarrerServeur` builds its signature verifier on this register, which holds the public
        // half of the key that `parametresClient` hands to the client.
        registreSC->enregisterCoupleSignature(kIdCible, Role::cibleStockage, std::nullopt, cleCible.publique);
        serveurSC = creerServeur("serveur_websocket", Role::authoriteStockage, *baseSC);
        baseCible = std::make_unique<BaseEtat>(dossier / "cible.sqlite");
        serveurCible = creerServeur(std::string(kIdCible), Role::cibleStockage, *baseCible);
    }

    ~EnvironnementWs() {
        // The client goes first, then the listener, while the servers, work pools and counters
        // they use still exist.
        client.reset();
        ws.reset();
    }

    // Port 0 lets the system choose a free port. A test can pass a known port to bring the
    // listener back where a client already points. Calling this again destroys the previous
    // listener before the new one starts.
    void demarrerServeur(std::uint16_t iPort = 0, OptionsConnexionWs iConnexion = {}, std::size_t iNbMax = 4) {
        OptionsServeurWebsocket options;
        options.port = iPort;
        options.chemin = "/ws";
        options.certificat = certServeur;
        options.cle = cleTls.privee;
        options.chaine = certAC;
        options.nbMaxThreads = iNbMax;
        options.connexion = iConnexion;
        ws = std::make_unique<ServeurWebsocket>(
            serveurSC->accPoolTravail(), options,
            verificateurParRegistre(*registreSC, std::string(PSM::SW), {Role::cibleStockage}), serveurSC->services,
            [this](const Json& iRevendications) {
                // Counted before the refusal, so `admissions` includes refused clients. The flag
                // is read at each admission, and a test can flip it while the listener runs.
                ++admissions;
                if (refuserAdmission)
                    throw ErreurSecurite({.titre = "Interlocuteur sur liste noire",
                                          .specialisation = CodeErreur::wsAuthClientSurListeNoire});
            });
        ws->demarrer();
    }

    ParametresClientWebsocket parametresClient() const {
        ParametresClientWebsocket oParametres;
        // Needs a started listener, as the real port is read from it.
        oParametres.url = "wss://localhost:" + std::to_string(ws->accPort()) + "/ws";
        oParametres.nomClient = std::string(kIdCible);
        oParametres.clePrivee = cleCible.privee;
        oParametres.delaiRecoNormal = 0.05;
        oParametres.delaiRecoErreur = 0.1;
        oParametres.nbMaxThreads = 4;
        oParametres.autoritesPem = certAC;
        return oParametres;
    }

    std::shared_future<bool> demarrerClient(ParametresClientWebsocket iParametres, OptionsConnexionWs iOptions = {}) {
        client = std::make_unique<ClientWebsocket>(serveurCible->accPoolTravail(), std::move(iParametres),
                                                   serveurCible->services);
        return client->demarrer(iOptions);
    }
    std::shared_future<bool> demarrerClient() { return demarrerClient(parametresClient()); }

    // The client's connection once one other than `iPrecedente` is open.
    std::shared_ptr<JsonRpcMixinProtocole> attendreConnexion(
        const std::shared_ptr<JsonRpcMixinProtocole>& iPrecedente = nullptr) const {
        std::shared_ptr<JsonRpcMixinProtocole> oProtocole;
        // The result of the wait is not passed on: after a timeout the caller gets the last value
        // seen, which may be null or `iPrecedente`. Passing the old connection waits for a
        // reconnection, since pointers are compared.
        attendre([&] {
            oProtocole = client->accProtocoleCourant();
            return oProtocole && oProtocole != iPrecedente && oProtocole->accConnexion()->ouverte();
        });
        return oProtocole;
    }

    // Declared first because `racine` is derived from it, and destroyed last, after the databases
    // stored in it are closed.
    test::DossierTemp dossier{"olvex-ws"};
    std::filesystem::path racine = dossier / "racine";
    CoupleCles cleAC = genererCleAsymetrique();
    CoupleCles cleTls = genererCleAsymetrique();
    CoupleCles cleCible = genererCleAsymetrique();
    std::string certAC;
    std::string certServeur;
    std::unique_ptr<BaseEtat> baseSC;
    std::unique_ptr<RegistreSignatures> registreSC;
    std::unique_ptr<ServeurServices> serveurSC;
    std::unique_ptr<BaseEtat> baseCible;
    std::unique_ptr<ServeurServices> serveurCible;
    std::atomic<int> admissions{0};
    std::atomic<bool> refuserAdmission{false};
    std::unique_ptr<ServeurWebsocket> ws;
    std::unique_ptr<ClientWebsocket> client;

private:
    std::unique_ptr<ServeurServices> creerServeur(const std::string& iNom, Role iRole, BaseEtat& ioBase) {
        Json config = defautsPConf();
        config["nbMaxThreads"] = 6;
        auto oServeur = std::make_unique<ServeurServices>(iNom, iRole, true, racine, "0.0.0", Configuration(config), ioBase);
        // Each service receives a reference to its server, so the server is created on the heap
        // and its address stays the same when the pointer is returned.
        oServeur->services = {std::make_shared<ServiceEcho>(*oServeur), std::make_shared<ServiceLent>(*oServeur),
                              std::make_shared<ServiceReserve>(*oServeur)};
        oServeur->chargerGrammaires();
        return oServeur;
    }
};

// Position 1 follows the list in `creerServeur`. If that order changes, the cast throws
// std::bad_cast rather than returning the wrong service.
inline ServiceLent& serviceLent(ServeurServices& iServeur) { return dynamic_cast<ServiceLent&>(*iServeur.services[1]); }

// The parts of one message sent as they are, for messages our protocol would never write.
inline std::vector<Octets> partiesBrutes(std::string_view iTexte) {
    const auto octets = vueOctets(iTexte);
    return {Octets(octets.begin(), octets.end())};
}

}  // namespace olvex::test_ws
