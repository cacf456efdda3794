// The WebSocket JSON-RPC protocol between our client and our server, on loopback over TLS.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "crypto/jeton.hpp"

#include "test_serveur_outils.hpp"
#include "test_websocket_outils.hpp"

namespace olvex::test_ws {
namespace {

using namespace std::chrono_literals;

// Waits at most 20 seconds, so a lost answer fails the test instead of hanging it. A failed
// request surfaces here, since get() rethrows the exception stored in the future; the EXPECT_THROW
// checks below rely on that. The future is consumed and must not be read twice.
template <typename T>
T obtenir(std::future<T>& ioFutur) {
    if (ioFutur.wait_for(20s) != std::future_status::ready) throw std::runtime_error("réponse websocket attendue");
    return ioFutur.get();
}

// Waits for the close of this very connection, then gives its code and reason. The caller must
// hold the protocol object from before the close, because the client may already have moved on to
// another connection.
FinConnexionWs finDe(const std::shared_ptr<JsonRpcMixinProtocole>& iProtocole) {
    auto fin = iProtocole->accConnexion()->accFin();
    if (fin.wait_for(20s) != std::future_status::ready) throw std::runtime_error("fermeture websocket attendue");
    return fin.get();
}

// GoogleTest builds a new fixture for each test, so the server, the client and the admission
// counter start afresh and exact counts can be checked.
class Websocket : public ::testing::Test {
protected:
    EnvironnementWs env;
};

// The blobs are compared whole, not just by size, and the call is made from each end in turn.
TEST_F(Websocket, LesBlobsFontLAllerRetourALOctetPresDansLesDeuxSens) {
    env.demarrerServeur();
    ASSERT_TRUE(env.demarrerClient().get());
    // Empty blobs sit in the middle and at the end, where a sloppy split would drop or shift them.
    // The large one is 1,048,576 + 7 = 1,048,583 bytes, so the sizes reported must be 3, 0,
    // 1048583, 0.
    const std::vector<Octets> blobs{octetsAleatoires(3, 1), Octets{}, octetsAleatoires((1 << 20) + 7, 2), Octets{}};

    // Each service names its caller: the server's sees the target, the target's sees the server.
    auto versServeur = env.client->requete("echo", Json{{"texte", "déjà"}}, 20.0, blobs);
    MessageWs reponse = obtenir(versServeur);
    EXPECT_EQ(reponse.json.at("recu"), (Json{{"texte", "déjà"}}));
    EXPECT_EQ(reponse.json.at("performateur"), kIdCible);
    EXPECT_EQ(reponse.json.at("role"), "Cible_Stockage");
    EXPECT_EQ(reponse.json.at("tailles"), (Json{3, 0, (1 << 20) + 7, 0}));
    EXPECT_EQ(reponse.blobs, blobs);

    // The server addresses the client by its peer identifier; the performer and role seen by the
    // service are then the server's own.
    auto versClient = env.ws->requete(kIdCible, "echo", Json{{"texte", "retour"}}, 20.0, {blobs[2]});
    reponse = obtenir(versClient);
    EXPECT_EQ(reponse.json.at("performateur"), "serveur_websocket");
    EXPECT_EQ(reponse.json.at("role"), "Authorite_Stockage");
    ASSERT_EQ(reponse.blobs.size(), 1u);
    EXPECT_EQ(reponse.blobs[0], blobs[2]);

    // Without blobs the sizes must come back as an empty array, not as null or a missing key.
    auto sansBlob = env.client->requete("echo", Json{{"texte", "seul"}});
    reponse = obtenir(sansBlob);
    EXPECT_EQ(reponse.json.at("tailles"), Json::array());
    EXPECT_TRUE(reponse.blobs.empty());
}

TEST_F(Websocket, LesErreursDesServicesSontRenduesALAppelantSansCouperLaConnexion) {
    env.demarrerServeur();
    ASSERT_TRUE(env.demarrerClient().get());
    // Kept to be compared by pointer at the end: the same object still current means that no error
    // caused a reconnection.
    const auto protocole = env.attendreConnexion();
    struct Cas {
        std::string methode;
        Json params;
        int code;
        std::string titre;
    };
    // Parameters of the wrong type and null parameters both break the contract and share -32602,
    // whereas a refusal by role has the separate code 1.
    const std::vector<Cas> cas{
        {"inexistante", Json::object(), -32601, "La méthode demandée n'est pas disponible"},
        {"echo", Json{{"texte", 5}}, -32602, "Les paramètres fournis ne respectent pas le contrat du service"},
        {"echo", nullptr, -32602, "Les paramètres fournis ne respectent pas le contrat du service"},
        {"reserve", nullptr, 1, "Votre rôle ne permet pas l'accès à ce service"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.titre);
        // The error completes the request only if it carries the request's own identifier.
        auto futur = env.client->requete(c.methode, c.params, 20.0);
        // obtenir rethrows the service's error. Reaching the line after it means the call
        // succeeded, which is recorded as a failure without stopping the other cases.
        try {
            obtenir(futur);
            ADD_FAILURE() << "erreur attendue";
        } catch (const ErreurDurantAppelJrpc& e) {
            const Json& erreur = e.accErreurJrpc();
            EXPECT_EQ(erreur.at("code"), c.code);
            EXPECT_EQ(erreur.at("message"), c.titre);
            EXPECT_EQ(erreur.at("data").at("instance"), "serveur_websocket");
            if (c.code != 1) EXPECT_EQ(erreur.at("data").at("methode"), c.methode);
            // The rejected parameters are echoed to the caller as they were sent, null included.
            if (c.code == -32602) {
                EXPECT_EQ(erreur.at("data").at("parametres"), c.params);
            }
        }
    }
    EXPECT_EQ(env.client->accProtocoleCourant(), protocole);
    EXPECT_TRUE(protocole->accConnexion()->ouverte());
}

TEST_F(Websocket, LesViolationsDeProtocoleFermentLaConnexionAvecLeCode1011) {
    env.demarrerServeur();
    ASSERT_TRUE(env.demarrerClient().get());
    // The first three messages are valid JSON with a faulty envelope: wrong version, numeric
    // identifier, no identifier. The last cannot be parsed at all, and so gets the generic reason.
    const std::vector<std::pair<std::string, std::string>> cas{
        {R"({"jsonrpc": "1.0", "method": "echo", "params": {"texte": "a"}, "id": "a"})",
         "Le message indique une version non supportée de JRPC. JRPC 2.0 est le seul protocole supporté."},
        {R"({"jsonrpc": "2.0", "method": "echo", "params": {"texte": "a"}, "id": 7})",
         "Identifiant de message invalide. Le message ne comporte pas d'identifiant ou celui-ci n'est pas une "
         "chaîne."},
        {R"({"jsonrpc": "2.0", "method": "echo", "params": {"texte": "a"}})",
         "Identifiant de message invalide. Le message ne comporte pas d'identifiant ou celui-ci n'est pas une "
         "chaîne."},
        {"ceci n'est pas du JSON", "Surexception inconnue"},
    };
    // Null on the first pass; afterwards it holds the connection just closed, so that the next
    // case waits for a different one.
    std::shared_ptr<JsonRpcMixinProtocole> precedent;
    for (const auto& [message, raison] : cas) {
        SCOPED_TRACE(message);
        // The client reconnects after each close.
        const auto protocole = env.attendreConnexion(precedent);
        ASSERT_TRUE(protocole);
        // Started on this same connection before the faulty message, and slow enough (0.5 s) to be
        // still pending when the close arrives. It must then fail with the closure, not run into a
        // timeout.
        auto pendante = protocole->coroutReq("lent", Json{{"duree", 0.5}});
        // Written straight to the connection, since the request methods build their own envelope
        // and could not produce these faults.
        protocole->accConnexion()->envoyer(partiesBrutes(message)).get();
        const FinConnexionWs fin = finDe(protocole);
        ASSERT_TRUE(fin.code.has_value());
        EXPECT_EQ(*fin.code, 1011);
        EXPECT_EQ(fin.raison, raison);
        EXPECT_THROW(obtenir(pendante), FermetureSocketWS);
        precedent = protocole;
    }
}

// An answer that matches no pending request, be it a result or an error, is dropped and leaves the
// connection usable.
TEST_F(Websocket, LesReponsesInconnuesOuTardivesSontIgnorees) {
    env.demarrerServeur();
    ASSERT_TRUE(env.demarrerClient().get());
    const auto protocole = env.attendreConnexion();

    protocole->accConnexion()->envoyer(partiesBrutes(R"({"jsonrpc": "2.0", "result": 1, "id": "jamais-envoye"})")).get();
    protocole->accConnexion()->envoyer(partiesBrutes(R"({"jsonrpc": "2.0", "error": {"code": 1}, "id": "autre"})")).get();
    auto futur = env.client->requete("echo", Json{{"texte", "toujours là"}}, 20.0);
    EXPECT_EQ(obtenir(futur).json.at("recu").at("texte"), "toujours là");

    // The caller gives up after 0.2 s while the service runs for 1 s, so its answer comes when
    // nobody waits for it any more.
    auto tardive = env.client->requete("lent", Json{{"duree", 1.0}}, 0.2);
    EXPECT_THROW(obtenir(tardive), DelaiRequeteWSDepasse);
    // Waits until the service has really finished; otherwise the echo below could complete before
    // the late answer existed and would prove nothing.
    ASSERT_TRUE(attendre([&] { return serviceLent(*env.serveurSC).termines == 1; }));
    auto apres = env.client->requete("echo", Json{{"texte", "encore"}}, 20.0);
    EXPECT_EQ(obtenir(apres).json.at("recu").at("texte"), "encore");

    EXPECT_EQ(env.client->accProtocoleCourant(), protocole);
    EXPECT_TRUE(protocole->accConnexion()->ouverte());
    // A single admission over the whole test confirms that the client never had to reconnect.
    EXPECT_EQ(env.admissions, 1);
}

TEST_F(Websocket, UnMessageTropGrandFermeAvec1009EtLesRequetesEnAttenteEchouent) {
    OptionsConnexionWs options;
    // The limit is 65,536 bytes. The blob sent below has that size by itself, so the JSON that
    // goes with it takes the message over.
    options.tailleMax = 64 * 1024;
    env.demarrerServeur(0, options);
    ASSERT_TRUE(env.demarrerClient().get());
    const auto protocole = env.attendreConnexion();

    // An innocent request in progress on the same connection: it fails too, because the close
    // takes down all that was pending there.
    auto pendante = env.client->requete("lent", Json{{"duree", 1.0}});
    auto tropGrande = env.client->requete("echo", Json{{"texte", "x"}}, std::nullopt, {Octets(64 * 1024)});
    EXPECT_THROW(obtenir(pendante), FermetureSocketWS);
    EXPECT_THROW(obtenir(tropGrande), FermetureSocketWS);
    const FinConnexionWs fin = finDe(protocole);
    ASSERT_TRUE(fin.code.has_value());
    EXPECT_EQ(*fin.code, 1009);

    // The connection that follows is usable again.
    env.attendreConnexion(protocole);
    auto suivante = env.client->requete("echo", Json{{"texte", "petit"}}, 20.0, {Octets(1000)});
    EXPECT_EQ(obtenir(suivante).blobs.at(0).size(), 1000u);
}

TEST_F(Websocket, AvantLaPremiereConnexionUneRequeteEchoueAussitot) {
    env.demarrerServeur();
    // Taken while the server still exists, as the next line destroys it.
    auto parametres = env.parametresClient();
    env.ws.reset();  // nothing listens on that port any more
    const auto issue = env.demarrerClient(parametres);
    // There is no get() here: the exception comes from the call itself, not from the future.
    EXPECT_THROW(env.client->requete("echo", Json{{"texte", "a"}}), DestinataireWSNonConnecte);
    // An unreachable server makes the first outcome false; it is not reported as an exception.
    EXPECT_FALSE(issue.get());
}

TEST_F(Websocket, LeClientSeReconnecteQuandLeServeurLeCoupe) {
    env.demarrerServeur();
    ASSERT_TRUE(env.demarrerClient().get());
    const auto premier = env.attendreConnexion();
    // Read before the server is destroyed, so that the next one can listen where the client keeps
    // trying.
    const auto port = env.ws->accPort();

    env.ws.reset();
    // The client must have noticed the loss first; a request made earlier could still find the
    // connection marked open.
    ASSERT_TRUE(attendre([&] { return !premier->accConnexion()->ouverte(); }));
    // Once a connection has existed, the error is a closure, unlike the "not connected" error
    // given before the first one.
    EXPECT_THROW(env.client->requete("echo", Json{{"texte", "a"}}).get(), FermetureSocketWS);

    env.demarrerServeur(port);
    const auto second = env.attendreConnexion(premier);
    ASSERT_TRUE(second);
    auto futur = env.client->requete("echo", Json{{"texte", "revenu"}}, 20.0);
    EXPECT_EQ(obtenir(futur).json.at("recu").at("texte"), "revenu");
    // The peer is listed exactly once: the old connection left no stale entry beside the new one.
    EXPECT_EQ(env.ws->interlocuteursConnectes(), std::vector<std::string>{std::string(kIdCible)});
}

TEST_F(Websocket, UneConnexionAuxiliaireNeRemplacePasCelleDeLInterlocuteur) {
    env.demarrerServeur();
    ASSERT_TRUE(env.demarrerClient().get());
    const auto principale = env.attendreConnexion();
    auto parametres = env.parametresClient();
    // The parameters are otherwise those of the main client, so this flag alone keeps the second
    // connection from taking the first one's place.
    parametres.auxiliaire = true;
    ClientWebsocket auxiliaire(env.serveurCible->accPoolTravail(), parametres, {});
    ASSERT_TRUE(auxiliaire.demarrer({}).get());
    auto relais = auxiliaire.requete("echo", Json{{"texte", "relais"}}, 20.0);
    EXPECT_EQ(obtenir(relais).json.at("recu").at("texte"), "relais");

    // The server still calls the peer on its own connection, the one that serves methods.
    auto retour = env.ws->requete(kIdCible, "echo", Json{{"texte", "retour"}}, 20.0);
    EXPECT_EQ(obtenir(retour).json.at("recu").at("texte"), "retour");
    EXPECT_TRUE(principale->accConnexion()->ouverte());
    // Stopped explicitly while env, whose worker pool it was given, is still alive.
    auxiliaire.arreter();
}

// A wrong key raises an exception, while a refused admission or an untrusted server certificate
// gives false. Each case starts its own client.
TEST_F(Websocket, LIssueDAuthentificationDitPourquoiLaConnexionEstRefusee) {
    env.demarrerServeur();
    {
        auto parametres = env.parametresClient();
        parametres.clePrivee = genererCleAsymetrique().privee;  // not the registered key: 401
        EXPECT_THROW(env.demarrerClient(parametres).get(), ErreurSecurite);
        env.client.reset();
    }
    {
        env.refuserAdmission = true;  // 403
        EXPECT_FALSE(env.demarrerClient().get());
        env.client.reset();
    }
    {
        auto parametres = env.parametresClient();
        parametres.autoritesPem = Certificats::racine(genererCleAsymetrique().privee, 2);  // another authority
        env.refuserAdmission = false;
        // Compared with the count before the attempt, not with a fixed number, as the earlier
        // cases may have changed it. The client rejects the certificate during the TLS handshake,
        // so no request reaches admission.
        const int admissions = env.admissions;
        EXPECT_FALSE(env.demarrerClient(parametres).get());
        EXPECT_EQ(env.admissions, admissions);
    }
}

// Sends an opening handshake head as it stands over TLS and reads the answer's head and body.
test_serveur::ReponseBrute poignee(std::uint16_t iPort, const std::string& iCertAC, const std::string& iTete) {
    return test_serveur::echangeBrut(iPort, iCertAC, iTete, std::nullopt, kNomCertificat);
}

TEST_F(Websocket, UneTeteDePoigneeLongueEstLueOuRefuseeDansLesTermesDuModeleDErreurs) {
    env.demarrerServeur();
    const auto jeton = construireJeton(env.cleCible.privee, TexteJeton(std::string(kIdCible)), Role::cibleStockage,
                                       TexteJeton(std::string(PSM::SW)),
                                       {TexteJeton(RessourcesJetons::websocketSC)});
    // Builds a complete upgrade request around the given Authorization value. The extra lines must
    // each end with CRLF, because the final CRLF closes the head.
    const auto tete = [](const std::string& iAutorisation, const std::string& iAutres = "") {
        return "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nAuthorization: " +
               iAutorisation + "\r\n" + iAutres + "\r\n";
    };
    // Header fields the library keeps, far beyond its default room of 4 KiB: the handshake goes on.
    const std::string champs = "User-Agent: " + std::string(60000, 'u') + "\r\nOrigin: https://" +
                               std::string(200000, 'o') + "\r\n";
    EXPECT_EQ(poignee(env.ws->accPort(), env.certAC, tete("Bearer " + jeton, champs)).status, 101);
    // An Authorization field longer than a token may be, within what a service parses, beyond what
    // one header value of the HTTP parser holds, and near the whole head's limit: the framework's
    // refusal, with its document.
    for (std::size_t longueur : {std::size_t{3000}, std::size_t{70000}, std::size_t{1000000}}) {
        SCOPED_TRACE(longueur);
        const auto refus = poignee(env.ws->accPort(), env.certAC, tete("Bearer " + std::string(longueur, 'j')));
        // Fatal on purpose: the body is parsed as JSON just below, which makes sense only for the
        // refusal document.
        ASSERT_EQ(refus.status, 403);
        EXPECT_EQ(refus.version, 11u);
        EXPECT_EQ(refus.typeContenu, "application/problem+json");
        const auto document = Json::parse(refus.corps);
        EXPECT_EQ(document.at("title"), "En-tête d'authentification trop long");
        EXPECT_TRUE(document.at("type").get<std::string>().ends_with(valeur(CodeErreur::verificationReqEnteteAuthTropLongue)));
    }
    // Only the handshake answered with 101 was admitted; the three refusals came before that step.
    EXPECT_EQ(env.admissions, 1);
    ASSERT_TRUE(env.demarrerClient().get());
}

TEST_F(Websocket, LeRegulateurBorneLesRequetesTraiteesEnMemeTemps) {
    // The last argument is the limit on simultaneous requests. With three requests of 0.4 s, one
    // has to wait for a place.
    env.demarrerServeur(0, {}, 2);
    ASSERT_TRUE(env.demarrerClient().get());
    std::vector<std::future<MessageWs>> futurs;
    for (int i = 0; i < 3; ++i) futurs.push_back(env.client->requete("lent", Json{{"duree", 0.4}}, 20.0));
    for (auto& futur : futurs) EXPECT_EQ(obtenir(futur).json.at("fini"), true);
    EXPECT_EQ(serviceLent(*env.serveurSC).termines, 3);
    // An upper bound, not an equality, so a slow machine that never overlaps two requests does not
    // fail the test.
    EXPECT_LE(serviceLent(*env.serveurSC).maxSimultanes, 2);
}

// The whole of 127.0.0.0/8 is loopback: a server bound to 127.0.0.1 only is not reachable on 127.0.0.2.
TEST_F(Websocket, LeServeurNEcouteQueSurSonAdresse) {
    env.demarrerServeur();
    boost::asio::io_context contexte;
    // Returns the error code instead of throwing, and uses a new socket for each address, which is
    // closed on return.
    const auto essayer = [&](const char* iAdresse) {
        boost::asio::ip::tcp::socket socket(contexte);
        boost::system::error_code erreur;
        socket.connect({boost::asio::ip::make_address(iAdresse), env.ws->accPort()}, erreur);
        return erreur;
    };
    EXPECT_FALSE(essayer("127.0.0.1"));
    EXPECT_EQ(essayer("127.0.0.2"), boost::asio::error::connection_refused);
    // The successful probe above connected and left without any TLS handshake; the server must
    // still accept a real client afterwards.
    ASSERT_TRUE(env.demarrerClient().get());
}

TEST(WebsocketConfiguration, LaCompressionParMessageEstRefusee) {
    test::initialiserDossiers();  // the parameter catalogue reads the program's folders
    Json valeurs{{"compressionWS", "off"}, {"tailleMaxWsCl", 4096}, {"fileMaxWsCl", 2}};
    const auto options = optionsConnexionWs(Configuration(valeurs));
    EXPECT_EQ(options.tailleMax, 4096u);
    EXPECT_EQ(options.fileMax, 2u);
    // The only value changed since the accepted configuration, so the exception can come from
    // nothing else.
    valeurs["compressionWS"] = "on";
    EXPECT_THROW(optionsConnexionWs(Configuration(valeurs)), ErreurConfiguration);
}

}  // namespace
}  // namespace olvex::test_ws
