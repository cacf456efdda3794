#pragma once
// The block services a storage target offers over HTTPS, each called with a token that the
// storage authority issued for that one operation: store (answering a proof of storage), fetch,
// list, and the target's proof of identity.
#include <cstdint>

#include "cible/serveur_avec_stockage.hpp"
#include "reseau/service_http.hpp"

namespace olvex {

// Validity of a proof of storage: three days.
inline constexpr std::int64_t kValiditePreuveStockage = 259200;
inline constexpr std::int64_t kValiditePreuveIdentite = 60;

class ServiceStockerBloc : public InterfaceServiceHTTP {
public:
    explicit ServiceStockerBloc(ServeurGenerique& ioServeur);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    ServeurAvecStockage& mServeurStockage;
};

class ServiceObtenirBloc : public InterfaceServiceHTTP {
public:
    explicit ServiceObtenirBloc(ServeurGenerique& ioServeur);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    ServeurAvecStockage& mServeurStockage;
};

class ServiceListerBlocs : public InterfaceServiceHTTP {
public:
    explicit ServiceListerBlocs(ServeurGenerique& ioServeur);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    ServeurAvecStockage& mServeurStockage;
};

class ServiceID : public InterfaceServiceHTTP {
public:
    explicit ServiceID(ServeurGenerique& ioServeur);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;
};

}  // namespace olvex
