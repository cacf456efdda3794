#pragma once
// The central server's records: the installation tables (keys, certificates, key-value entries)
// and the server's own tables, upgraded in place. By default one SQLite file of the data folder
// holds them all; when the folder names a PostgreSQL database, the records several server
// processes share live there and the SQLite file keeps only the private keys of this server.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commun/base_etat.hpp"
#include "commun/base_sql.hpp"

namespace olvex::sc {

// The store records its times in Unix seconds.
inline std::int64_t maintenant() { return static_cast<std::int64_t>(std::time(nullptr)); }
// The dates the store keeps as text: "YYYY-MM-DD HH:MM:SS" in UTC.
std::string dateTexte();
// "YYYY-MM-DDTHH:MM:SS.mmm" in UTC, ordered like the moments it records.
std::string dateIsoMillisecondes();

inline constexpr std::string_view kNomFichierMagasin = "olvex-sc.sqlite";
// The data folder's choice of engine: absent for SQLite, else the database's connection string
// (readable by its owner only: it may hold a password).
inline constexpr std::string_view kFichierReglageMagasin = "magasin.conf";

class BasePostgres;

struct Compte {
    std::string id;
    std::string nom;
    std::int64_t quota = 0;
};

struct AgentSC {
    std::string id;
    std::string compte;
    std::string nomAppareil;
    // The public half of its sender key pair, once its connection announced it.
    std::optional<std::string> signatureExpediteur;
};

struct CibleSC {
    std::string idAgent;
    std::string hote;
    std::int64_t port = 0;
    std::int64_t espaceLibre = 0;
    bool connectee = false;
};

class MagasinSC {
public:
    // Opens (creating it when absent) the store of a data folder and brings its tables to the
    // current version.
    explicit MagasinSC(const std::filesystem::path& iDossier);
    ~MagasinSC();
    MagasinSC(const MagasinSC&) = delete;
    MagasinSC& operator=(const MagasinSC&) = delete;

    // Records the engine of a data folder before its first opening: "sqlite" (the default) or a
    // postgresql:// connection string. Raises ErreurEntree for anything else.
    static void choisirMoteur(const std::filesystem::path& iDossier, const std::string& iMagasin);

    // The shared records, on the engine the data folder names.
    BaseSQL& base();
    // The same records through a connection of its own, for reads that need no writer: it never
    // waits for a transaction of base() (SQLite's write-ahead log and PostgreSQL's snapshots let
    // readers through) and sees what was committed. A read that decides a write stays in the
    // writer's transaction. Opened on first use.
    BaseSQL& baseLecture();
    // The data folder's own SQLite file: the server's private keys.
    BaseEtat& basePrivee() { return mBase; }
    // "sqlite", or the PostgreSQL database without its password.
    std::string moteur() const;
    // The version of the server's tables.
    int versionTables();

    Compte creerCompte(const std::string& iNom, std::int64_t iQuota);
    // By identifier or by name; raises ErreurEntree when no account matches.
    Compte assertCompte(const std::string& iIdOuNom);
    std::vector<Compte> comptes();

    // Records a linking code issued for a new agent identifier of an account.
    void enregistrerCodeLiaison(const std::string& iIdAgent, const std::string& iCompte, std::int64_t iExpiration,
                                const std::optional<std::string>& iParametresPartage);

    // The agent used the key its linking gave it: linking has completed and its code is spent.
    void consommerCodeLiaison(const std::string& iIdAgent);

    std::optional<AgentSC> agent(const std::string& iIdAgent);
    // The agent behind a call, read through baseLecture(); its linking code is spent by the first
    // call that finds it unspent, so that the calls that follow write nothing.
    std::optional<AgentSC> agentAppelant(const std::string& iIdAgent);
    std::vector<AgentSC> agents();
    std::vector<CibleSC> cibles();

private:
    void migrer();
    void preparerTablesInstallation();

    const std::filesystem::path mDossier;
    BaseEtat mBase;
    std::unique_ptr<BasePostgres> mPostgres;
    std::once_flag mLectureOuverte;
    std::unique_ptr<BaseSQL> mLecture;
};

}  // namespace olvex::sc
