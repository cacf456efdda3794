/*
 * Runs both directions of a JSON-RPC conversation over one connection. An incoming message enters
 * through procEntree, which completes a pending request or hands a request back for
 * gererAppelEtRepondre, where traiterRequete finds the service, checks the role, runs it and
 * encodes the answer. An outgoing request starts in coroutReq, moves to the loop as a posted task
 * and waits in mEnAttente until a result, an error, a timeout, a send failure or the end of the
 * connection takes it out. Its entry leaves the map before its promise is completed, so the
 * promise is set once.
 */
#include "reseau/jrpc_protocole.hpp"

#include <algorithm>

#include "commun/correlation_id.hpp"
#include "commun/traces.hpp"
#include "reseau/jrpc_message.hpp"

namespace olvex {
namespace {

// Copies the text into a message of exactly one part, without blobs. The copy lets callers pass a
// temporary string, as both error paths do with versRepJRPC().
std::vector<Octets> partieUnique(std::string_view iTexte) {
    const auto octets = vueOctets(iTexte);
    return {Octets(octets.begin(), octets.end())};
}

}  // namespace

DelaiRequeteWSDepasse::DelaiRequeteWSDepasse(std::string_view iMethode, double iDelai, std::string_view iInterlocuteur)
    : ErreurTraitement({.titre = "Délai de réponse dépassé",
                        .details = "L'interlocuteur websocket n'a pas répondu dans le délai imparti.",
                        .privees = Json{{"methode", iMethode}, {"delai", iDelai}, {"interlocuteur", iInterlocuteur}}}) {}

// mBoucle is kept as a reference, so the loop must outlive this object. The object itself must be
// owned by a shared_ptr, because coroutReq calls shared_from_this().
JsonRpcMixinProtocole::JsonRpcMixinProtocole(std::shared_ptr<ConnexionWs> iConnexion, ThreadBoucleEvenements& ioBoucle,
                                             std::shared_ptr<const RegistreServicesWs> iServices,
                                             std::string iIdInstance, std::string iPerfInterlocuteur,
                                             std::string iRoleInterlocuteur)
    : mConnexion(std::move(iConnexion)),
      mBoucle(ioBoucle),
      mServices(std::move(iServices)),
      mIdInstance(std::move(iIdInstance)),
      mPerfInterlocuteur(std::move(iPerfInterlocuteur)),
      mRoleInterlocuteur(std::move(iRoleInterlocuteur)) {}

// The exception type decides what happens to the connection: ErreurTraitementJrpc is answered and
// leaves it open, while the other handlers close it. Every path except a request ends in nullopt,
// so the caller has something to serve only when a value comes back.
std::optional<MessageWs> JsonRpcMixinProtocole::procEntree(std::vector<Octets> iParties) {
    try {
        MessageWs message = decoderParties(std::move(iParties));
        switch (classifierMessage(message.json, mIdInstance)) {
            case NatureMessageJrpc::requete:
                return message;
            case NatureMessageJrpc::resultat:
                traiterRep(std::move(message));
                break;
            case NatureMessageJrpc::erreur:
                traiterErreur(message);
                break;
        }
    } catch (const ErreurFataleWebsocket& e) {
        TRACE_ERREUR("Erreur fatale lors du traitement du message websocket. Terminaison de la connexion. {}",
                     e.versLog());
        mConnexion->fermerDepuisBoucle(kFermetureErreurInterne, versRaison(e));
    } catch (const ErreurTraitementJrpc& e) {
        TRACE_AVERTISSEMENT("Message websocket refusé : {}", e.versJson());
        // Sending is asynchronous here, since blocking would stall the loop thread. The callback
        // only traces a failure, as no pending request depends on this error object.
        mConnexion->envoyerDepuisBoucle(partieUnique(e.versRepJRPC()), [](std::exception_ptr iErreur) {
            if (iErreur) TRACE_INFO("L'objet d'erreur n'a pas pu être envoyé : la connexion est fermée.");
        });
    } catch (const Probleme& e) {
        fermerSurErreur(e.versLog(), std::string(kRaisonSurexception));
    } catch (const std::exception& e) {
        fermerSurErreur(e.what(), std::string(kRaisonSurexception));
    }
    return std::nullopt;
}

// Shared by procEntree on the loop and gererAppelEtRepondre on a worker. iJournal goes to the
// trace only; iRaison is what the close carries.
void JsonRpcMixinProtocole::fermerSurErreur(std::string_view iJournal, const std::string& iRaison) {
    TRACE_ERREUR(
        "Erreur fatale lors du traitement de la gestion d'erreur liée à un message websocket. Terminaison de la "
        "connexion. {}",
        iJournal);
    // The DepuisBoucle variant is reserved for the loop thread, so the thread is tested at run
    // time rather than assumed from the caller.
    if (mBoucle.dansBoucle())
        mConnexion->fermerDepuisBoucle(kFermetureErreurInterne, iRaison);
    else
        mConnexion->fermer(kFermetureErreurInterne, iRaison);
}

void JsonRpcMixinProtocole::gererAppelEtRepondre(MessageWs iRequete) {
    // The whole exchange runs inside the lambda, so its traces share the correlation id of this
    // instance. A return inside it leaves the lambda, which here also ends the method.
    contexteCorrelationId("ws-inst-" + mIdInstance).executer([&] {
        std::vector<Octets> reponse;
        try {
            reponse = traiterRequete(std::move(iRequete));
        } catch (const ErreurTraitementJrpc& e) {
            TRACE_AVERTISSEMENT("Erreur renvoyée à l'interlocuteur websocket : {}", e.versJson());
            // An error in JSON-RPC form becomes the answer and follows the normal sending path
            // below; the other failures close the connection and return without answering.
            reponse = partieUnique(e.versRepJRPC());
        } catch (const Probleme& e) {
            fermerSurErreur(e.versLog(), std::string(kRaisonSurexception));
            return;
        } catch (const std::exception& e) {
            fermerSurErreur(e.what(), std::string(kRaisonSurexception));
            return;
        }
        try {
            // get() waits for the write and rethrows its failure here. A connection closed in the
            // meantime is an ordinary outcome and is only traced.
            mConnexion->envoyer(std::move(reponse)).get();
        } catch (const FermetureSocketWS&) {
            TRACE_INFO("La connexion websocket a été fermée avant l'envoi de la réponse à {}.", mPerfInterlocuteur);
        } catch (const std::exception& e) {
            fermerSurErreur(e.what(), std::string(kRaisonSurexception));
        }
    });
}

std::vector<Octets> JsonRpcMixinProtocole::traiterRequete(MessageWs iRequete) {
    return contexteCorrelationId("ws-srv-" + nouvelIdRequeteJrpc()).executer([&] {
        // Copied now because iRequete is moved into the service call below, while the answer and
        // the error handlers still need the id.
        const Json id = iRequete.json.at("id");
        // A missing method becomes null, and null or any other non-text value skips the lookup and
        // ends as MethodNotFound.
        const Json methode = iRequete.json.value("method", Json(nullptr));
        // What the generic error handlers receive in place of the full request, which may already
        // have been moved from.
        const Json enveloppe{{"method", methode}, {"id", id}};
        const auto service = methode.is_string() ? mServices->find(methode.get_ref<const std::string&>())
                                                 : mServices->end();
        if (service == mServices->end()) {
            Json disponibles = Json::array();
            for (const auto& [nom, s] : *mServices) disponibles.push_back(nom);
            throw ErreurTraitementJrpc(mIdInstance, id, code(CodeErreursStdJsonRpc::MethodNotFound),
                                       {.titre = "La méthode demandée n'est pas disponible",
                                        .publiques = Json{{"methode", methode}},
                                        .privees = Json{{"services_dispo", disponibles}},
                                        .specialisation = CodeErreur::wsJrpcMethodeNonDisponible});
        }
        InterfaceServiceWebSocket& s = *service->second;
        const auto& roles = s.accRolesSupportes();
        // Checked before the parameters are validated, so a refused role never reaches the
        // service's verifierEntree or executer. A service with an empty role list refuses
        // everyone, since none_of is true on an empty range. In the details, nb_parties counts the
        // JSON part too: two blobs give 3.
        if (std::none_of(roles.begin(), roles.end(),
                         [&](const TexteJeton& r) { return r.texte() == mRoleInterlocuteur; }))
            throw ErreurTraitementJrpc(mIdInstance, id, kCodeErreurApplicationJrpc,
                                       {.titre = "Votre rôle ne permet pas l'accès à ce service",
                                        .privees = Json{{"role_interlocuteur", mRoleInterlocuteur},
                                                        {"roles_supportes", versListeJson(roles)},
                                                        {"message", iRequete.json},
                                                        {"nb_parties", 1 + iRequete.blobs.size()}},
                                        .specialisation = CodeErreur::authRoleNonAutorise});

        std::optional<Json> params;
        // An explicit null counts as absent, so the service sees nullopt in both cases. The value
        // is copied because the InvalidParams error quotes it after iRequete has been moved.
        if (auto p = iRequete.json.find("params"); p != iRequete.json.end() && !p->is_null()) params = *p;
        try {
            Json valides = s.verifierEntree(params);
            MessageWs reponse =
                s.executer(substituerDict(std::move(valides), std::move(iRequete)), mPerfInterlocuteur,
                           mRoleInterlocuteur);
            // Checked after execution, because only the actual answer shows whether there are
            // blobs; a service that does not declare them may still return an empty list.
            if (!reponse.blobs.empty() && !s.accRetourneBlobs())
                throw ErreurTraitement({.titre = "Ce service ne supporte pas le renvoi de binaires en réponse",
                                        .privees = Json{{"nb_blobs", reponse.blobs.size()}},
                                        .specialisation = CodeErreur::wsJrpcErreurinattendue});
            s.verifierSortie(reponse.json);
            // Encoding stays inside the try, so a failure to encode is converted to a JSON-RPC
            // error like a failure of the service.
            return encoderParties(construireResultatJrpc(std::move(reponse.json), id), std::move(reponse.blobs));
        } catch (const ErreurTraitementJrpc&) {
            // Comes first so that an error already in JSON-RPC form leaves unchanged instead of
            // being converted again by a broader handler.
            throw;
        } catch (const ErreurEntree& e) {
            TRACE_AVERTISSEMENT("Paramètres refusés pour la méthode websocket {} : {}", methode.dump(), e.versLog());
            ErreurTraitementJrpc erreur(mIdInstance, id, code(CodeErreursStdJsonRpc::InvalidParams),
                                        {.titre = "Les paramètres fournis ne respectent pas le contrat du service",
                                         .publiques = Json{{"parametres", params.value_or(nullptr)},
                                                           {"methode", methode}},
                                         .specialisation = CodeErreur::wsJrpcParametresInvalides});
            erreur.definirCause(e);
            throw erreur;
        } catch (const Probleme& e) {
            TRACE_ERREUR("Erreur pendant le service de la méthode websocket {} : {}", methode.dump(), e.versLog());
            ErreurTraitementJrpc::raiseDepuisProbleme(mIdInstance, enveloppe, e);
        } catch (const std::exception& e) {
            TRACE_ERREUR("Exception pendant le service de la méthode websocket {} : {}", methode.dump(), e.what());
            ErreurTraitementJrpc::raiseDepuisException(mIdInstance, enveloppe, e);
        }
    });
}

// The promise is shared between the posted task and this method, which must fail it itself if the
// task is refused. Encoding happens on the calling thread, so an encoding error is thrown directly
// to the caller and not through the future.
std::future<MessageWs> JsonRpcMixinProtocole::coroutReq(std::string_view iMethode, const Json& iParams,
                                                        std::vector<Octets> iBlobs, std::optional<double> iDelai) {
    auto promesse = std::make_shared<std::promise<MessageWs>>();
    auto oFutur = promesse->get_future();
    const std::string id = nouvelIdRequeteJrpc();
    auto parties = encoderParties(construireRequeteJrpc(iMethode, iParams, id), std::move(iBlobs));
    const bool deposee = mConnexion->accPoste()->deposer(
        [soi = shared_from_this(), id, methode = std::string(iMethode), parties = std::move(parties), promesse,
         iDelai]() mutable { soi->envoyerRequete(id, std::move(methode), std::move(parties), promesse, iDelai); });
    if (!deposee)
        promesse->set_exception(std::make_exception_ptr(FermetureSocketWS(mPerfInterlocuteur, mIdInstance)));
    return oFutur;
}

// Loop thread part of coroutReq. The time limit starts here, not when coroutReq was called, so
// time spent waiting for the loop is not counted.
void JsonRpcMixinProtocole::envoyerRequete(const std::string& iId, std::string iMethode, std::vector<Octets> iParties,
                                           std::shared_ptr<std::promise<MessageWs>> iPromesse,
                                           std::optional<double> iDelai) {
    // The connection may have closed between posting and running. Registering the request now
    // could leave it without an answer, so it fails at once.
    if (!mConnexion->ouverte()) {
        iPromesse->set_exception(std::make_exception_ptr(FermetureSocketWS(mPerfInterlocuteur, mIdInstance)));
        return;
    }
    RequeteEnAttente requete{std::move(iPromesse), std::nullopt};
    // The timer and the send callback hold weak references: a request still waiting does not keep
    // the protocol object alive, and a late callback finds nothing to do.
    std::weak_ptr<JsonRpcMixinProtocole> faible = weak_from_this();
    if (iDelai)
        requete.minuteur = mBoucle.planifier(*iDelai, [faible, iId, iMethode, delai = *iDelai] {
            if (auto soi = faible.lock()) {
                TRACE_AVERTISSEMENT("La requête websocket {} ({}) a dépassé son délai de {} s.", iMethode, iId, delai);
                soi->echouer(iId, std::make_exception_ptr(DelaiRequeteWSDepasse(iMethode, delai, soi->mPerfInterlocuteur)));
            }
        });
    // Registered before sending, so that a send failure finds the entry even if it is reported
    // during the call.
    mEnAttente.emplace(iId, std::move(requete));
    mConnexion->envoyerDepuisBoucle(std::move(iParties), [faible, iId](std::exception_ptr iErreur) {
        if (!iErreur) return;
        if (auto soi = faible.lock()) soi->echouer(iId, iErreur);
    });
}

// Single exit from mEnAttente for one request: whoever gets the entry owns its completion. If a 5
// s limit expires first, the timeout removes the entry and a result arriving at 5.1 s gets nullopt
// and is ignored.
std::optional<JsonRpcMixinProtocole::RequeteEnAttente> JsonRpcMixinProtocole::retirer(const std::string& iId) {
    auto it = mEnAttente.find(iId);
    if (it == mEnAttente.end()) return std::nullopt;
    RequeteEnAttente oRequete = std::move(it->second);
    mEnAttente.erase(it);
    // On a timeout this is reached from the timer's own callback, so annuler is then given the id
    // of the timer being run.
    if (oRequete.minuteur) mBoucle.annuler(*oRequete.minuteur);
    return oRequete;
}

// Does nothing for an id already removed, so a timeout and a send failure can both report the same
// request.
void JsonRpcMixinProtocole::echouer(const std::string& iId, std::exception_ptr iErreur) {
    if (auto requete = retirer(iId)) requete->promesse->set_exception(iErreur);
}

void JsonRpcMixinProtocole::traiterRep(MessageWs iMessage) {
    const std::string id = iMessage.json.at("id").get<std::string>();
    auto requete = retirer(id);
    if (!requete) {
        TRACE_AVERTISSEMENT("Résultat reçu pour la requête {}, inconnue ou abandonnée : il est ignoré.", id);
        return;
    }
    // Taken out before iMessage is moved as a whole into substituerDict; doing both in one call
    // would leave the order of the moves to argument evaluation.
    Json resultat = std::move(iMessage.json.at("result"));
    requete->promesse->set_value(substituerDict(std::move(resultat), std::move(iMessage)));
}

// The peer's error object becomes an exception that the caller meets on get(). The entry is
// removed first, as for a result.
void JsonRpcMixinProtocole::traiterErreur(const MessageWs& iMessage) {
    const std::string id = iMessage.json.at("id").get<std::string>();
    auto requete = retirer(id);
    if (!requete) {
        TRACE_INFO("Erreur reçue pour la requête {}, inconnue ou abandonnée : elle est ignorée.", id);
        return;
    }
    requete->promesse->set_exception(
        std::make_exception_ptr(ErreurDurantAppelJrpc::depuisErrJrpc(iMessage.json.at("error"))));
}

void JsonRpcMixinProtocole::echouerRequetesEnAttente() {
    // Emptying the member first means that a callback arriving later for one of these ids finds no
    // entry and cannot set its promise a second time.
    auto enAttente = std::exchange(mEnAttente, {});
    for (auto& [id, requete] : enAttente) {
        if (requete.minuteur) mBoucle.annuler(*requete.minuteur);
        requete.promesse->set_exception(std::make_exception_ptr(FermetureSocketWS(mPerfInterlocuteur, mIdInstance)));
    }
}

}  // namespace olvex
