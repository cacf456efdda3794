#pragma once
// Several server processes on one store: each records itself as a front end with a heartbeat,
// and records the agents whose WebSocket it holds. A front end whose heartbeat stops is swept
// by the others: its agents count as disconnected until they connect to another one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cible/planificateur.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

// Appended to the store's migrations.
inline constexpr std::string_view kFrontaux = R"sql(
CREATE TABLE sc_frontal (
    id TEXT NOT NULL PRIMARY KEY,
    adresse TEXT NOT NULL DEFAULT '',
    port BIGINT NOT NULL DEFAULT 0,
    pid BIGINT NOT NULL,
    battement BIGINT NOT NULL
);
CREATE TABLE sc_connexion_agent (
    id_agent TEXT NOT NULL PRIMARY KEY,
    frontal TEXT NOT NULL,
    depuis BIGINT NOT NULL
);
CREATE INDEX sc_connexion_agent_frontal ON sc_connexion_agent (frontal);
CREATE TABLE sc_bail (
    nom TEXT NOT NULL PRIMARY KEY,
    titulaire TEXT NOT NULL,
    expiration BIGINT NOT NULL,
    tours BIGINT NOT NULL DEFAULT 0
);
)sql";

// Each front end records how long it may stay silent: the others judge its heartbeat by its own
// setting, whatever theirs.
inline constexpr std::string_view kExpirationsFrontaux = R"sql(
ALTER TABLE sc_frontal ADD COLUMN expiration BIGINT NOT NULL DEFAULT 10;
)sql";

struct ReglagesFrontal {
    // Seconds between two heartbeats, and without one after which a front end counts as gone.
    double battement = 2.0;
    std::int64_t expiration = 10;
};
// Raises ErreurEntree unless the heartbeat is positive and the expiry longer than two of them: a
// single late heartbeat must not count a live front end as gone.
void assertReglagesFrontal(const ReglagesFrontal& iReglages);

struct EntreeFrontal {
    std::string id;
    std::string adresse;
    std::int64_t port = 0;  // 0 until its public port listens
    std::int64_t pid = 0;
};

class RegistreFrontaux {
public:
    // Records this process under `iId` (reused by a restarted front end of that name: what it
    // held before is released at once); the settings are checked first (assertReglagesFrontal).
    // `iLocales` gives the agents whose WebSocket this process holds now.
    RegistreFrontaux(MagasinSC& ioMagasin, std::string iId, std::function<std::vector<std::string>()> iLocales,
                     ReglagesFrontal iReglages = {});
    ~RegistreFrontaux();
    RegistreFrontaux(const RegistreFrontaux&) = delete;
    RegistreFrontaux& operator=(const RegistreFrontaux&) = delete;

    const std::string& accId() const { return mId; }
    // Its public port listens: other processes may forward to it. Starts the heartbeat.
    void annoncer(const std::string& iAdresse, std::uint16_t iPort);
    // One heartbeat, then the sweep of the front ends gone silent.
    void battre();
    // Before the connections `iLocales` reads from go away.
    void arreterBattement();
    // A clean stop: its agents count as disconnected and its record goes.
    void retirer();

    void enregistrerConnexion(const std::string& iIdAgent);
    // The agent's WebSocket to this process closed. Unless another front end holds it now (then
    // false), the target counts as disconnected.
    bool enregistrerDeconnexion(const std::string& iIdAgent);
    // The live front end that holds the agent's WebSocket, when one does.
    std::optional<EntreeFrontal> tenant(const std::string& iIdAgent);
    // Agents connected to any live front end.
    std::vector<std::string> connectees();

private:
    void liberer(const std::string& iId);

    MagasinSC& mMagasin;
    const std::string mId;
    const std::function<std::vector<std::string>()> mLocales;
    const ReglagesFrontal mReglages;
    std::string mAdresse;
    std::int64_t mPort = 0;
    std::mutex mMutex;
    // A thread of its own: a long audit or repair round must not hold a heartbeat back.
    Planificateur mBattement;
};

// Live front ends whose public port listens, by name.
std::vector<EntreeFrontal> frontauxEnService(MagasinSC& ioMagasin);

// The number of agents whose WebSocket the front end holds.
std::int64_t agentsTenus(MagasinSC& ioMagasin, const std::string& iFrontal);

// A lease on a named round in the store: one process at a time runs it. Taking it renews it
// for its holder; another process gets it only once it expired.
class BailTour {
public:
    BailTour(MagasinSC& ioMagasin, std::string iNom, std::string iTitulaire, std::int64_t iDuree);
    bool prendre();
    // Counts one round run under the lease and renews it.
    void compterTour();
    void rendre();

private:
    MagasinSC& mMagasin;
    const std::string mNom;
    const std::string mTitulaire;
    const std::int64_t mDuree;
};

}  // namespace olvex::sc
