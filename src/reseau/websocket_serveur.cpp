/*
 * Runs the listening side of the WebSocket link: it opens a TLS listener, decides during the HTTP
 * handshake who may connect, and keeps one session per open connection. Every libwebsockets event
 * enters through one callback, which admits the upgrade and parks the verified claims, turns them
 * into a session once established, then passes frames to that session until it closes. The claims
 * and session tables are used from loop callbacks without a lock, while the table of peers by name
 * is guarded by a mutex because other threads look it up to send requests. Stopping waits for
 * running transactions before closing the sessions.
 */
#include "reseau/websocket_serveur.hpp"

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cstring>
#include <sstream>
#include <boost/asio/ip/address_v4.hpp>
#include <openssl/ssl.h>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "crypto/jeton_verification.hpp"
#include "crypto/registre_signatures.hpp"
#include "reseau/entete_autorisation.hpp"
#include "reseau/politique_tls.hpp"
#include "reseau/websocket_tls.hpp"

namespace olvex {
namespace {

// This is 71 bytes in UTF-8, below the 123 a close frame leaves for its reason, so the peer
// receives it uncut.
constexpr std::string_view kRaisonRemplacement = "Connexion remplacée par une nouvelle connexion du même interlocuteur.";

// An absent header and an empty one both give an empty string. The extra byte is for the
// terminating NUL that lws_hdr_copy writes: a 5-character value gets a 6-byte buffer, the copy
// returns 5, and the resize drops the NUL. A failed copy returns a negative number and also ends
// as an empty string.
std::string lireEntete(lws* iWsi, lws_token_indexes iEntete) {
    const int longueur = lws_hdr_total_length(iWsi, iEntete);
    if (longueur <= 0) return {};
    std::string oValeur(static_cast<std::size_t>(longueur) + 1, '\0');
    const int lus = lws_hdr_copy(iWsi, oValeur.data(), static_cast<int>(oValeur.size()), iEntete);
    oValeur.resize(lus > 0 ? static_cast<std::size_t>(lus) : 0);
    return oValeur;
}

// Answers the handshake with a bare status; lws then drops the connection.
int refuser(lws* iWsi, unsigned iStatus) {
    // In the upgrade confirmation, a positive return tells lws that the response has already been
    // sent, a negative one makes it hang up at once, and 0 would let the upgrade proceed. A
    // refusal must therefore never return 0.
    if (lws_return_http_status(iWsi, iStatus, nullptr) != 0) return -1;
    return 1;
}

// Answers the handshake with the error model's document, written whole; lws then drops the
// connection.
int refuser(lws* iWsi, const ReponseHttp& iReponse) {
    namespace http = boost::beast::http;
    // The 11 is Beast's notation for HTTP/1.1. The body has to be set before prepare_payload,
    // which derives Content-Length from it.
    http::response<http::string_body> message{static_cast<http::status>(iReponse.status), 11};
    for (const auto& [nom, valeur] : iReponse.entetes) message.insert(nom, valeur);
    message.body() = iReponse.corps;
    message.keep_alive(false);
    message.prepare_payload();
    std::ostringstream flux;
    flux << message;
    const std::string texte = flux.str();
    // lws_write may use the LWS_PRE bytes in front of the pointer it is given, so the text starts
    // after that reserve and the pointer passed is never the start of the buffer.
    std::vector<unsigned char> tampon(LWS_PRE + texte.size());
    std::memcpy(tampon.data() + LWS_PRE, texte.data(), texte.size());
    if (lws_write(iWsi, tampon.data() + LWS_PRE, texte.size(), LWS_WRITE_HTTP_HEADERS) < 0) return -1;
    return 1;
}

// A claim that is missing or is not a string reads as an empty string, so callers need no type
// check of their own.
std::string texteRevendication(const Json& iRevendications, std::string_view iNom) {
    auto it = iRevendications.find(iNom);
    return it != iRevendications.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The marker counts only as an element of an array: a claim that is absent, or that is a plain
// string with the same text, makes an ordinary connection.
bool estAuxiliaire(const Json& iRevendications) {
    const auto sub = iRevendications.find(CleJetons::ressource);
    return sub != iRevendications.end() && sub->is_array() &&
           std::ranges::find(*sub, Json(kRessourceConnexionAuxiliaire)) != sub->end();
}

// A failing hook must not take the event loop down with it.
void notifier(const std::function<void(const std::string&)>& iRappel, const std::string& iInterlocuteur) {
    try {
        // This runs on the loop thread, so a slow hook holds up every connection of the server
        // until it returns.
        iRappel(iInterlocuteur);
    } catch (const std::exception& e) {
        TRACE_ERREUR("Échec du traitement de l'événement de connexion de {} : {}", iInterlocuteur, e.what());
    }
}

}  // namespace

// The returned verifier holds the registry by reference, so the registry must outlive it and the
// server it is given to; the recipient and the roles are moved into it.
VerificateurJetonWs verificateurParRegistre(const RegistreSignatures& iRegistre, std::string iDestinataire,
                                            std::vector<TexteJeton> iRolesAcceptes) {
    return [&iRegistre, destinataire = std::move(iDestinataire),
            roles = std::move(iRolesAcceptes)](std::string_view iJeton) {
        return verifierJetonVorlane(iJeton, destinataire, &iRegistre, roles, {TexteJeton(RessourcesJetons::websocketSC)});
    };
}

// The lws context already exists when the constructor ends, so the real port is known before the
// loop is started. The option structures whose addresses are handed to lws are members because the
// library keeps those pointers.
ServeurWebsocket::ServeurWebsocket(boost::asio::thread_pool& ioPool, OptionsServeurWebsocket iOptions,
                                   VerificateurJetonWs iVerificateur,
                                   const std::vector<std::shared_ptr<InterfaceServiceWebSocket>>& iServices,
                                   AdmissionWs iAdmission)
    : mPool(ioPool),
      mOptions(std::move(iOptions)),
      mVerificateur(std::move(iVerificateur)),
      mAdmission(std::move(iAdmission)),
      mServices(std::make_shared<const RegistreServicesWs>(registreServicesWs(iServices))) {
    {
        // Checked here, where a failure can say what is wrong; the context loads them again.
        ContexteTls essai(SSL_CTX_new(TLS_server_method()));
        chargerIdentiteServeur(essai.get(), mOptions.certificat, mOptions.cle, mOptions.chaine);
    }
    // Both fields are 16-bit seconds counted from the last time the connection was known to be
    // valid. The hangup value therefore has to be larger than the ping value for a ping to have
    // time to be answered.
    mPolitique.secs_since_valid_ping = static_cast<std::uint16_t>(mOptions.connexion.intervallePing);
    mPolitique.secs_since_valid_hangup = static_cast<std::uint16_t>(mOptions.connexion.delaiPing);

    lws_context_creation_info infos{};
    infos.port = mOptions.port;
    infos.iface = mOptions.hote.c_str();
    infos.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_VALIDATE_UTF8 |
                    LWS_SERVER_OPTION_CREATE_VHOST_SSL_CTX;
    // On its IPv6 socket the library ignores an IPv4 address and listens on every interface.
    boost::system::error_code erreurAdresse;
    if (boost::asio::ip::make_address_v4(mOptions.hote, erreurAdresse); !erreurAdresse)
        infos.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
    infos.retry_and_idle_policy = &mPolitique;
    infos.max_http_header_data2 = static_cast<unsigned>(mOptions.tailleMaxEntete);
    // Each header field gets the smaller of the total header limit and the per-field limit, since
    // one field cannot usefully exceed the whole.
    for (auto& limite : mLimitesChamps.token_limit)
        limite = static_cast<unsigned short>(std::min(mOptions.tailleMaxEntete, kTailleMaxChampWs));
    infos.token_limits = &mLimitesChamps;
    // Also set on the context when the identity is loaded, with the lowest version.
    const std::string suites12(kSuitesTls12), suites13(kSuitesTls13);
    infos.ssl_cipher_list = suites12.c_str();
    infos.tls1_3_plus_cipher_list = suites13.c_str();
    // Offering only HTTP/1.1 keeps a client from negotiating HTTP/2, where a WebSocket is not
    // opened by the GET upgrade that the handshake check reads.
    infos.alpn = "http/1.1";
    mBoucle = std::make_unique<ThreadBoucleEvenements>(
        std::string(kNomBoucle), infos,
        [this](lws* iWsi, lws_callback_reasons iRaison, void* iUtilisateur, void* iEntree, std::size_t iTaille) {
            return rappel(iWsi, iRaison, iUtilisateur, iEntree, iTaille);
        });
    // Asked back from lws because a configured port of 0 lets the system choose one. The virtual
    // host is called "default" since no name was given in the creation parameters.
    mPort = static_cast<std::uint16_t>(
        lws_get_vhost_listen_port(lws_get_vhost_by_name(mBoucle->accContexte(), "default")));
    mRegulateur = std::make_unique<AsyncTpRegulateur>(mPool, *mBoucle, mOptions.nbMaxThreads);
}

// The loop's callbacks capture this object, so the loop is stopped before any member is destroyed.
ServeurWebsocket::~ServeurWebsocket() { arreter(); }

void ServeurWebsocket::demarrer() {
    TRACE_INFO("Serveur websocket à l'écoute sur {}:{}{}.", mOptions.hote, mPort, mOptions.chemin);
    // The stop handler is installed before the loop starts, so a stop that comes right after the
    // start already finds it.
    mBoucle->definirSurStop([this] { surStop(); });
    mBoucle->demarrer([] {});
}

void ServeurWebsocket::arreter() { mBoucle->arreter(); }

// The lock covers only the lookup. The copied pointer keeps the protocol alive if the loop thread
// removes the peer meanwhile. An unknown peer is reported by an exception at the call, not through
// the future.
std::future<MessageWs> ServeurWebsocket::requete(std::string_view iInterlocuteur, std::string_view iMethode,
                                                 const Json& iParams, std::optional<double> iDelai,
                                                 std::vector<Octets> iBlobs) {
    std::shared_ptr<JsonRpcMixinProtocole> protocole;
    {
        std::lock_guard verrou(mMutex);
        if (auto it = mInterlocuteurs.find(iInterlocuteur); it != mInterlocuteurs.end()) protocole = it->second;
    }
    if (!protocole) throw DestinataireWSNonConnecte(iInterlocuteur, iMethode, iParams);
    return protocole->coroutReq(iMethode, iParams, std::move(iBlobs), iDelai);
}

// A snapshot: a listed peer may be gone by the time a request is sent to it. Auxiliary connections
// are not listed.
std::vector<std::string> ServeurWebsocket::interlocuteursConnectes() const {
    std::lock_guard verrou(mMutex);
    std::vector<std::string> oNoms;
    for (const auto& [nom, protocole] : mInterlocuteurs) oNoms.push_back(nom);
    return oNoms;
}

int ServeurWebsocket::rappel(lws* iWsi, lws_callback_reasons iRaison, void* iUtilisateur, void* iEntree,
                             std::size_t iTaille) {
    switch (iRaison) {
        case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_SERVER_VERIFY_CERTS:
            // For this event the user pointer is the SSL_CTX being prepared, not per-connection
            // data.
            chargerIdentiteServeur(static_cast<SSL_CTX*>(iUtilisateur), mOptions.certificat, mOptions.cle,
                                   mOptions.chaine);
            return 0;
        case LWS_CALLBACK_HTTP:
            // Only the WebSocket upgrade is served here.
            if (lws_return_http_status(iWsi, HTTP_STATUS_NOT_FOUND, nullptr) != 0) return -1;
            return lws_http_transaction_completed(iWsi);
        case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
            return confirmerMiseANiveau(iWsi);
        case LWS_CALLBACK_ESTABLISHED:
            surEtablie(iWsi);
            return 0;
        case LWS_CALLBACK_RECEIVE:
            if (auto it = mSessions.find(iWsi); it != mSessions.end())
                return it->second->surReception(iWsi, iEntree, iTaille);
            // Data on a connection without a session has nobody to handle it; the negative return
            // makes lws close it.
            return -1;
        case LWS_CALLBACK_SERVER_WRITEABLE:
            if (auto it = mSessions.find(iWsi); it != mSessions.end()) return it->second->surEcrivable();
            return 0;
        case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
            if (auto it = mSessions.find(iWsi); it != mSessions.end()) it->second->surFermeturePair(iEntree, iTaille);
            return 0;
        case LWS_CALLBACK_CLOSED:
            surFermee(iWsi);
            return 0;
        case LWS_CALLBACK_WSI_DESTROY:
            // Claims admitted for a handshake that never reached the established state are dropped
            // here. Otherwise a later connection allocated at the same address could inherit them.
            // After a normal opening the entry is already gone and the erase does nothing.
            mAdmis.erase(iWsi);
            return 0;
        default:
            return 0;
    }
}

// The checks go from cheap to costly, and the first failure decides the answer: 503 while
// stopping, 404 for a path that is not exactly the configured one ("/ws/" does not match "/ws"),
// then the header length, the token and the admission.
int ServeurWebsocket::confirmerMiseANiveau(lws* iWsi) {
    if (mBoucle->accBarriereStop()) return refuser(iWsi, HTTP_STATUS_SERVICE_UNAVAILABLE);
    const std::string chemin = lireEntete(iWsi, WSI_TOKEN_GET_URI);
    if (chemin != mOptions.chemin) {
        TRACE_AVERTISSEMENT("Connexion websocket refusée : chemin inconnu {}.", chemin);
        return refuser(iWsi, HTTP_STATUS_NOT_FOUND);
    }
    const std::string autorisation = lireEntete(iWsi, WSI_TOKEN_HTTP_AUTHORIZATION);
    if (const auto refus = refusAutorisationTropLongue(autorisation)) return refuser(iWsi, *refus);
    Json revendications;
    try {
        revendications = mVerificateur(parserEnteteAuthorisation(autorisation));
    } catch (const Probleme& e) {
        TRACE_AVERTISSEMENT("Connexion websocket refusée, authentification invalide : {}", e.versJson());
        return refuser(iWsi, HTTP_STATUS_UNAUTHORIZED);
    }
    try {
        // Without an admission hook, every verified token is accepted. A refusal here is 403
        // rather than 401 because the peer's identity is already established.
        if (mAdmission) mAdmission(revendications);
    } catch (const Probleme& e) {
        TRACE_AVERTISSEMENT("Connexion websocket refusée à {} : {}",
                            texteRevendication(revendications, CleJetons::performateur), e.versJson());
        return refuser(iWsi, HTTP_STATUS_FORBIDDEN);
    }
    // The claims wait under the connection's handle until surEtablie takes them, so the token is
    // verified once per connection.
    mAdmis[iWsi] = std::move(revendications);
    return 0;
}

void ServeurWebsocket::surEtablie(lws* iWsi) {
    auto admis = mAdmis.find(iWsi);
    // Without claims no session is created, and the first data received then closes the
    // connection.
    if (admis == mAdmis.end()) return;
    const std::string performateur = texteRevendication(admis->second, CleJetons::performateur);
    const std::string role = texteRevendication(admis->second, CleJetons::role);
    const bool auxiliaire = estAuxiliaire(admis->second);
    // The name, the role and the auxiliary flag were copied out first, because erasing the entry
    // destroys the claims they come from.
    mAdmis.erase(admis);
    auto session = std::make_shared<SessionWs>(iWsi, *mBoucle, *mRegulateur, mOptions.nbMaxThreads,
                                               mOptions.connexion, mServices,
                                               IdentiteSessionWs{mOptions.idInstance, performateur, role});
    mSessions[iWsi] = session;
    // An auxiliary connection has a session and is served, but it never enters the peer table: it
    // replaces nobody, requete cannot reach it and the connection hooks are not called for it.
    if (auxiliaire) {
        TRACE_INFO("Connexion websocket auxiliaire de {} ({}).", performateur, role);
        return;
    }
    std::shared_ptr<JsonRpcMixinProtocole> precedent;
    {
        std::lock_guard verrou(mMutex);
        auto& place = mInterlocuteurs[performateur];
        // The new protocol takes the place before the old connection is closed. When the old one's
        // closure arrives, surFermee finds a different protocol under the name and leaves the
        // entry alone.
        precedent = std::exchange(place, session->accProtocole());
    }
    if (precedent && precedent->accConnexion()->ouverte()) {
        TRACE_AVERTISSEMENT("Nouvelle connexion websocket de {} : la précédente est fermée.", performateur);
        precedent->accConnexion()->fermer(kFermetureNormale, std::string(kRaisonRemplacement));
    }
    TRACE_INFO("Interlocuteur websocket {} ({}) connecté.", performateur, role);
    if (mOptions.surConnexion) notifier(mOptions.surConnexion, performateur);
}

// The local pointer keeps the session alive after its removal from the table, until the hook and
// the logging are done.
void ServeurWebsocket::surFermee(lws* iWsi) {
    auto it = mSessions.find(iWsi);
    if (it == mSessions.end()) return;
    auto session = std::move(it->second);
    mSessions.erase(it);
    session->surFermee();
    const auto& protocole = session->accProtocole();
    bool parti = false;
    {
        std::lock_guard verrou(mMutex);
        auto place = mInterlocuteurs.find(protocole->accPerfInterlocuteur());
        // Only the connection that still holds the name removes it. If a peer connects twice and
        // the second connection replaces the first, the connection hook runs twice but the
        // disconnection hook once, when the second closes.
        if (place != mInterlocuteurs.end() && place->second == protocole) {
            mInterlocuteurs.erase(place);
            parti = true;
        }
    }
    TRACE_INFO("Interlocuteur websocket {} déconnecté.", protocole->accPerfInterlocuteur());
    if (parti && mOptions.surDeconnexion) notifier(mOptions.surDeconnexion, protocole->accPerfInterlocuteur());
    // During a stop, the closure of the last session is what ends the loop.
    if (mBoucle->accBarriereStop() && mSessions.empty()) mBoucle->terminerPrincipale();
}

void ServeurWebsocket::surStop() {
    // Reading stops first so that no new request arrives while the running transactions finish;
    // their answers can still be written.
    for (auto& [wsi, session] : mSessions) session->accConnexion()->suspendreLecture(true);
    TRACE_INFO("{} transaction(s) websocket en cours à l'arrêt du serveur.", mRegulateur->nbTransactionsEnCours());
    mRegulateur->attendreFinalisationTransactions(kDelaiFinalisationWs, [this](std::size_t iRestantes) {
        if (iRestantes > 0)
            TRACE_AVERTISSEMENT("{} transaction(s) websocket toujours en cours après le délai de grâce.", iRestantes);
        // With no session left there will be no further closure to end the loop, so it is ended
        // here. Otherwise each session is asked to close, and the last call to surFermee ends it.
        if (mSessions.empty()) {
            mBoucle->terminerPrincipale();
            return;
        }
        for (auto& [wsi, session] : mSessions) {
            session->accProtocole()->echouerRequetesEnAttente();
            session->accConnexion()->fermer(kFermetureNormale, "");
        }
    });
}

}  // namespace olvex
