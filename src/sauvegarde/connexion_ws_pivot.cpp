/*
 * Opens a WebSocket client on a small thread pool of its own and hands it over only once the
 * connection is authenticated. Failures that ouvrir recognises end in a warning and a null
 * pointer, so the caller must test the result before using client(). Destroying the object stops
 * the client and then waits for the pool.
 */
#include "sauvegarde/connexion_ws_pivot.hpp"

#include <chrono>

#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace olvex {
namespace {

// Threads serving the connection: the agent serves no method to the server, it only waits for
// the answers to its own requests.
constexpr std::size_t kThreadsConnexion = 2;
// Longest time ouvrir blocks its caller while waiting for the outcome of the connection.
constexpr auto kDelaiConnexion = std::chrono::seconds(30);

ParametresClientWebsocket parametres(const Configuration& iConfig, const std::string& iIdAgent,
                                     const std::string& iClePrivee) {
    ParametresClientWebsocket oParametres;
    oParametres.url = iConfig.texte(P::urlWS);
    oParametres.nomClient = iIdAgent;
    oParametres.clePrivee = iClePrivee;
    oParametres.nbMaxThreads = kThreadsConnexion;
    oParametres.auxiliaire = true;
    return oParametres;
}

}  // namespace

ConnexionWsPivot::ConnexionWsPivot(const Configuration& iConfig, const std::string& iIdAgent,
                                   const std::string& iClePrivee)
    : mPool(kThreadsConnexion), mClient(mPool, parametres(iConfig, iIdAgent, iClePrivee), {}) {}

// The client is stopped first because join() waits for the pool's outstanding work, which a
// running client could keep alive. After the join, no pool thread can still be using mClient when
// it is destroyed.
ConnexionWsPivot::~ConnexionWsPivot() {
    mClient.arreter();
    mPool.join();
}

std::unique_ptr<ConnexionWsPivot> ConnexionWsPivot::ouvrir(const Configuration& iConfig, const std::string& iIdAgent,
                                                           const std::string& iClePrivee) {
    const auto avertir = [](const std::string& iCause) {
        TRACE_AVERTISSEMENT("La connexion websocket au serveur central n'a pas pu être établie, les segments seront "
                            "envoyés par pivot via http : {}",
                            iCause);
    };
    // Tested before anything is built, so no thread is started without a URL.
    if (iConfig.texte(P::urlWS).empty()) {
        avertir("aucune URL websocket n'est configurée.");
        return nullptr;
    }
    try {
        auto oConnexion = std::make_unique<ConnexionWsPivot>(iConfig, iIdAgent, iClePrivee);
        const auto issue = oConnexion->mClient.demarrer(OptionsConnexionWs{});
        // The early returns below destroy oConnexion, so its destructor stops the client and joins
        // the threads.
        if (issue.wait_for(kDelaiConnexion) != std::future_status::ready) {
            avertir("délai de connexion dépassé.");
            return nullptr;
        }
        // get() may also rethrow an error raised while connecting; the handlers below turn it into
        // the same warning and null result.
        if (!issue.get()) {
            avertir("authentification refusée.");
            return nullptr;
        }
        TRACE_INFO("Connexion websocket au serveur central établie pour l'envoi des segments par pivot.");
        return oConnexion;
    } catch (const Probleme& e) {
        // Caught ahead of std::exception so that a Probleme is reported with its own text.
        avertir(e.versTexte());
    } catch (const std::exception& e) {
        avertir(e.what());
    }
    return nullptr;
}

}  // namespace olvex
