/*
 * Keeps a WebSocket client connected to its server on a libwebsockets event loop and passes
 * requests to the current session. tenterConnexion starts an attempt, and rappel sends the
 * library's events to the session or to the handlers of success, failure and closing. Failures and
 * closings lead to apresTentative, which plans the next attempt or, once a stop is asked, ends the
 * loop's main routine. The outcome of an attempt is published through a promise, replaced once
 * decided so that later callers wait for the next one. The mutex guards that promise and the
 * pointer to the current protocol, which callers read directly.
 */
#include "reseau/websocket_client.hpp"

#include <fstream>
#include <random>
#include <sstream>

#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "reseau/adresses_serveur.hpp"
#include "crypto/jeton.hpp"

namespace olvex {
namespace {

// Draws a uniform wait between 0 and the maximum, which keeps clients cut off together from all
// coming back at the same instant. Each thread has its own generator, seeded once, so no lock is
// needed. A negative maximum counts as 0, since the distribution needs ordered bounds.
double tirerDelai(double iMax) {
    thread_local std::mt19937_64 tGenerateur{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, std::max(iMax, 0.0))(tGenerateur);
}

// A file that cannot be opened leaves the stream in a failed state, which becomes a configuration
// error; the path goes in its private part.
std::string lireBundle(const std::string& iChemin) {
    std::ifstream flux(iChemin, std::ios::binary);
    std::ostringstream oContenu;
    oContenu << flux.rdbuf();
    if (!flux)
        throw ErreurConfiguration({.titre = "Autorité de certification illisible",
                                   .details = "Le fichier d'autorités de confiance désigné par l'environnement n'a "
                                              "pas pu être lu.",
                                   .privees = Json{{"variable", Environnement::kBundleAC}, {"chemin", iChemin}},
                                   .specialisation = CodeErreur::fichierNonAccessible});
    return oContenu.str();
}

// Marked noreturn: the code after a failed check can count on a valid URL.
[[noreturn]] void urlInvalide(const std::string& iUrl) {
    throw ErreurConfiguration({.titre = "URL websocket invalide",
                               .details = "L'URL websocket doit être de la forme wss://hôte[:port]/chemin.",
                               .privees = Json{{"urlWS", iUrl}},
                               .specialisation = CodeErreur::configurationInvalide});
}

}  // namespace

ParametresClientWebsocket parametresClientWebsocket(const Configuration& iConfig, std::string iClePrivee) {
    ParametresClientWebsocket oParametres;
    oParametres.url = iConfig.texte(nom(ParametresOlvex::urlWS));
    oParametres.nomClient = iConfig.texte(nom(ParametresOlvex::idCible));
    oParametres.clePrivee = std::move(iClePrivee);
    oParametres.delaiRecoNormal = iConfig.decimal(nom(ParametresOlvex::delaiRecoWsNormal));
    oParametres.delaiRecoErreur = iConfig.decimal(nom(ParametresOlvex::delaiRecoWsErreur));
    // An absent key leaves the default of the structure. The value is raised to at least 1 before
    // the cast, because a negative number turned into size_t would become huge: 0 and -3 both give
    // 1.
    if (iConfig.contient("nbMaxThreads"))
        oParametres.nbMaxThreads = static_cast<std::size_t>(std::max<std::int64_t>(iConfig.entier("nbMaxThreads"), 1));
    return oParametres;
}

// Only the two limits come from the configuration; the ping interval and delay keep the defaults
// of OptionsConnexionWs.
OptionsConnexionWs optionsConnexionWs(const Configuration& iConfig) {
    if (iConfig.vrai(nom(ParametresOlvex::compressionWS)))
        throw ErreurConfiguration(
            {.titre = "Compression websocket non supportée",
             .details = "La compression par message (permessage-deflate) fusionnerait les trames qui portent les "
                        "binaires des messages : compressionWS doit rester à off.",
             .privees = Json{{"compressionWS", iConfig[nom(ParametresOlvex::compressionWS)]}},
             .specialisation = CodeErreur::configurationInvalide});
    const auto tailleMax = iConfig.entier(nom(ParametresOlvex::tailleMaxWsCl));
    const auto fileMax = iConfig.entier(nom(ParametresOlvex::fileMaxWsCl));
    // Checked while the values are still signed: after the cast to size_t a negative one would
    // look like a very large limit. A queue of 0 is accepted, a maximum size of 0 is not.
    if (tailleMax <= 0 || fileMax < 0)
        throw ErreurConfiguration({.titre = "Limites websocket invalides",
                                   .details = "tailleMaxWsCl doit être positive et fileMaxWsCl ne peut être négative.",
                                   .privees = Json{{"tailleMaxWsCl", tailleMax}, {"fileMaxWsCl", fileMax}},
                                   .specialisation = CodeErreur::configurationInvalide});
    OptionsConnexionWs oOptions;
    oOptions.tailleMax = static_cast<std::size_t>(tailleMax);
    oOptions.fileMax = static_cast<std::size_t>(fileMax);
    return oOptions;
}

// Parses and checks the addresses and builds the TLS context, the loop and the regulator, but
// opens no connection: the first attempt is given to the loop by demarrer.
ClientWebsocket::ClientWebsocket(boost::asio::thread_pool& ioPool, ParametresClientWebsocket iParametres,
                                 const std::vector<std::shared_ptr<InterfaceServiceWebSocket>>& iServices)
    : mPool(ioPool),
      mParametres(std::move(iParametres)),
      mServices(std::make_shared<const RegistreServicesWs>(registreServicesWs(iServices))) {
    for (const auto& texte : adressesServeur(mParametres.url)) {
        // lws_parse_uri writes zeros into the text it cuts up and returns pointers into it. It
        // therefore works on this copy, and the parts are copied into strings before the next
        // turn.
        std::string url = texte;
        const char* protocole = nullptr;
        const char* adresse = nullptr;
        const char* chemin = nullptr;
        int port = 0;
        if (lws_parse_uri(url.data(), &protocole, &adresse, &port, &chemin) != 0) urlInvalide(mParametres.url);
        const std::string_view schema(protocole);
        // libwebsockets reads an address that starts with "+" as a Unix socket, which is refused
        // here like an empty host.
        if ((schema != "wss" && schema != "ws") || *adresse == '\0' || *adresse == '+') urlInvalide(mParametres.url);
        // One TLS context serves every address.
        if (!mAdresses.empty() && mTls != (schema == "wss")) urlInvalide(mParametres.url);
        mTls = schema == "wss";
        // The parser returns the path after the host without its leading slash, which is put back:
        // "a/b" becomes "/a/b".
        mAdresses.push_back({.url = texte, .hote = adresse, .port = port, .chemin = "/" + std::string(chemin)});
    }
    if (mAdresses.empty()) urlInvalide(mParametres.url);
    // The first attempt uses these values as they are; tenterConnexion moves to another address
    // from the second one on.
    mUrl = mAdresses.front().url;
    mHote = mAdresses.front().hote;
    mPort = mAdresses.front().port;
    mChemin = mAdresses.front().chemin;

    lws_context_creation_info infos{};
    // A client only: the context opens no listening port.
    infos.port = CONTEXT_PORT_NO_LISTEN;
    infos.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_VALIDATE_UTF8;
    if (mTls) {
        // The TLS context belongs to this object and is lent to libwebsockets, which lets
        // tenterConnexion install the authorities again before an attempt.
        mContexteTls = contexteTlsClient();
        infos.provided_client_ssl_ctx = mContexteTls.get();
    }
    mBoucle = std::make_unique<ThreadBoucleEvenements>(
        std::string(kNomBoucle), infos,
        [this](lws* iWsi, lws_callback_reasons iRaison, void*, void* iEntree, std::size_t iTaille) {
            return rappel(iWsi, iRaison, iEntree, iTaille);
        });
    // Built after the loop, to which it takes a reference.
    mRegulateur = std::make_unique<AsyncTpRegulateur>(mPool, *mBoucle, mParametres.nbMaxThreads);
    mIssue = mPromesseIssue.get_future().share();
}

// The loop's callbacks hold `this`, so the stop is asked before the members start to be destroyed.
ClientWebsocket::~ClientWebsocket() { arreter(); }

std::shared_future<bool> ClientWebsocket::demarrer(const OptionsConnexionWs& iOptions) {
    TRACE_INFO("Démarrage du client websocket vers {} : ping toutes les {} s, coupure après {} s, message maximal {} "
               "octets, file de {} messages, concurrence {}.",
               mParametres.url, iOptions.intervallePing, iOptions.delaiPing, iOptions.tailleMax, iOptions.fileMax,
               mParametres.nbMaxThreads);
    mOptions = iOptions;
    // These libwebsockets fields hold 16 bits and count whole seconds, so both options must lie
    // between 0 and 65535.
    mPolitique.secs_since_valid_ping = static_cast<std::uint16_t>(iOptions.intervallePing);
    mPolitique.secs_since_valid_hangup = static_cast<std::uint16_t>(iOptions.delaiPing);
    // Registered before the loop starts, so that a stop asked right away already finds its
    // handler.
    mBoucle->definirSurStop([this] { surStop(); });
    mBoucle->demarrer([this] { tenterConnexion(); });
    return barriereAuthentification();
}

// The pointer is copied under the lock, and the caller's copy keeps the protocol alive even if the
// connection ends meanwhile.
std::shared_ptr<JsonRpcMixinProtocole> ClientWebsocket::accProtocoleCourant() const {
    std::lock_guard verrou(mMutex);
    return mProtocoleCourant;
}

std::future<MessageWs> ClientWebsocket::requete(std::string_view iMethode, const Json& iParams,
                                                std::optional<double> iDelai, std::vector<Octets> iBlobs) {
    const auto protocole = accProtocoleCourant();
    // Null until a first connection has been established: surEtablie is where the pointer is set.
    if (!protocole) throw DestinataireWSNonConnecte(mParametres.destinataire, iMethode, iParams);
    return protocole->coroutReq(iMethode, iParams, std::move(iBlobs), iDelai);
}

// The caller gets its own copy of the shared future. It keeps the outcome of that attempt even
// after renouvelerIssue has put a new promise in place.
std::shared_future<bool> ClientWebsocket::barriereAuthentification() const {
    std::lock_guard verrou(mMutex);
    return mIssue;
}

void ClientWebsocket::arreter() {
    TRACE_INFO("Procédure arrêt du thread client websocket");
    mBoucle->arreter();
}

std::string ClientWebsocket::genChaineAuth() const {
    std::vector<TexteJeton> ressources{TexteJeton(RessourcesJetons::websocketSC)};
    // The auxiliary resource is added to the usual one and does not replace it.
    if (mParametres.auxiliaire) ressources.emplace_back(kRessourceConnexionAuxiliaire);
    return "Bearer " + construireJeton(mParametres.clePrivee, mParametres.nomClient, mParametres.roleClient,
                                       DestinataireJeton(TexteJeton(mParametres.destinataire)), ressources);
}

// Prepares the TLS authorities and the token, chooses the address and starts the handshake. The
// call does not wait for the result, which arrives through rappel.
void ClientWebsocket::tenterConnexion() {
    // The timer that led here has fired. Forgetting it keeps surStop from cancelling it, and lets
    // the test after the connection call recognise a timer planned since.
    mMinuteurReco.reset();
    // A stop was asked before this attempt began: apresTentative then ends the main routine, and
    // the delay of 0 is not used.
    if (mBoucle->accBarriereStop()) {
        apresTentative(0);
        return;
    }
    // Drawn once per attempt and kept, because it is used later: after a 502, after a refused
    // connection, or when an established connection ends.
    mDelaiTentative = tirerDelai(mParametres.delaiRecoNormal);
    try {
        if (mTls) {
            // The authorities are chosen in this order: those of the caller, the file named by the
            // environment, then the system's. They are installed again at each attempt, so a
            // bundle file changed on disk is taken into account at the next connection.
            const auto bundle = Environnement::lire(Environnement::kBundleAC);
            if (mParametres.autoritesPem) {
                TRACE_INFO("Client websocket : autorités de confiance fournies par l'appelant.");
                installerAutorites(mContexteTls.get(), mParametres.autoritesPem);
            } else if (bundle && !bundle->empty()) {
                TRACE_INFO("Client websocket : autorités de confiance lues dans {} ({}).", *bundle,
                           Environnement::kBundleAC);
                installerAutorites(mContexteTls.get(), lireBundle(*bundle));
            } else {
                TRACE_INFO("Client websocket : autorités de confiance du système.");
                installerAutorites(mContexteTls.get(), std::nullopt);
            }
        }
        // The token is built anew for each attempt, not once for the life of the client.
        mEnteteAuth = genChaineAuth();
    } catch (const Probleme& e) {
        TRACE_ERREUR("Préparation de la connexion websocket impossible : {}", e.versLog());
        // An unreadable bundle or a token that cannot be built counts as a failed attempt: waiters
        // get false and another try follows after the error delay. The address does not change,
        // since the rotation comes later.
        decider(false);
        apresTentative(mParametres.delaiRecoErreur);
        return;
    }

    // Each attempt after the first takes the next address, even when the previous connection had
    // succeeded. With three addresses the indices go 0, 1, 2, then 0 again.
    if (!mPremiereTentative && mAdresses.size() > 1) {
        mIndiceAdresse = (mIndiceAdresse + 1) % mAdresses.size();
        const auto& suivante = mAdresses[mIndiceAdresse];
        mUrl = suivante.url;
        mHote = suivante.hote;
        mPort = suivante.port;
        mChemin = suivante.chemin;
    }
    mPremiereTentative = false;
    TRACE_INFO("Tentative de connexion au serveur websocket {}.", mUrl);
    lws_client_connect_info infos{};
    infos.context = mBoucle->accContexte();
    // The pointers lead to member strings, which remain valid while the handshake goes on after
    // this function returns.
    infos.address = mHote.c_str();
    infos.port = mPort;
    infos.path = mChemin.c_str();
    infos.host = mHote.c_str();
    infos.origin = mHote.c_str();
    infos.ssl_connection = mTls ? LCCSCF_USE_SSL : 0;
    // HTTP/2 would carry the WebSocket in its own streams; the peers speak HTTP/1.1.
    infos.alpn = "http/1.1";
    // libwebsockets keeps this pointer for its ping timers, so the policy is a member and not a
    // local.
    infos.retry_and_idle_policy = &mPolitique;
    mWsi = lws_client_connect_via_info(&infos);
    // Handles a null result that no callback has dealt with. Without the test on the timer, a
    // failure already handled by surEchecConnexion would plan a second attempt beside the first.
    if (mWsi == nullptr && !mMinuteurReco && !mBoucle->accBarriereStop() && !mSession) {
        // A failure reported before the call returned has already planned the next attempt.
        TRACE_AVERTISSEMENT("La connexion au serveur websocket {} n'a pas pu être lancée.", mUrl);
        decider(false);
        apresTentative(mParametres.delaiRecoErreur);
    }
}

// libwebsockets passes the address of its write position and the room left after it. Adding the
// header moves that position forward; -1 gives up the connection when the token does not fit.
int ClientWebsocket::ajouterEnteteAuthentification(lws* iWsi, void* iEntree, std::size_t iTaille) {
    auto** position = static_cast<unsigned char**>(iEntree);
    unsigned char* fin = *position + iTaille;
    if (lws_add_http_header_by_token(iWsi, WSI_TOKEN_HTTP_AUTHORIZATION,
                                     reinterpret_cast<const unsigned char*>(mEnteteAuth.data()),
                                     static_cast<int>(mEnteteAuth.size()), position, fin) != 0) {
        TRACE_ERREUR("L'en-tête d'authentification ne tient pas dans la poignée de main websocket.");
        return -1;
    }
    return 0;
}

// Receives the events of libwebsockets, for which 0 means carry on and -1 asks it to close the
// connection.
int ClientWebsocket::rappel(lws* iWsi, lws_callback_reasons iRaison, void* iEntree, std::size_t iTaille) {
    switch (iRaison) {
        case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
            return ajouterEnteteAuthentification(iWsi, iEntree, iTaille);
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
            // The text may be null, and no string_view may be built from a null pointer with a
            // length.
            const char* texte = static_cast<const char*>(iEntree);
            surEchecConnexion(iWsi, texte == nullptr ? std::string_view() : std::string_view(texte, iTaille));
            return 0;
        }
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            surEtablie(iWsi);
            return 0;
        case LWS_CALLBACK_CLIENT_RECEIVE:
            // Data without a session has nobody to read it, so the connection is closed; a
            // writable event in the same state is merely ignored.
            return mSession ? mSession->surReception(iWsi, iEntree, iTaille) : -1;
        case LWS_CALLBACK_CLIENT_WRITEABLE:
            return mSession ? mSession->surEcrivable() : 0;
        case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
            // Only passes on the peer's close frame. The session is dropped later, when the closed
            // event arrives.
            if (mSession) mSession->surFermeturePair(iEntree, iTaille);
            return 0;
        case LWS_CALLBACK_CLIENT_CLOSED:
            surFermee();
            return 0;
        default:
            return 0;
    }
}

// The order matters: the session is built, its protocol published, and only then is the barrier
// opened.
void ClientWebsocket::surEtablie(lws* iWsi) {
    mWsi = iWsi;
    mSession = std::make_shared<SessionWs>(
        iWsi, *mBoucle, *mRegulateur, mParametres.nbMaxThreads, mOptions, mServices,
        IdentiteSessionWs{mParametres.nomClient, mParametres.destinataire, std::string(valeur(Role::authoriteStockage))});
    {
        std::lock_guard verrou(mMutex);
        mProtocoleCourant = mSession->accProtocole();
    }
    // Only now: whoever waits on the barrier may send a request at once.
    decider(true);
    TRACE_INFO("Connexion réussie au serveur websocket.");
    // A stop asked during the handshake found no session to close in surStop, so the new
    // connection is closed here, and surFermee then ends the routine.
    if (mBoucle->accBarriereStop()) mSession->accConnexion()->fermer(kFermetureNormale, "");
}

void ClientWebsocket::surEchecConnexion(lws* iWsi, std::string_view iMessage) {
    mWsi = nullptr;
    // The HTTP status when the server answered the handshake without accepting it, and 0 when
    // there was no answer, as with a refused TCP connection.
    const unsigned status = iWsi != nullptr ? lws_http_client_http_response(iWsi) : 0;
    // The length given may run past a terminating zero, so the text is cut at the first one.
    // Without one, find returns npos and the whole text is kept.
    const std::string message(iMessage.substr(0, iMessage.find('\0')));
    // The error delay applies by default; a 502 and a refused connection replace it with the
    // random delay drawn for this attempt.
    double delai = mParametres.delaiRecoErreur;
    if (status == 403) {
        TRACE_AVERTISSEMENT("Connexion websocket refusée (403) : le client a peut-être été mis sur liste noire.");
        // Waiters get false here, whereas a 401 gives them an exception that says why.
        decider(false);
    } else if (status == 401) {
        TRACE_AVERTISSEMENT("Connexion websocket refusée (401) : les identifiants du client sont incorrects.");
        decider(std::make_exception_ptr(
            ErreurSecurite({.titre = "Authentification websocket refusée",
                            .details = "Le serveur websocket a refusé le jeton du client.",
                            .privees = Json{{"status", status}, {"url", mUrl}},
                            .specialisation = CodeErreur::authJetonInvalide})));
    } else if (status == 502) {
        TRACE_AVERTISSEMENT("Connexion websocket impossible (502) : le serveur amont est indisponible.");
        // The outcome is deliberately left undecided: renouvelerIssue then keeps the same promise,
        // and whoever waits on the barrier goes on waiting for the next attempt.
        delai = mDelaiTentative;
    } else if (status != 0) {
        TRACE_AVERTISSEMENT("Connexion websocket refusée avec le statut {} : {}", status, message);
        decider(std::make_exception_ptr(
            ErreurTraitement({.titre = "Connexion websocket refusée",
                              .details = "Le serveur websocket a répondu à la poignée de main par un refus.",
                              .privees = Json{{"status", status}, {"url", mUrl}, {"message", message}},
                              .specialisation = CodeErreur::httpRequeteKOAutres})));
    } else if (message.find("refused") != std::string::npos || message.find("connect failed") != std::string::npos) {
        // With no status, the cause is known only from the text of libwebsockets, so this branch
        // depends on its wording.
        TRACE_AVERTISSEMENT("Connexion websocket refusée par {} : {}", mUrl, message);
        decider(false);
        delai = mDelaiTentative;
    } else {
        TRACE_ERREUR("Échec de la connexion websocket à {} : {}", mUrl, message);
        decider(false);
    }
    apresTentative(delai);
}

void ClientWebsocket::surFermee() {
    mWsi = nullptr;
    // Without a session there is no connection to wind up, and no new attempt is planned from
    // here.
    if (!mSession) return;
    // The member is emptied first, so that later events and surStop no longer see this session,
    // while the local pointer keeps it alive to the end of the function.
    auto session = std::exchange(mSession, nullptr);
    session->surFermee();
    const FinConnexionWs fin = session->accConnexion()->accFin().get();
    // The stop was already asked: neither the grace period nor a new attempt is needed.
    if (mBoucle->accBarriereStop()) {
        apresTentative(0);
        return;
    }
    if (!fin.code)
        TRACE_AVERTISSEMENT("La connexion avec le serveur websocket a été perdue sans trame de fermeture.");
    else if (*fin.code != kFermetureNormale)
        TRACE_AVERTISSEMENT("La connexion avec le serveur websocket a été perdue : code {}, raison « {} ».", *fin.code,
                            fin.raison);
    TRACE_INFO("{} transaction(s) websocket en cours à la fin de la connexion.", mRegulateur->nbTransactionsEnCours());
    // The next attempt is planned once the running transactions are over or the grace period has
    // passed, so the reconnection delay comes on top of that wait. If a stop arrives meanwhile,
    // surStop finds neither timer nor session, and this callback ends the routine through
    // apresTentative.
    mRegulateur->attendreFinalisationTransactions(kDelaiFinalisationWs, [this](std::size_t iRestantes) {
        if (iRestantes > 0)
            TRACE_AVERTISSEMENT("{} transaction(s) websocket toujours en cours après le délai de grâce.", iRestantes);
        apresTentative(mDelaiTentative);
    });
}

// Handles a stop according to the moment: between two attempts the timer is cancelled, during an
// attempt nothing is done, and with a session the transactions get a grace period before the
// close.
void ClientWebsocket::surStop() {
    if (mMinuteurReco) {
        mBoucle->annuler(*mMinuteurReco);
        mMinuteurReco.reset();
        // With the timer cancelled, no later event would end the main routine, so it is ended from
        // here.
        apresTentative(0);
        return;
    }
    if (!mSession) return;  // an attempt under way: its end sees the barrier
    // The callback holds a weak pointer so that the wait does not prolong the life of a session
    // whose connection closes in the meantime.
    std::weak_ptr<SessionWs> faible = mSession;
    // Comes before the count and the wait, so that messages still arriving do not add to the work
    // being waited for.
    mSession->accConnexion()->suspendreLecture(true);
    TRACE_INFO("{} transaction(s) websocket en cours à l'arrêt du client.", mRegulateur->nbTransactionsEnCours());
    mRegulateur->attendreFinalisationTransactions(kDelaiFinalisationWs, [faible](std::size_t iRestantes) {
        if (iRestantes > 0)
            TRACE_AVERTISSEMENT("{} transaction(s) websocket toujours en cours après le délai de grâce.", iRestantes);
        auto session = faible.lock();
        // The connection closed during the wait, and surFermee has already ended the routine.
        if (!session) return;
        // Requests still waiting for an answer are failed before the close, so their callers are
        // not left waiting. The close itself leads to surFermee, which ends the main routine.
        session->accProtocole()->echouerRequetesEnAttente();
        TRACE_INFO("Terminaison normale du handler.");
        session->accConnexion()->fermer(kFermetureNormale, "");
    });
}

// The common way out of an attempt, successful or not. The stop is tested first, so callers that
// know it was asked pass 0 as a delay that goes unused.
void ClientWebsocket::apresTentative(double iDelai) {
    if (mBoucle->accBarriereStop()) {
        TRACE_INFO("Sortie de la routine principale du client Websocket.");
        mBoucle->terminerPrincipale();
        return;
    }
    TRACE_INFO(
        "La connexion a été perdue sans que l'on demande l'extinction du client. Une nouvelle connexion sera établie "
        "après un délai d'attente de {:.3f} seconde(s).",
        iDelai);
    // Renewed before the timer is set, so that a caller asking for the barrier during the wait
    // gets the outcome of the next attempt and not the last one.
    renouvelerIssue();
    mMinuteurReco = mBoucle->planifier(iDelai, [this] { tenterConnexion(); });
}

// Publishes the outcome: true when connected, false for a failure, or an exception that explains a
// refusal. The first decision stands and later ones are ignored, because setting a promise twice
// would throw.
void ClientWebsocket::decider(std::variant<bool, std::exception_ptr> iIssue) {
    std::lock_guard verrou(mMutex);
    if (mIssueDecidee) return;
    mIssueDecidee = true;
    if (const auto* valeur = std::get_if<bool>(&iIssue))
        mPromesseIssue.set_value(*valeur);
    else
        mPromesseIssue.set_exception(std::get<std::exception_ptr>(iIssue));
}

void ClientWebsocket::renouvelerIssue() {
    std::lock_guard verrou(mMutex);
    // An undecided promise is kept: destroying it would give those who wait a broken promise
    // error. A decided one can go, since the futures already handed out keep their result.
    if (!mIssueDecidee) return;
    mPromesseIssue = std::promise<bool>();
    mIssue = mPromesseIssue.get_future().share();
    mIssueDecidee = false;
}

}  // namespace olvex
