// Our WebSocket server against python3-websockets' Sans-I/O client: the frame layout of messages
// with blobs, seen frame by frame on both sides.
#include <gtest/gtest.h>

#include "crypto/jeton.hpp"
#include "unit/reseau/test_websocket_outils.hpp"

namespace olvex::test_ws {
namespace {

// Sends a request as four frames (JSON, blob, blob, empty final), then reports every frame of
// the answer as it arrives, before any reassembly.
constexpr const char* kScript = R"PY(
import json, socket, ssl, sys
try:
    from websockets.client import ClientProtocol as Client
except ImportError:
    from websockets.client import ClientConnection as Client
from websockets.frames import Opcode
from websockets.uri import parse_uri

port, autorite, jeton = int(sys.argv[1]), sys.argv[2], sys.argv[3]
blobs = [bytes(range(256)) * 3, b"\x00" * 70000 + b"fin"]

contexte = ssl.create_default_context(cafile=autorite)
prise = contexte.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
connexion = Client(parse_uri("wss://localhost:%d/ws" % port), max_size=None)
requete = connexion.connect()
requete.headers["Authorization"] = "Bearer " + jeton
connexion.send_request(requete)

def vider():
    for donnees in connexion.data_to_send():
        if donnees:
            prise.sendall(donnees)

def lire():
    donnees = prise.recv(65536)
    if donnees:
        connexion.receive_data(donnees)
    else:
        connexion.receive_eof()
    return connexion.events_received()

vider()
while not lire():
    pass
if connexion.handshake_exc is not None:
    raise connexion.handshake_exc

corps = {"jsonrpc": "2.0", "method": "echo", "params": {"texte": "python"}, "id": "id-python"}
connexion.send_binary(json.dumps(corps).encode(), fin=False)
for blob in blobs:
    connexion.send_continuation(blob, fin=False)
connexion.send_continuation(b"", fin=True)
vider()

trames = []
while not trames or not trames[-1].fin:
    for evenement in lire():
        if evenement.opcode in (Opcode.TEXT, Opcode.BINARY, Opcode.CONT):
            trames.append(evenement)
        vider()

print(json.dumps({
    "trames": [{"opcode": t.opcode.name, "fin": t.fin, "taille": len(t.data)} for t in trames],
    "json": json.loads(trames[0].data),
    "blobs_identiques": [t.data for t in trames[1:-1]] == blobs,
}))
)PY";

TEST(InteropWebsocket, UnMessageAvecBlobsSeVoitTrameParTrameDesDeuxCotes) {
    EnvironnementWs env;
    env.demarrerServeur();
    const auto autorite = env.dossier / "autorite.pem";
    test::ecrireFichier(autorite, env.certAC);
    const std::string jeton = construireJeton(env.cleCible.privee, kIdCible, Role::cibleStockage,
                                              DestinataireJeton(TexteJeton(PSM::SW)),
                                              {TexteJeton(RessourcesJetons::websocketSC)});

    const auto resultat = test::python(kScript, {std::to_string(env.ws->accPort()), autorite.string(), jeton});
    ASSERT_EQ(resultat.statut, 0) << resultat.erreur;
    const Json rapport = Json::parse(resultat.sortie);

    // Our answer: the JSON, one frame per blob, an empty final frame, nothing merged.
    EXPECT_EQ(rapport.at("trames"), Json::parse(R"([
        {"opcode": "BINARY", "fin": false, "taille": )" + std::to_string(Codec::encoder(rapport.at("json")).size()) + R"(},
        {"opcode": "CONT", "fin": false, "taille": 768},
        {"opcode": "CONT", "fin": false, "taille": 70003},
        {"opcode": "CONT", "fin": true, "taille": 0}])"));
    // Python's frames reached the service as a mapping and its two blobs, byte for byte.
    const Json& reponse = rapport.at("json");
    EXPECT_EQ(reponse.at("id"), "id-python");
    EXPECT_EQ(reponse.at("result").at("recu"), (Json{{"texte", "python"}}));
    EXPECT_EQ(reponse.at("result").at("tailles"), (Json{768, 70003}));
    EXPECT_EQ(rapport.at("blobs_identiques"), true);
}

}  // namespace
}  // namespace olvex::test_ws
