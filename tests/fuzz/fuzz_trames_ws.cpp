// libFuzzer target: the bytes a WebSocket peer sends once its opening handshake is accepted, read
// as the central server's front end follows them (SuiviTramesWs, both directions) and as the
// server reads them: libwebsockets' frame parser (the server's options, no TLS, on one end of a
// socket pair), the connection's gathering of frames into parts under the message size limit,
// then the decoding of the parts into a JSON-RPC message.
//
// Input: the bytes after the handshake. The follower must say the same of the stream whether it
// comes at once or in pieces, and stop at a frame's end when asked; every message handed on must
// hold within the limit and decode or be refused with an error of the model; the connection must
// always end.
#include <libwebsockets.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commun/probleme.hpp"
#include "outils_fuzz.hpp"
#include "reseau/jrpc_message.hpp"
#include "reseau/suivi_trames_ws.hpp"
#include "reseau/types_ws.hpp"
#include "reseau/websocket_connexion.hpp"

using olvex::fuzz::exiger;

namespace {

// Small, so that inputs of a few kilobytes cross it.
constexpr std::size_t kTailleMax = 8192;
constexpr std::string_view kPoigneeDeMain =
    "GET / HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

struct Etat {
    lws_context* contexte = nullptr;
    lws_vhost* hote = nullptr;
    std::shared_ptr<olvex::ConnexionWs> connexion;
    bool fini = false;
};

Etat gEtat;

void traiterMessage(std::vector<olvex::Octets> iParties) {
    std::size_t total = 0;
    for (const auto& partie : iParties) total += partie.size();
    exiger(total <= kTailleMax);
    try {
        olvex::MessageWs message = olvex::decoderParties(std::move(iParties));
        olvex::classifierMessage(message.json, "fuzz");
    } catch (const olvex::ErreurTraitementJrpc& e) {
        static_cast<void>(e.versRepJRPC());
    } catch (const olvex::Probleme&) {
    }
}

int rappel(lws* iWsi, lws_callback_reasons iRaison, void*, void* iEntree, std::size_t iTaille) {
    switch (iRaison) {
        case LWS_CALLBACK_ESTABLISHED:
            gEtat.connexion = std::make_shared<olvex::ConnexionWs>(iWsi, nullptr, kTailleMax, "pair", "fuzz");
            return 0;
        case LWS_CALLBACK_RECEIVE: {
            exiger(gEtat.connexion != nullptr);
            std::vector<olvex::Octets> parties;
            switch (gEtat.connexion->surReception(iEntree, iTaille, parties)) {
                case olvex::ConnexionWs::Reception::partielle:
                    return 0;
                case olvex::ConnexionWs::Reception::tropGrand: {
                    unsigned char raison[] = "Message trop volumineux";
                    lws_close_reason(iWsi, static_cast<lws_close_status>(olvex::kFermetureMessageTropGrand), raison,
                                     sizeof raison - 1);
                    return -1;
                }
                case olvex::ConnexionWs::Reception::complete:
                    traiterMessage(std::move(parties));
                    return 0;
            }
            return 0;
        }
        case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
            if (gEtat.connexion) gEtat.connexion->surFermeturePair(iEntree, iTaille);
            return 0;
        case LWS_CALLBACK_CLOSED:
            if (gEtat.connexion) gEtat.connexion->surFermee();
            return 0;
        case LWS_CALLBACK_WSI_DESTROY:
            gEtat.fini = true;
            return 0;
        default:
            return 0;
    }
}

void suivreTrames(olvex::SuiviTramesWs::Sens iSens, std::string_view iOctets) {
    olvex::SuiviTramesWs entier(iSens);
    const std::size_t transmis = entier.suivre(iOctets);
    exiger(transmis <= iOctets.size());
    if (!entier.accViolation()) exiger(transmis == iOctets.size());
    if (iSens == olvex::SuiviTramesWs::Sens::serveur) exiger(!entier.accViolation());

    // The same stream in pieces of growing sizes, every other one up to a frame's end first.
    olvex::SuiviTramesWs morceaux(iSens);
    std::size_t position = 0;
    std::size_t totalTransmis = 0;
    for (std::size_t taille = 1, n = 0; position < iOctets.size() && !morceaux.accViolation(); taille = taille * 2 + 1, ++n) {
        const auto morceau = iOctets.substr(position, taille);
        std::size_t lus = 0;
        if (n % 2 == 1) {
            lus = morceaux.suivre(morceau, true);
            exiger(morceaux.accViolation() || lus == morceau.size() || morceaux.aLaFrontiere());
            totalTransmis += lus;
            if (morceaux.accViolation()) break;
        }
        const std::size_t suite = morceaux.suivre(morceau.substr(lus));
        totalTransmis += suite;
        if (!morceaux.accViolation()) exiger(suite == morceau.size() - lus);
        position += morceau.size();
    }
    exiger(morceaux.accViolation() == entier.accViolation());
    exiger(totalTransmis >= transmis && totalTransmis <= iOctets.size());
    if (!entier.accViolation()) exiger(morceaux.aLaFrontiere() == entier.aLaFrontiere() && totalTransmis == transmis);
}

const lws_protocols kProtocoles[] = {
    {"olvex-jrpc", &rappel, 0, 64 * 1024, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    olvex::fuzz::taireTraces();
    lws_set_log_level(0, nullptr);
    lws_context_creation_info infos{};
    infos.port = CONTEXT_PORT_NO_LISTEN_SERVER;
    infos.options = LWS_SERVER_OPTION_VALIDATE_UTF8 | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
    infos.protocols = kProtocoles;
    gEtat.contexte = lws_create_context(&infos);
    exiger(gEtat.contexte != nullptr);
    infos.vhost_name = "fuzz";
    gEtat.hote = lws_create_vhost(gEtat.contexte, &infos);
    exiger(gEtat.hote != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* iDonnees, std::size_t iTaille) {
    const auto flux = olvex::fuzz::texte(iDonnees, iTaille);
    suivreTrames(olvex::SuiviTramesWs::Sens::client, flux);
    suivreTrames(olvex::SuiviTramesWs::Sens::serveur, flux);

    int paire[2];
    exiger(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, paire) == 0);
    int tampon = 1 << 20;
    ::setsockopt(paire[1], SOL_SOCKET, SO_SNDBUF, &tampon, sizeof tampon);
    std::string octets(kPoigneeDeMain);
    octets.append(reinterpret_cast<const char*>(iDonnees), iTaille);
    for (std::size_t ecrit = 0; ecrit < octets.size();) {
        const auto n = ::write(paire[1], octets.data() + ecrit, octets.size() - ecrit);
        exiger(n > 0);
        ecrit += static_cast<std::size_t>(n);
    }
    // The peer has said all it had to say.
    ::shutdown(paire[1], SHUT_WR);

    gEtat.fini = false;
    gEtat.connexion.reset();
    lws_sock_file_fd_type descripteur{};
    descripteur.sockfd = paire[0];
    exiger(lws_adopt_descriptor_vhost(gEtat.hote, static_cast<lws_adoption_type>(LWS_ADOPT_SOCKET | LWS_ADOPT_HTTP),
                                      descripteur, nullptr, nullptr) != nullptr);
    while (!gEtat.fini) exiger(lws_service(gEtat.contexte, 0) >= 0);
    gEtat.connexion.reset();
    ::close(paire[1]);
    return 0;
}
