/*
 * Runs the listening side of an HTTP or HTTPS server and passes each complete request to the
 * application. One thread accepts; each connection is a coroutine bound to one worker loop, which
 * reads and writes its bytes. The request is handled on service threads, or on reserved ones for
 * one chosen path, and the answer returns to the connection's loop. The constructor binds the
 * port, lancer starts the threads, arreter ends accepting, and the destructor waits for the
 * threads. On a stop, requests in progress are finished while connections waiting for one are
 * closed.
 */
#include "reseau/serveur_ecoute.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include "commun/coeurs.hpp"
#include "commun/probleme.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"
#include "commun/traces_threads.hpp"
#include "reseau/entete_autorisation.hpp"
#include "reseau/politique_tls.hpp"
#include "reseau/reseau_utilitaires.hpp"

namespace olvex {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// With this token an awaited operation returns its error code as the first element of a tuple
// instead of throwing, so a client that disconnects is handled by a plain test after the call.
constexpr auto enTuple = asio::as_tuple(asio::use_awaitable);

// Each wait for data from a client; a connection idle that long is closed.
constexpr auto kDelaiLecture = 30s;
// Set once before a write and not renewed during it, so it bounds the sending of a whole answer,
// however large.
constexpr auto kDelaiEcriture = 60s;
constexpr auto kDelaiFermetureTls = 5s;
// After a refusal the rest of the request is read and dropped for a while, so that the client
// reads the answer instead of a connection reset.
constexpr auto kDelaiVidange = 1s;
// A drain ends at this many bytes or after the second above, whichever comes first. 4 MiB is
// 4,194,304 bytes, or 64 full reads of kTailleLecture; the total is tested before each read, so
// the last one can pass the limit by at most 65,535 bytes.
constexpr std::size_t kMaxVidange = 4 * 1024 * 1024;
constexpr std::size_t kTailleLecture = 64 * 1024;

// The request body as Beast fills it: room taken once from Content-Length, then the data
// appended, or only counted when the socket read it into place (`lireRequete`).
struct CorpsBeast {
    using value_type = CorpsRequete;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& ioCorps) : mCorps(ioCorps) {}

        // The length is absent for a chunked body, and nothing is then reserved ahead.
        void init(const boost::optional<std::uint64_t>& iLongueur, beast::error_code& oErreur) {
            // The parser has already held an announced length to the body limit.
            if (iLongueur) mCorps.reserver(static_cast<std::size_t>(*iLongueur));
            oErreur = {};
        }

        // Beast may pass several buffers and expects the number of bytes taken. When lireRequete
        // has read data straight into the body, the pointer given to ajouter lies inside the
        // body's own memory, and ajouter has to recognise it.
        template <typename Tampons>
        std::size_t put(const Tampons& iTampons, beast::error_code& oErreur) {
            std::size_t oLus = 0;
            for (const auto tampon : beast::buffers_range_ref(iTampons)) {
                mCorps.ajouter(static_cast<const char*>(tampon.data()), tampon.size());
                oLus += tampon.size();
            }
            oErreur = {};
            return oLus;
        }

        void finish(beast::error_code& oErreur) { oErreur = {}; }

    private:
        value_type& mCorps;
    };
};

using Parseur = http::request_parser<CorpsBeast>;

using Horloge = std::chrono::steady_clock;

// What the listener shares with one connection, touched only on the connection's loop.
struct EtatSession {
    EtatSession(asio::any_io_executor iExecuteur, asio::ip::address iAdresse)
        : executeur(std::move(iExecuteur)), adresse(std::move(iAdresse)) {}
    // Other threads reach tcp and occupe only by posting to this executor, as
    // fermerSessionsInactives does; that is why the two fields need no lock.
    asio::any_io_executor executeur;
    asio::ip::address adresse;
    // Null until session has built its stream, and again once the stream is gone. With TLS it
    // points to the TCP layer under the encryption.
    beast::tcp_stream* tcp = nullptr;
    // Between the first byte of a request and the end of its answer.
    bool occupe = false;
    // No request head in yet (counted per address); under the listener's mutex.
    bool enAttente = true;
};

// A default value means closing without an answer: lireRequete returns it when the client
// disconnects, a delay runs out or the server stops between requests.
struct IssueLecture {
    bool complete = false;
    // When not complete: the status to answer, or 0 to close silently.
    int statut = 0;
    std::string texte;
    // An answer of the error model in place of the status's.
    std::optional<ReponseHttp> reponse = std::nullopt;
};

// A head refused for its size whose "Authorization" field is already longer than a service
// accepts gets the answer the service would give: the error model's, not the parser's status.
IssueLecture refusEntete(IssueLecture iRefus, std::optional<std::string_view> iAutorisation) {
    // If reponse stays empty, servir builds the answer from statut and texte.
    iRefus.reponse = refusAutorisationTropLongue(iAutorisation);
    return iRefus;
}

// The parser takes the request line and each field as soon as they are complete: the field is
// either among those it holds or, unfinished, at the front of the buffer.
std::optional<std::string_view> autorisationRecue(const Parseur& iParseur, const beast::flat_buffer& iTampon) {
    const auto& entetes = iParseur.get();
    if (const auto champ = entetes.find(http::field::authorization); champ != entetes.end()) return champ->value();
    // The view points into the parser or the read buffer, so it must be used before either one
    // changes.
    return autorisationBrute({static_cast<const char*>(iTampon.cdata().data()), iTampon.size()});
}

// Everything but the two limits, such as a malformed request line, becomes 400. need_more must be
// filtered out before this call, since it only asks for more bytes.
IssueLecture refusLecture(const beast::error_code& iErreur) {
    if (iErreur == http::error::body_limit)
        return {false, 413, "413 Request Entity Too Large: The data value transmitted exceeds the capacity limit."};
    if (iErreur == http::error::header_limit)
        return {false, 431, "431 Request Header Fields Too Large: " + iErreur.message()};
    return {false, 400, "400 Bad Request: " + iErreur.message()};
}

// Once the head is parsed and nothing is left in the read buffer, the rest of a body of known
// length is read from the socket straight into its place; the parser then only counts it.
std::span<char> placeCorps(const beast::flat_buffer& iTampon, Parseur& ioParseur) {
    // An empty span sends the caller back to the ordinary read. Bytes still in the buffer precede
    // those in the socket and must be parsed first; a chunked body has no known remaining length,
    // and its framing has to pass through the parser.
    if (iTampon.size() > 0 || !ioParseur.is_header_done() || ioParseur.is_done()) return {};
    const auto reste = ioParseur.content_length_remaining();
    if (!reste) return {};
    const auto place = ioParseur.get().body().espaceLibre();
    // If 61,440 bytes of a 1,048,576-byte body have been taken, 987,136 remain. Asking for no more
    // than that keeps the start of a following request out of this body.
    return place.first(static_cast<std::size_t>(std::min<std::uint64_t>(*reste, place.size())));
}

bool attendContinuation(const Parseur& iParseur) {
    const auto& entetes = iParseur.get();
    const auto attente = entetes.find(http::field::expect);
    return attente != entetes.end() && egalSansCasse(attente->value(), "100-continue");
}

// certificat and cle must both be set, as the constructor checks. A standard exception raised
// here, a mismatched key included, leaves as ErreurConfiguration with the original as its cause.
ssl::context contexteTls(const OptionsEcoute& iOptions) {
    try {
        ssl::context oContexte(ssl::context::tls_server);
        oContexte.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                              ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        appliquerPolitiqueTls(oContexte.native_handle());
        // The server's order decides.
        SSL_CTX_set_options(oContexte.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
        // The chain follows the certificate so that clients receive it.
        std::string chaine = *iOptions.certificat;
        // The line break keeps the end marker of the certificate and the begin marker of the chain
        // on separate lines when the first text lacks a final newline.
        if (iOptions.chaine && !iOptions.chaine->empty()) chaine += "\n" + *iOptions.chaine;
        oContexte.use_certificate_chain(asio::buffer(chaine));
        oContexte.use_private_key(asio::buffer(*iOptions.cle), ssl::context::pem);
        if (SSL_CTX_check_private_key(oContexte.native_handle()) != 1)
            throw std::runtime_error("la clé privée ne correspond pas au certificat");
        return oContexte;
    } catch (const std::exception& e) {
        ErreurConfiguration erreur({.titre = "Certificat ou clé TLS du serveur invalide",
                                    .details = "Le certificat, la clé privée ou la chaîne fournis au serveur HTTPS "
                                               "ne peuvent pas être utilisés.",
                                    .specialisation = CodeErreur::configurationInvalide});
        erreur.definirCause(e);
        throw erreur;
    }
}

}  // namespace

struct AdaptateurEcouteHttp::Impl {
    Impl(const ServeurHTTPVorlane& iApp, OptionsEcoute iOptions)
        : app(iApp), options(std::move(iOptions)), accepteur(iocEcoute) {
        // TLS is on when both the certificate and the key are given; accTls reports the result.
        if (options.certificat && options.cle) tls.emplace(contexteTls(options));
        // Moving bytes needs no more threads than cores: more only hand each read over from one
        // sleeping thread to another.
        const std::size_t coeurs = coeursDisponibles();
        // With nbThreads at 16 and 4 cores, 4 loops are made; the outer bound keeps at least one,
        // which accepter needs for its modulo.
        for (std::size_t i = 0; i < std::max<std::size_t>(1, std::min(options.nbThreads, coeurs)); ++i)
            bouclesTravail.push_back(std::make_unique<asio::io_context>(1));
        try {
            const tcp::endpoint point(asio::ip::make_address(options.hote), options.port);
            accepteur.open(point.protocol());
            accepteur.set_option(tcp::acceptor::reuse_address(true));
            accepteur.bind(point);
            accepteur.listen(asio::socket_base::max_listen_connections);
            // Read back from the socket, so that a requested port of 0 gives the one chosen by the
            // system. Clients can already connect at this point; they wait in the system's queue
            // until lancer.
            port = accepteur.local_endpoint().port();
        } catch (const std::exception& e) {
            ErreurConfiguration erreur({.titre = "Le serveur HTTP ne peut pas écouter à l'adresse demandée",
                                        .details = "L'adresse ou le port d'écoute est invalide ou déjà utilisé.",
                                        .publiques = Json{{"hote", options.hote}, {"port", options.port}},
                                        .specialisation = CodeErreur::configurationInvalide});
            erreur.definirCause(e);
            throw erreur;
        }
    }

    // Accepts on the dedicated thread; each connection lives on one worker's loop, dealt in turn,
    // so that its reads complete on the thread that waited for them instead of waking another.
    asio::awaitable<void> accepter() {
        // With three loops, successive turns use 0, 1, 2, 0. A failed or refused connection uses
        // up its turn too.
        for (std::size_t rang = 0;; ++rang) {
            auto executeur = bouclesTravail[rang % bouclesTravail.size()]->get_executor();
            auto [erreur, socket] = co_await accepteur.async_accept(executeur, enTuple);
            // arreter sets arret before closing the acceptor, so the error caused by that close
            // ends the coroutine here instead of being logged and retried.
            if (arret) co_return;
            if (erreur) {
                TRACE_AVERTISSEMENT("Échec de l'acceptation d'une connexion : {}", erreur.message());
                // A lasting error, such as running out of file descriptors, would otherwise make
                // this loop spin and flood the log.
                asio::steady_timer pause(iocEcoute, 100ms);
                co_await pause.async_wait(enTuple);
                continue;
            }
            beast::error_code erreurAdresse;
            const auto distant = socket.remote_endpoint(erreurAdresse);
            if (erreurAdresse) continue;
            auto etat = std::make_shared<EtatSession>(executeur, distant.address());
            // On refusal the socket is destroyed at the end of the turn, which closes the
            // connection without an HTTP answer.
            if (!inscrire(etat)) {
                TRACE_AVERTISSEMENT("Connexion de {} refusée : {} connexions de cette adresse attendent déjà une requête.",
                                    distant.address().to_string(), options.maxAttentesParAdresse);
                continue;
            }
            asio::co_spawn(executeur, session(etat, tcp::socket(std::move(socket))), [](std::exception_ptr iErreur) {
                if (!iErreur) return;
                try {
                    std::rethrow_exception(iErreur);
                } catch (const std::exception& e) {
                    TRACE_ERREUR("Échec d'une connexion HTTP : {}", e.what());
                }
            });
        }
    }

    // False when the address already has its share of connections waiting for a request.
    bool inscrire(const std::shared_ptr<EtatSession>& iEtat) {
        std::lock_guard verrou(mutexSessions);
        // With a limit of 5, the sixth waiting connection of an address is refused. A refusal
        // needs an existing count above 0, so it leaves no empty entry behind. A limit of 0 turns
        // the refusal off, but the counting goes on.
        auto& attentes = attentesParAdresse[iEtat->adresse];
        if (options.maxAttentesParAdresse > 0 && attentes >= options.maxAttentesParAdresse) return false;
        ++attentes;
        sessions.insert(iEtat);
        return true;
    }

    // Keeps each address's count equal to its sessions whose enAttente is true. A call that
    // changes nothing is ignored, so the clean-up in session can run whatever state the connection
    // ended in. A connection that waits again after an answer is counted again, but only inscrire
    // applies the limit. Entries are erased at zero, so that the map does not grow with every
    // address seen.
    void marquerAttente(EtatSession& ioEtat, bool iAttente) {
        std::lock_guard verrou(mutexSessions);
        if (ioEtat.enAttente == iAttente) return;
        ioEtat.enAttente = iAttente;
        auto attentes = attentesParAdresse.find(ioEtat.adresse);
        if (iAttente) {
            ++attentesParAdresse[ioEtat.adresse];
        } else if (attentes != attentesParAdresse.end() && --attentes->second == 0) {
            attentesParAdresse.erase(attentes);
        }
    }

    asio::awaitable<void> session(std::shared_ptr<EtatSession> iEtat, tcp::socket iSocket) {
        // Declared before the stream and so destroyed after it, on a return as on an exception. A
        // posted task cannot run in between and find a dangling tcp, because both belong to the
        // same single-threaded loop.
        struct Desinscription {
            Impl& impl;
            std::shared_ptr<EtatSession> etat;
            ~Desinscription() {
                etat->tcp = nullptr;
                // Takes and releases mutexSessions itself, so it has to come before the lock
                // below: the mutex is not recursive.
                impl.marquerAttente(*etat, false);
                std::lock_guard verrou(impl.mutexSessions);
                impl.sessions.erase(etat);
            }
        } desinscription{*this, iEtat};

        // The first request's head is due within the delay of the connection itself, TLS included.
        const auto echeance = Horloge::now() + options.delaiEntete;
        sansNagle(iSocket);
        beast::tcp_stream tcp(std::move(iSocket));
        if (!tls) {
            iEtat->tcp = &tcp;
            co_await servir(tcp, *iEtat, echeance);
            beast::error_code ignore;
            tcp.socket().shutdown(tcp::socket::shutdown_send, ignore);
            co_return;
        }
        beast::ssl_stream<beast::tcp_stream> flux(std::move(tcp), *tls);
        // The stream has been moved into flux, so the pointer must be taken from there and not
        // from the local tcp.
        iEtat->tcp = &beast::get_lowest_layer(flux);
        // A stop may have posted its cancellation while tcp was still null and so had no effect.
        // This test catches that case before the handshake starts waiting; without TLS,
        // lireRequete makes the same check.
        if (arret) co_return;
        iEtat->tcp->expires_at(echeance);
        auto [erreur] = co_await flux.async_handshake(ssl::stream_base::server, enTuple);
        if (erreur) {
            TRACE_DEBUG("Négociation TLS refusée : {}", erreur.message());
            co_return;
        }
        if (co_await servir(flux, *iEtat, echeance)) {
            iEtat->tcp->expires_after(kDelaiFermetureTls);
            co_await flux.async_shutdown(enTuple);
        }
    }

    // Serves the requests of one connection; true when the connection is still usable.
    template <typename Flux>
    asio::awaitable<bool> servir(Flux& ioFlux, EtatSession& ioEtat, Horloge::time_point iEcheance) {
        // Lives across requests: bytes of a following request that arrived with the current one
        // stay here for the next turn, while the parser is new each time.
        beast::flat_buffer tampon;
        for (auto echeance = iEcheance;; echeance = Horloge::now() + options.delaiEntete) {
            Parseur parseur;
            parseur.header_limit(static_cast<std::uint32_t>(options.limiteEntete));
            parseur.body_limit(options.limiteCorps);
            auto issue = co_await lireRequete(ioFlux, tampon, parseur, ioEtat, echeance);
            if (!issue.complete) {
                if (issue.statut == 0) co_return false;
                ReponseHttp reponse = issue.reponse ? std::move(*issue.reponse)
                                                    : ServeurHTTPVorlane::reponseErreur(issue.statut, issue.texte);
                // The request's version may not have been parsed, so the refusal is sent as
                // HTTP/1.1, and the connection is closed after it.
                if (!co_await ecrire(ioFlux, reponse, 11, false)) co_return false;
                co_await vider(ioFlux);
                co_return false;
            }
            auto message = parseur.release();
            // These values and the reserved-path test are read before the message is moved to the
            // service thread. The references captured by the lambda stay valid because this
            // coroutine is suspended until the answer is back.
            const bool garder = message.keep_alive();
            const unsigned version = message.version();
            // Services may block (disk, database, calls to other parties): they run on their own
            // threads, so the few threads that move bytes never wait for them.
            ReponseHttp reponse = co_await asio::co_spawn(
                reservee({message.target().data(), message.target().size()}) ? iocReserve : iocServices,
                [&]() -> asio::awaitable<ReponseHttp> { co_return traiter(std::move(message)); }, asio::use_awaitable);
            // arret is read after the service has run, so a stop that came meanwhile makes this
            // answer announce the close.
            const bool continuer = garder && !arret;
            const bool ecrit = co_await ecrire(ioFlux, reponse, version, continuer);
            // From here a stop may cancel the connection again, and it counts once more among
            // those waiting for its address.
            ioEtat.occupe = false;
            marquerAttente(ioEtat, true);
            if (!ecrit) co_return false;
            if (!continuer) co_return true;
        }
    }

    // Both settings are needed. Without reserved threads nothing runs iocReserve, and a request
    // sent there would wait forever; executer uses the same test to start them.
    bool avecReserve() const { return options.nbThreadsReserves > 0 && !options.cheminReserve.empty(); }
    // The query is cut off before an exact comparison: with "/a/b" reserved, "/a/b?x=1" matches,
    // but "/a/b/" does not.
    bool reservee(std::string_view iCible) const {
        return avecReserve() && iCible.substr(0, iCible.find('?')) == options.cheminReserve;
    }

    // Runs on a service thread, so app.traiter can be called by several threads at once. Repeated
    // header names stay separate entries, and the body is moved, not copied.
    ReponseHttp traiter(http::request<CorpsBeast> iMessage) {
        std::vector<std::pair<std::string, std::string>> entetes;
        for (const auto& champ : iMessage)
            entetes.emplace_back(std::string(champ.name_string()), std::string(champ.value()));
        RequeteEntrante requete(std::string(iMessage.method_string()), std::string(iMessage.target()), std::move(entetes),
                            std::move(iMessage.body()));
        return app.traiter(requete);
    }

    template <typename Flux>
    asio::awaitable<IssueLecture> lireRequete(Flux& ioFlux, beast::flat_buffer& ioTampon, Parseur& ioParseur,
                                              EtatSession& ioEtat, Horloge::time_point iEcheanceEntete) {
        // Each turn of the loop below gives the parser what the buffer holds, then reads more only
        // if the request is still incomplete.
        bool continuationEnvoyee = false;
        // The parser bounds the request line and the header fields each on their own; the limit
        // is on the whole head, the empty line included.
        std::size_t tailleEntete = 0;
        bool enteteComplet = false;
        for (;;) {
            if (ioTampon.size() > 0) {
                ioEtat.occupe = true;
                beast::error_code erreur;
                std::size_t lus = 0;
                try {
                    lus = ioParseur.put(ioTampon.data(), erreur);
                } catch (const std::length_error& e) {
                    // A single header value beyond what the parser can hold.
                    co_return refusEntete(
                        IssueLecture{false, 431, std::string("431 Request Header Fields Too Large: ") + e.what()},
                        autorisationRecue(ioParseur, ioTampon));
                }
                // Handled before the buffer is consumed, since autorisationRecue may have to find
                // the unfinished field at its front.
                if (erreur == http::error::header_limit)
                    co_return refusEntete(refusLecture(erreur), autorisationRecue(ioParseur, ioTampon));
                ioTampon.consume(lus);
                if (erreur && erreur != http::error::need_more) co_return refusLecture(erreur);
                if (!enteteComplet) {
                    // The parser stops at the end of the head, so no body byte is counted here.
                    // With limiteEntete at 8192, a head of 8193 bytes is refused below even if the
                    // parser let each part through.
                    tailleEntete += lus;
                    enteteComplet = ioParseur.is_header_done();
                    if (enteteComplet) marquerAttente(ioEtat, false);
                    if (enteteComplet && tailleEntete > options.limiteEntete)
                        co_return refusEntete(refusLecture(http::error::header_limit),
                                              autorisationRecue(ioParseur, ioTampon));
                }
                if (ioParseur.is_done()) co_return IssueLecture{true};
                // Sent once, and only while the body is still incomplete. An announced length
                // above the body limit has already failed in put, so such a client receives 413
                // before it sends the data.
                if (!erreur && ioParseur.is_header_done() && !continuationEnvoyee && attendContinuation(ioParseur)) {
                    continuationEnvoyee = true;
                    http::response<http::empty_body> suite{http::status::continue_, ioParseur.get().version()};
                    beast::get_lowest_layer(ioFlux).expires_after(kDelaiEcriture);
                    auto [erreurEcriture, _] = co_await http::async_write(ioFlux, suite, enTuple);
                    if (erreurEcriture) co_return IssueLecture{};
                }
                // Body bytes that came with the head need another put before any read; otherwise
                // the loop could wait for a client that has already sent everything.
                if (!erreur && lus > 0 && ioTampon.size() > 0) continue;
            }
            // Checked and read in one step of the loop, so that a stop cannot slip in between.
            if (arret && !ioEtat.occupe) co_return IssueLecture{};
            // A body gets the full delay again at each read. A head keeps its fixed deadline: if
            // 10 seconds are left, the wait is 10 and not 30, so sending a byte at a time does not
            // prolong it.
            if (enteteComplet)
                beast::get_lowest_layer(ioFlux).expires_after(kDelaiLecture);
            else
                beast::get_lowest_layer(ioFlux).expires_at(std::min(Horloge::now() + kDelaiLecture, iEcheanceEntete));
            if (const auto place = placeCorps(ioTampon, ioParseur); !place.empty()) {
                auto [erreur, n] = co_await ioFlux.async_read_some(asio::buffer(place.data(), place.size()), enTuple);
                if (erreur) co_return IssueLecture{};
                beast::error_code erreurCorps;
                // The bytes are already in place; this call moves the parser's count forward so
                // that it can tell when the body is complete.
                ioParseur.put(asio::const_buffer(place.data(), n), erreurCorps);
                if (erreurCorps) co_return refusLecture(erreurCorps);
                if (ioParseur.is_done()) co_return IssueLecture{true};
                continue;
            }
            auto [erreur, n] = co_await ioFlux.async_read_some(ioTampon.prepare(kTailleLecture), enTuple);
            if (erreur) co_return IssueLecture{};
            ioTampon.commit(n);
        }
    }

    template <typename Flux>
    asio::awaitable<bool> ecrire(Flux& ioFlux, ReponseHttp& ioReponse, unsigned iVersion, bool iGarder) {
        http::response<http::string_body> message{static_cast<http::status>(ioReponse.status), iVersion};
        try {
            // insert keeps repeated names, where set would replace the earlier field. It can throw
            // on a field that Beast cannot hold.
            for (const auto& [nom, valeur] : ioReponse.entetes) message.insert(nom, valeur);
        } catch (const std::exception& e) {
            // The message may be half filled when a field is rejected, so it is rebuilt from
            // nothing around a 500 answer.
            message = http::response<http::string_body>{http::status::internal_server_error, iVersion};
            ioReponse = ServeurHTTPVorlane::reponseErreur(500, std::string("500 Internal Server Error: ") + e.what());
            for (const auto& [nom, valeur] : ioReponse.entetes) message.insert(nom, valeur);
        }
        message.body() = std::move(ioReponse.corps);
        message.keep_alive(iGarder);
        // Sets the length field from the body, so it has to follow the assignment above.
        message.prepare_payload();
        beast::get_lowest_layer(ioFlux).expires_after(kDelaiEcriture);
        auto [erreur, _] = co_await http::async_write(ioFlux, message, enTuple);
        co_return !erreur;
    }

    template <typename Flux>
    asio::awaitable<void> vider(Flux& ioFlux) {
        auto& couche = beast::get_lowest_layer(ioFlux);
        beast::error_code ignore;
        // Closes the sending side only: the client sees the end of the answer while its remaining
        // data is still being read.
        couche.socket().shutdown(tcp::socket::shutdown_send, ignore);
        couche.expires_after(kDelaiVidange);
        std::vector<char> rebut(kTailleLecture);
        for (std::size_t total = 0; total < kMaxVidange;) {
            auto [erreur, n] = co_await ioFlux.async_read_some(asio::buffer(rebut), enTuple);
            if (erreur) co_return;
            total += n;
        }
    }

    // Posts to each connection's loop instead of cancelling directly. The captured pointer keeps
    // the state alive even if its session ends first, and a busy connection is left to finish its
    // answer.
    void fermerSessionsInactives() {
        std::lock_guard verrou(mutexSessions);
        for (const auto& etat : sessions)
            asio::post(etat->executeur, [etat] {
                if (etat->tcp && !etat->occupe) etat->tcp->cancel();
            });
    }

    void executer() {
        std::vector<asio::executor_work_guard<asio::io_context::executor_type>> gardes;
        // Without these guards a loop with no connection would run out of work, and its thread
        // would end before the first one arrived.
        for (auto& boucle : bouclesTravail) gardes.push_back(asio::make_work_guard(*boucle));
        auto gardeServices = asio::make_work_guard(iocServices);
        auto gardeReserve = asio::make_work_guard(iocReserve);
        std::vector<std::thread> services;
        for (std::size_t i = 0; i < options.nbThreads; ++i)
            services.push_back(lancerThread("ServeurHTTP-" + std::to_string(i), [this] { iocServices.run(); }));
        for (std::size_t i = 0; avecReserve() && i < options.nbThreadsReserves; ++i)
            services.push_back(lancerThread("ServeurHTTP-r" + std::to_string(i), [this] { iocReserve.run(); }));
        std::vector<std::thread> travailleurs;
        for (std::size_t i = 0; i < bouclesTravail.size(); ++i)
            travailleurs.push_back(lancerThread("ServeurHTTP-es" + std::to_string(i),
                                                [boucle = bouclesTravail[i].get()] { boucle->run(); }));
        asio::co_spawn(iocEcoute, accepter(), asio::detached);
        // Blocks until accepter returns. No session can be added after that, so the pass that
        // follows sees all those still open.
        iocEcoute.run();
        fermerSessionsInactives();
        gardes.clear();
        for (auto& travailleur : travailleurs) travailleur.join();
        // Released only once the workers have ended: until then a connection may still hand over a
        // request, and a pool that had already stopped would never answer it.
        gardeServices.reset();
        gardeReserve.reset();
        for (auto& service : services) service.join();
    }

    // Held by reference, so the application must outlive the adapter.
    const ServeurHTTPVorlane& app;
    OptionsEcoute options;
    asio::io_context iocEcoute;
    // One single-threaded loop per worker thread.
    std::vector<std::unique_ptr<asio::io_context>> bouclesTravail;
    asio::io_context iocServices;
    asio::io_context iocReserve;
    tcp::acceptor accepteur;
    std::optional<ssl::context> tls;
    std::uint16_t port = 0;
    std::atomic<bool> arret{false};
    std::mutex mutexSessions;
    std::unordered_set<std::shared_ptr<EtatSession>> sessions;
    std::map<asio::ip::address, std::size_t> attentesParAdresse;
    std::thread thread;
};

AdaptateurEcouteHttp::AdaptateurEcouteHttp(const ServeurHTTPVorlane& iApp, OptionsEcoute iOptions)
    : mImpl(std::make_unique<Impl>(iApp, std::move(iOptions))) {}

// Waits for the requests in progress. It must not run on one of the listener's own threads, which
// would then be waiting for itself.
AdaptateurEcouteHttp::~AdaptateurEcouteHttp() {
    arreter();
    if (mImpl->thread.joinable()) mImpl->thread.join();
}

std::uint16_t AdaptateurEcouteHttp::accPort() const { return mImpl->port; }

bool AdaptateurEcouteHttp::accTls() const { return mImpl->tls.has_value(); }

// Call it at most once per adapter: assigning to a thread that is still joinable ends the program.
// The future becomes ready when the server has stopped, and carries the standard exception that
// ended it, if there was one.
std::future<void> AdaptateurEcouteHttp::lancer() {
    auto promesse = std::make_shared<std::promise<void>>();
    auto oFin = promesse->get_future();
    mImpl->thread = lancerThread("ServeurHTTP", [impl = mImpl.get(), promesse] {
        try {
            impl->executer();
            promesse->set_value();
        } catch (const std::exception&) {
            promesse->set_exception(std::current_exception());
        }
    });
    return oFin;
}

// Returns without waiting for the end, which the future or the destructor gives. The exchange
// makes repeated calls harmless.
void AdaptateurEcouteHttp::arreter() {
    if (mImpl->arret.exchange(true)) return;
    // The acceptor is used by the listening thread, so it is closed there and not from the
    // caller's thread. The raw pointer holds because the destructor joins that thread.
    asio::post(mImpl->iocEcoute, [impl = mImpl.get()] {
        beast::error_code ignore;
        impl->accepteur.close(ignore);
    });
}

}  // namespace olvex
