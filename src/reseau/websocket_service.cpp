/*
 * Builds the table in which a method name leads to its service, and hands a service's grammars and
 * roles to the common base class, keeping just the name and the blob flag here.
 */
#include "reseau/websocket_service.hpp"

#include "commun/probleme.hpp"

namespace olvex {

InterfaceServiceWebSocket::InterfaceServiceWebSocket(ServeurGenerique& ioServeur, std::string iNomService,
                                                     std::optional<std::string> iGrammaireRequete,
                                                     std::vector<TexteJeton> iRolesSupportes,
                                                     GrammaireReponse iGrammaireReponse, bool iRetourneBlobs)
    : InterfaceServiceCommune(ioServeur, std::move(iGrammaireRequete), std::move(iRolesSupportes),
                              std::move(iGrammaireReponse)),
      mNomService(std::move(iNomService)),
      mRetourneBlobs(iRetourneBlobs) {}

RegistreServicesWs registreServicesWs(const std::vector<std::shared_ptr<InterfaceServiceWebSocket>>& iServices) {
    RegistreServicesWs oRegistre;
    for (const auto& service : iServices) {
        const auto [it, insere] = oRegistre.emplace(service->nomService(), service);
        // emplace keeps the first entry when the key exists, so insere is false for a second
        // service of that name. Without the throw the second one would be dropped silently and
        // never called.
        if (!insere)
            throw ErreurConfiguration({.titre = "Service websocket en double",
                                       .details = "Deux services websocket portent le même nom de méthode.",
                                       .privees = Json{{"methode", service->nomService()}}});
    }
    return oRegistre;
}

}  // namespace olvex
