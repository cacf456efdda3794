#pragma once
// The operators' door into the running server: one HTTP service that only a token of the
// administrator role signed with the data folder's administration key opens
// (cle_administration_sc), and that runs the method its request names from a table
// (methodes_administration_sc). Request {"methode", "params"}; answer {"resultat"}.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "magasin_sc.hpp"
#include "reseau/service_http.hpp"

namespace olvex::sc {

// The service's path: the server's own, never called by agents.
inline constexpr std::string_view kCheminAdministration = "/administration/executer";

// What a method may act on.
struct ContexteAdministration {
    ServeurGenerique& serveur;
    MagasinSC& magasin;
};

struct MethodeAdministration {
    std::string nom;
    // The grammar "params" must follow, in the server's grammar folder; none: any mapping.
    std::optional<std::string> grammaireParams;
    std::function<Json(const Json& iParams, ContexteAdministration& ioContexte)> executer;
};

class ServiceAdministration : public InterfaceServiceHTTP {
public:
    // A token opens the door of the path it names only.
    ServiceAdministration(ServeurGenerique& ioServeur, MagasinSC& ioMagasin, std::vector<MethodeAdministration> iMethodes,
                          std::string_view iChemin = kCheminAdministration);
    // The methods' grammars too.
    std::vector<RegistreGrammairesOpt::EntreeGrammaire> accToutesLesGrammaires() const override;

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    MagasinSC& mMagasin;
    std::vector<MethodeAdministration> mMethodes;
};

}  // namespace olvex::sc
