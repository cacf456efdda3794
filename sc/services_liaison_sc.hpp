#pragma once
// The services an agent calls with its linking code (a token signed by this server, role
// "Utilisateur", issued for one agent identifier of one account): registration of the user's
// public key, linking itself, and the account's public keys.
#include <optional>
#include <string>

#include "identite_sc.hpp"
#include "magasin_sc.hpp"
#include "reseau/service_http.hpp"

namespace olvex::sc {

// A linking code this server issued and recorded, read from its verified claims.
struct CodeVerifie {
    std::string idAgent;
    std::string compte;
    std::optional<Json> parametresPartage;
};

// Raises ErreurSecurite (authIdentifiantInvalide) when the code was not issued for this
// account and agent, (lienAgentDejaUtilise) when its linking has completed.
CodeVerifie assertCodeEmis(MagasinSC& ioMagasin, const Json& iRevendications);

// Records the account's master public key ("" removes it).
void definirClePubMaster(MagasinSC& ioMagasin, const std::string& iCompte, const std::string& iCle);

// The account's user key is registered while it has none; afterwards only the agent that
// registered it may replace it (its linking run again), and the same key is accepted from any.
class ServiceEnregistrerCleUt : public InterfaceServiceHTTP {
public:
    ServiceEnregistrerCleUt(ServeurGenerique& ioServeur, MagasinSC& ioMagasin);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    MagasinSC& mMagasin;
};

// Issues the agent's signing pair (only the public half is kept here) and, for a code with share
// parameters, the target certificate for the agent's identifier.
class ServiceLierAgent : public InterfaceServiceHTTP {
public:
    ServiceLierAgent(ServeurGenerique& ioServeur, MagasinSC& ioMagasin, const IdentiteSC& iIdentite);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    MagasinSC& mMagasin;
    const IdentiteSC& mIdentite;
};

class ServiceObtenirClesPubliques : public InterfaceServiceHTTP {
public:
    ServiceObtenirClesPubliques(ServeurGenerique& ioServeur, MagasinSC& ioMagasin);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    MagasinSC& mMagasin;
};

}  // namespace olvex::sc
