/*
 * Runs the update operation supplied at construction inside the WebSocket call, then asks the
 * server to shut down.
 */
#include "cible/service_maj.hpp"

#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace olvex {

ServiceWsMaj::ServiceWsMaj(ServeurStockage& ioServeur, OperationMaj iOperation)
    : ServiceWsCible(ioServeur, AccesServeurStockage::wsMaj, std::nullopt, {}), mOperation(std::move(iOperation)) {}

MessageWs ServiceWsMaj::executer(MessageWs iParams, const std::string&, const std::string&) {
    // Both null and an empty object count as no parameters; an array, even empty, is refused.
    if (!iParams.json.is_null() && !(iParams.json.is_object() && iParams.json.empty()))
        throw ErreurEntree({.titre = "Ce service ne prend aucun paramètre",
                            .specialisation = CodeErreur::wsJrpcParametresInvalides});
    TRACE_INFO("Lancement d'une mise à jour via le service websocket.");
    // A copy, so automatic mode does not leak into the running configuration.
    Configuration configuration = *mServeurStockage.accConfig();
    configuration.insererCleValeur(P::modeMaj, Json(std::string(OpMaj::majAuto)));
    CanalLog canal;
    mOperation(configuration, mServeurStockage.accBaseEtat(), canal);
    TRACE_INFO("Lancement réussi d'une mise à jour via le service websocket.");
    // Reached only if the operation did not throw: after a failed update the target keeps serving.
    mServeurStockage.eteindreServeur();
    return MessageWs{nullptr, {}};
}

}  // namespace olvex
