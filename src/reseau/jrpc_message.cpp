/*
 * Classifies incoming JSON-RPC messages and builds outgoing requests and results. Classification
 * checks the shape, the version and the identifier before looking at the kind, so an error about
 * the kind can quote a valid identifier. Message contents placed in the errors pass through a
 * filter tied to the trace level.
 */
#include "reseau/jrpc_message.hpp"

#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "reseau/types_ws.hpp"

namespace olvex {
namespace {

constexpr std::string_view kVersionJrpc = "2.0";
constexpr std::string_view kDebugDesactive = "DEBUG_DESACTIVE";

// Message contents go into an error only when debug traces are on.
Json siDebug(const Json& iValeur) {
    return traces::traceur()->should_log(traces::kDebug) ? iValeur : Json(kDebugDesactive);
}

}  // namespace

NatureMessageJrpc classifierMessage(const Json& iMessage, std::string_view iIdInstance) {
    if (!iMessage.is_object())
        throw ErreurEntree({.titre = "Message JSON-RPC invalide",
                            .details = "Un message JSON-RPC doit être un objet JSON.",
                            .specialisation = CodeErreur::wsReqEntranteMalFormee});
    const auto version = iMessage.find("jsonrpc");
    // The comparison is with the string "2.0": a number 2.0 is refused just like a missing member.
    if (version == iMessage.end() || *version != kVersionJrpc)
        throw ErreurFataleWebsocket(
            {.titre = "Le message indique une version non supportée de JRPC",
             .details = "JRPC 2.0 est le seul protocole supporté.",
             .publiques = Json{{"versionJRpcReq", version == iMessage.end() ? Json(nullptr) : *version}},
             .specialisation = CodeErreur::wsProtocoleJRPCNonValide});
    const auto id = iMessage.find("id");
    // Only string identifiers are accepted, so a number, a null or a message without `id` is
    // refused here.
    if (id == iMessage.end() || !id->is_string())
        throw ErreurFataleWebsocket(
            {.titre = "Identifiant de message invalide",
             .details = "Le message ne comporte pas d'identifiant ou celui-ci n'est pas une chaîne.",
             .publiques = Json{{"id_msg", siDebug(id == iMessage.end() ? Json(nullptr) : *id)}},
             .privees = Json{{"dict_msg", siDebug(iMessage)}},
             .specialisation = CodeErreur::wsJrpcIdNonPresent});
    // The order decides when several members are present: a message with both "method" and
    // "result" is a request.
    if (iMessage.contains("method")) return NatureMessageJrpc::requete;
    if (iMessage.contains("result")) return NatureMessageJrpc::resultat;
    if (iMessage.contains("error")) return NatureMessageJrpc::erreur;
    // The identifier is known to be valid by now, so this error can name the message it concerns,
    // unlike the ones above.
    throw ErreurTraitementJrpc(iIdInstance, *id, code(CodeErreursStdJsonRpc::InvalidRequest),
                               {.titre = "Le Message n'est ni une requête ni une réponse ni une erreur",
                                .specialisation = CodeErreur::wsJrpcIdNonPresent});
}

Json construireRequeteJrpc(std::string_view iMethode, const Json& iParams, std::string_view iId) {
    Json oRequete = Json::object();
    oRequete["jsonrpc"] = kVersionJrpc;
    oRequete["method"] = iMethode;
    oRequete["params"] = iParams;
    oRequete["id"] = iId;
    return oRequete;
}

// `iId` is taken as JSON and copied unchanged, so that the answer carries the identifier it was
// given.
Json construireResultatJrpc(Json iResultat, const Json& iId) {
    Json oResultat = Json::object();
    oResultat["jsonrpc"] = kVersionJrpc;
    oResultat["result"] = std::move(iResultat);
    oResultat["id"] = iId;
    return oResultat;
}

std::string nouvelIdRequeteJrpc() {
    // One generator per thread: it is seeded once for each thread and needs no lock, as it is not
    // meant for concurrent use.
    thread_local boost::uuids::random_generator tGenerateur;
    return boost::uuids::to_string(tGenerateur());
}

}  // namespace olvex
