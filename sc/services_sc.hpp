#pragma once
// The server's HTTP services for the agents. Each one verifies the caller's token through the
// service pipeline (issuer's registered key, role, audience, resource, expiry) before it runs.
#include "reseau/service_http.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

// The configuration rules that apply to the calling agent, merged.
class ServiceConfigurationClients : public InterfaceServiceHTTP {
public:
    ServiceConfigurationClients(ServeurGenerique& ioServeur, MagasinSC& ioMagasin);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    MagasinSC& mMagasin;
};

// The backups of the calling agent's account.
class ServiceListerVolumes : public InterfaceServiceHTTP {
public:
    ServiceListerVolumes(ServeurGenerique& ioServeur, MagasinSC& ioMagasin);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    MagasinSC& mMagasin;
};

// The agent behind a verified token; a key registered for an agent the server no longer knows
// is refused. Its first such call completes its linking: the linking code is spent.
AgentSC assertAgentConnu(MagasinSC& ioMagasin, const std::string& iIdAgent);

}  // namespace olvex::sc
