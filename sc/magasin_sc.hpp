#pragma once
// The central server's records: one SQLite file holding the installation tables (keys,
// certificates, key-value entries) and the server's own tables, upgraded in place.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commun/base_etat.hpp"

namespace olvex::sc {

// The store records its times in Unix seconds.
inline std::int64_t maintenant() { return static_cast<std::int64_t>(std::time(nullptr)); }

inline constexpr std::string_view kNomFichierMagasin = "olvex-sc.sqlite";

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

    BaseEtat& base() { return mBase; }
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
    std::vector<AgentSC> agents();
    std::vector<CibleSC> cibles();

private:
    void migrer();

    BaseEtat mBase;
};

}  // namespace olvex::sc
