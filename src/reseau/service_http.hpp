#pragma once
// The base of every HTTP service: one route and a fixed call pipeline (bearer token, client
// version, request decoding and checks, logic, response check and encoding) whose every
// failure becomes an RFC 7807 problem document.
#include <string>

#include "reseau/service_commun.hpp"

namespace olvex {

class InterfaceServiceHTTP : public InterfaceServiceCommune {
public:
    InterfaceServiceHTTP(std::string iUri, std::string iVerbe, bool iVerifierVersion, ServeurGenerique& ioServeur,
                         std::optional<std::string> iGrammaireRequete, std::vector<TexteJeton> iRolesSupportes,
                         GrammaireReponse iGrammaireReponse);

    std::string nomService() const override { return mUri; }
    const std::string& accUri() const { return mUri; }
    const std::string& accVerbe() const { return mVerbe; }

    // The route's handler, run on a listener thread for the current request; never throws.
    ReponseHttp appelerService();

    // What a service's bytes become: for a service that already holds them as text, which the
    // response then takes without a copy.
    static ReponseHttp reponseBinaire(std::string iCorps);

protected:
    // The service's logic: the validated request, the caller's identity and claims, and the
    // server's configuration at the time of the call.
    virtual ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                                      const Json& iRevendications, const Configuration& iConfig);

    // A service whose requests carry a secret (a keyring) never has them traced.
    virtual bool requeteSecrete() const { return false; }

    // The verified claims of the caller's bearer token; a server that asks for no token
    // replaces it with its own check.
    virtual Json _verificationSecurite() const;
    void _verificationVersion(const Json& iRevendications) const;

private:
    ReponseHttp pipeline();

    std::string mUri;
    std::string mVerbe;
    bool mVerifierVersion;
};

}  // namespace olvex
