#pragma once
// The linking services of the local linking server: the steps the page must show, linking
// itself, and the actions the page may trigger.
#include <mutex>
#include <string>
#include <string_view>

#include "liaison/serveur_liaison.hpp"

namespace olvex {

inline constexpr std::string_view kVariableSiteUtilisateur = "VORLANE_SITE_UT_URL";
inline constexpr double kDelaiClesPubliques = 60.0;

// The address of the user web interface for that central server.
std::string genererLienInterfaceUt(std::string_view iUrlSC);

class ServiceEtapesRequises : public ServiceLocalLiaison {
public:
    explicit ServiceEtapesRequises(ServeurGenerique& ioServeur);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;
};

// Links the agent, answers what the page shows (the new keyring's page, the user interface
// link), then asks the server to stop.
class ServiceLiaison : public ServiceLocalLiaison {
public:
    explicit ServiceLiaison(ServeurGenerique& ioServeur);

protected:
    bool requeteSecrete() const override { return true; }
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    // One linking at a time.
    std::mutex mMutex;
};

class ServiceDeclencherActionAgentLiaison : public ServiceLocalLiaison {
public:
    explicit ServiceDeclencherActionAgentLiaison(ServeurGenerique& ioServeur);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;
};

}  // namespace olvex
