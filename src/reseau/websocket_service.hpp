#pragma once
// The base of every WebSocket JSON-RPC service: a method name, the roles it serves, its
// grammars, and whether its answers may carry blobs.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reseau/service_commun.hpp"
#include "reseau/types_ws.hpp"

namespace olvex {

class InterfaceServiceWebSocket : public InterfaceServiceCommune {
public:
    InterfaceServiceWebSocket(ServeurGenerique& ioServeur, std::string iNomService,
                              std::optional<std::string> iGrammaireRequete, std::vector<TexteJeton> iRolesSupportes,
                              GrammaireReponse iGrammaireReponse, bool iRetourneBlobs = false);

    std::string nomService() const override { return mNomService; }
    bool accRetourneBlobs() const { return mRetourneBlobs; }

    // The service's logic, on a worker thread: the validated parameters with the request's
    // blobs, the peer's performer name and role. Returns the result value and its blobs.
    virtual MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) = 0;

    // The checks the protocol runs around `executer`. Parameters absent (or null) are allowed
    // only without a request grammar, and then become an empty mapping.
    Json verifierEntree(const std::optional<Json>& iParams) const { return _verificationGrammaireEntree(iParams); }
    void verifierSortie(const Json& iResultat) const { _verificationGrammaireSortie(ResultatService(iResultat)); }

private:
    std::string mNomService;
    bool mRetourneBlobs;
};

// The services a connection serves, by method name; shared by every connection.
using RegistreServicesWs = std::map<std::string, std::shared_ptr<InterfaceServiceWebSocket>, std::less<>>;

RegistreServicesWs registreServicesWs(const std::vector<std::shared_ptr<InterfaceServiceWebSocket>>& iServices);

}  // namespace olvex
