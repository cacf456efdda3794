// The central server as real processes: administration commands, then its HTTPS services
// called with the project's HTTP client.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "commun/base_etat.hpp"
#include "commun/codec.hpp"
#include "commun/probleme.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/jeton.hpp"
#include "crypto/jeton_verification.hpp"
#include "crypto/registre_signatures.hpp"
#include "outils/outils_test.hpp"
#include "outils/serveur_sc_test.hpp"
#include "reseau/client_http.hpp"
#include "reseau/routes.hpp"
#include "reseau/serveur_generique.hpp"
#include "reseau/suivi_trames_ws.hpp"
#include "reseau/websocket_serveur.hpp"

// Starts the central server once in a temporary directory and drives it from outside in three
// ways: administration commands run as child processes, direct writes to its SQLite store, and
// calls over TLS on its public port. The fixture publishes the account, certificate, URL and port
// that the tests share, so what one test stores is still there for the next. To call as an agent,
// a test first puts the agent's public key in the store, because tokens are checked against it,
// then signs with the private key it kept. Raw WebSocket frames go through a small client that can
// break the protocol on purpose.
extern char** environ;

namespace olvex {
namespace {

namespace fs = std::filesystem;

using test::binaireSC;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A WebSocket client that writes the frames it is given as they are: past the opening handshake
// of "/ws" on the public port, it sends raw frames and reads the server's.
class ClientWsBrut {
public:
    // iLignes: more head fields, each ending with CRLF.
    ClientWsBrut(std::uint16_t iPort, const std::string& iCertAC, const std::string& iJeton,
                 const std::string& iLignes = "") {
        mContexte.add_certificate_authority(asio::buffer(iCertAC));
        mContexte.set_verify_mode(ssl::verify_peer);
        mContexte.set_verify_callback(ssl::host_name_verification("localhost"));
        mFlux.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), iPort});
        // The name goes out in the first handshake message, so it has to be set before the
        // handshake; the connection itself is made to the numeric address.
        SSL_set_tlsext_host_name(mFlux.native_handle(), "localhost");
        mFlux.handshake(ssl::stream_base::client);
        asio::write(mFlux, asio::buffer(tete(iJeton, iLignes)));
        // read_until returns the length up to and including the blank line, but may have pulled
        // more into mRecu, such as the start of an error body or the first frames. Only n bytes
        // are consumed below, so later reads begin with those extras. The status is not judged
        // here: a 101, a 403 or a 431 all end in mReponse.
        const auto n = asio::read_until(mFlux, mRecu, "\r\n\r\n");
        mReponse = std::string(asio::buffers_begin(mRecu.data()), asio::buffers_begin(mRecu.data()) + n);
        mRecu.consume(n);
    }

    // Builds the whole head, blank line included. It is static so that a test can measure a head
    // before opening a connection. The last CRLF here is the blank line that ends the head, so
    // extra fields must come before it.
    static std::string tete(const std::string& iJeton, const std::string& iLignes) {
        return "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
               iJeton + "\r\n" + iLignes + "\r\n";
    }

    const std::string& reponse() const { return mReponse; }

    // A frame with a mask, as clients must send them, or without.
    void envoyer(std::uint8_t iPremier, const std::string& iCharge, bool iMasquee = true) {
        // iPremier is the raw first byte, FIN bit and opcode together: 0x89 is a final ping, 0x82
        // a final binary frame.
        std::string trame(1, static_cast<char>(iPremier));
        const auto masque = static_cast<char>(iMasquee ? 0x80 : 0);
        if (iCharge.size() < 126) {
            trame.push_back(static_cast<char>(masque | static_cast<char>(iCharge.size())));
        } else {
            // 126 announces a 16-bit length in network order: a masked payload of 200 bytes gives
            // 0xFE, 0x00, 0xC8. The 64-bit form is not written, so a payload must stay below 65536
            // bytes.
            trame.push_back(static_cast<char>(masque | 126));
            trame.push_back(static_cast<char>(iCharge.size() >> 8));
            trame.push_back(static_cast<char>(iCharge.size() & 0xFF));
        }
        // The mask travels with the frame and the server undoes it from there, so a constant is
        // enough. Its four bytes repeat over the payload: 'b' (0x62) at index 0 leaves as 0x73,
        // and index 4 uses 0x11 again.
        const std::string cle = "\x11\x22\x33\x44";
        if (iMasquee) trame += cle;
        for (std::size_t i = 0; i < iCharge.size(); ++i)
            trame.push_back(iMasquee ? static_cast<char>(iCharge[i] ^ cle[i % 4]) : iCharge[i]);
        asio::write(mFlux, asio::buffer(trame));
    }

    // The next control frame of the server (its requests to the agent are passed over): opcode
    // and payload; nothing once the connection is closed.
    std::optional<std::pair<int, std::string>> controle() {
        // Frames that are passed over are still read to the end of their payload; otherwise the
        // next header would be taken from the middle of one. A close frame is returned like any
        // other control frame, so the end of the connection shows only on a later call.
        for (;;) {
            std::string tete(2, '\0');
            if (!lire(tete)) return std::nullopt;
            const int code = tete[0] & 0x0F;
            // The top bit is the mask flag, not part of the length. No key is read after it,
            // because a server sends its frames unmasked.
            std::uint64_t longueur = static_cast<unsigned char>(tete[1]) & 0x7F;
            if (longueur >= 126) {
                std::string etendue(longueur == 126 ? 2 : 8, '\0');
                if (!lire(etendue)) return std::nullopt;
                longueur = 0;
                // The bytes come high one first: 0x01 0x2C gives (1 << 8) | 0x2C = 300. The cast
                // keeps a byte above 0x7F from being sign-extended where char is signed.
                for (const char c : etendue) longueur = (longueur << 8) | static_cast<unsigned char>(c);
            }
            std::string charge(longueur, '\0');
            if (!lire(charge)) return std::nullopt;
            // Control opcodes have the high bit of the nibble set: 0x8 close, 0x9 ping, 0xA pong.
            // Text (0x1) and binary (0x2) go round the loop.
            if ((code & 0x08) != 0) return std::pair{code, charge};
        }
    }

    // What the server sends until it closes the connection.
    std::string resteJusquaFermeture() {
        boost::system::error_code erreur;
        // Reads until an error, which is the expected end here; taking an error code keeps the
        // closing of the connection from throwing. Bytes already buffered behind the response head
        // come first in the result.
        asio::read(mFlux, mRecu, erreur);
        std::string oReste(asio::buffers_begin(mRecu.data()), asio::buffers_end(mRecu.data()));
        mRecu.consume(mRecu.size());
        return oReste;
    }

    // Blocks until the server closes or sends something: true when a one-byte read fails. A byte
    // that does arrive is consumed, so this belongs at the end of an exchange.
    bool fermee() {
        std::string octet(1, '\0');
        return !lire(octet);
    }

private:
    // Fills oOctets exactly to its size, first from what is left in mRecu, then from the stream.
    // With 5 bytes buffered and 8 wanted, 5 are copied and 3 are read. An empty string succeeds
    // without a read, which lets a frame with no payload through.
    bool lire(std::string& oOctets) {
        boost::system::error_code erreur;
        const auto deja = std::min(mRecu.size(), oOctets.size());
        asio::buffer_copy(asio::buffer(oOctets.data(), deja), mRecu.data());
        mRecu.consume(deja);
        if (deja < oOctets.size()) asio::read(mFlux, asio::buffer(oOctets.data() + deja, oOctets.size() - deja), erreur);
        return !erreur;
    }

    asio::io_context mIoc;
    ssl::context mContexte{ssl::context::tls_client};
    // Built from the two members above, so it must stay declared after them; it is then also
    // destroyed before them.
    ssl::stream<tcp::socket> mFlux{mIoc, mContexte};
    asio::streambuf mRecu;
    std::string mReponse;
};

// The code of a close frame is its first two payload bytes, high byte first: 0x03 0xEA gives 768 +
// 234 = 1002. Another opcode, or a close frame without a code, gives -1, which two bytes can never
// produce.
int codeFermeture(const std::pair<int, std::string>& iTrame) {
    if (iTrame.first != 0x8 || iTrame.second.size() < 2) return -1;
    return (static_cast<unsigned char>(iTrame.second[0]) << 8) | static_cast<unsigned char>(iTrame.second[1]);
}

// Runs one administration command as its own process, with the program and the directory put ahead
// of the arguments. A non-zero status is recorded as a failure with the command's error text, but
// does not stop the test. A command that prints nothing gives a null Json. Commands expected to
// fail go straight to test::executer instead.
Json admin(const fs::path& iDossier, std::vector<std::string> iArguments) {
    iArguments.insert(iArguments.begin(), {binaireSC(), "--dossier", iDossier.string()});
    const auto resultat = test::executer(iArguments);
    EXPECT_EQ(resultat.statut, 0) << resultat.erreur;
    return resultat.sortie.empty() ? Json() : Codec::decoder(resultat.sortie);
}

// One initialised server with an account, running on a free loopback port for the suite.
class ServeurCentral : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sDossier = std::make_unique<test::DossierTemp>("olvex-sc");
        const auto dossier = sDossier->chemin() / "sc";
        // The port given here ends up in the address that linking codes carry; the server below
        // listens on another one.
        const auto init = admin(dossier, {"init", "--hote", "localhost", "--port", "8443"});
        sIdSC = init.at("idSC").get<std::string>();
        sCompte = admin(dossier, {"creer-compte", "acme", "--quota", "1000000"}).at("id").get<std::string>();
        sCertAC = test::lireFichier(dossier / "ac.pem");

        ASSERT_NO_FATAL_FAILURE(test::lancerServeurSC(dossier, sPid, {"--port", "0"}));
        // With port 0 the system picks the port, so the address in use can only be read back once
        // the server has been launched.
        const auto ecoute = Codec::decoder(test::lireFichier(dossier / "serveur.json"));
        sUrl = ecoute.at("url").get<std::string>();
        sPort = static_cast<std::uint16_t>(ecoute.at("port").get<int>());
    }

    static void TearDownTestSuite() {
        // sPid starts at -1, so a set-up that stopped before the launch leaves no process to stop
        // here.
        if (sPid > 0) {
            test::arreterServeurSC(sPid);
            EXPECT_FALSE(fs::exists(sDossier->chemin() / "sc" / "serveur.json"));
        }
        // The directory goes last: the server works in it and the check above looks into it.
        sDossier.reset();
    }

    static fs::path dossier() { return sDossier->chemin() / "sc"; }

    // What linking will record for an agent: its account and its public key.
    static CoupleCles enregistrerAgent(const std::string& iIdAgent) {
        // Opens the store beside the running server and writes both records directly, in place of
        // the linking exchange. Only the public key is stored; the caller needs the returned
        // private key to sign as this agent.
        auto couple = genererCleAsymetrique();
        BaseEtat base(dossier() / "olvex-sc.sqlite", false);
        base.executeEtCharge(
            "INSERT INTO sc_agent (id, compte, nom_appareil, date_liaison) VALUES (?, ?, 'poste', datetime('now'))",
            {iIdAgent, sCompte});
        RegistreSignatures(base).enregisterCoupleSignature(iIdAgent, TexteJeton(Role::cibleStockage), std::nullopt,
                                                          couple.publique);
        return couple;
    }

    static ParametresAppel appelAgent(const std::string& iIdAgent, const std::string& iCle) {
        // The token is addressed to this server's ID, under the same role as the key that
        // enregistrerAgent stored. Tests that send a token of their own set jetonSecurite on the
        // result.
        return {.expediteur = TexteJeton(iIdAgent),
                .signature = iCle,
                .role = TexteJeton(Role::cibleStockage),
                .destinataire = DestinataireJeton(TexteJeton(sIdSC)),
                .certAC = sCertAC,
                .nEssais = 1};
    }

    // Static because the framework creates a new fixture object for each test, while the server
    // and its directory last for the whole suite.
    static inline std::unique_ptr<test::DossierTemp> sDossier;
    static inline pid_t sPid = -1;
    static inline std::string sIdSC, sCompte, sCertAC, sUrl;
    static inline std::uint16_t sPort = 0;
};

TEST_F(ServeurCentral, CodeLiaisonSigneParLeServeurAvecSesRevendications) {
    const auto code = admin(dossier(), {"code-liaison", "acme", "--json", "--validite", "600"});
    const auto jeton = code.at("jeton").get<std::string>();
    BaseEtat base(dossier() / "olvex-sc.sqlite", false);
    // The code is signed by the server, so the key is looked up under the server's ID and role,
    // although the token names the account as its issuer.
    const auto clePublique = RegistreSignatures(base).accClePublique(sIdSC, TexteJeton(Role::authoriteStockage));
    ASSERT_TRUE(clePublique);

    const auto revendications =
        verifierJetonVorlane(jeton, sIdSC, nullptr, {TexteJeton(Role::utilisateur)},
                             ressourcesJeton({AccesServeurCentral::lierAgent, AccesServeurCentral::enregistrerCleUt}),
                             kDefautAlgosVerif, *clePublique);
    EXPECT_EQ(revendications.at("iss"), sCompte);
    EXPECT_EQ(revendications.at("prn"), code.at("id_agent"));
    // This is the host and port given to init, not the port the server is listening on.
    EXPECT_EQ(revendications.at("urlIlot"), "https://localhost:8443");
    EXPECT_EQ(revendications.at("role"), "Utilisateur");

    // Another key does not verify it.
    EXPECT_THROW(verifierJetonVorlane(jeton, sIdSC, nullptr, {TexteJeton(Role::utilisateur)}, {}, kDefautAlgosVerif,
                                      genererCleAsymetrique().publique),
                 ErreurSecurite);
    // The private keys on disk are for the owner only.
    for (const auto* fichier : {"ac.key", "https.key", "olvex-sc.sqlite"})
        EXPECT_EQ(fs::status(dossier() / fichier).permissions() & (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none)
            << fichier;
}

TEST_F(ServeurCentral, ServicesDeLAgentEnregistre) {
    const auto idAgent = admin(dossier(), {"code-liaison", "acme", "--json"}).at("id_agent").get<std::string>();
    const auto couple = enregistrerAgent(idAgent);

    const auto volumes = appelSecurise(sUrl, AccesServeurCentral::listerVolumes, TypeReponse::dictionnaire,
                                       appelAgent(idAgent, couple.privee));
    EXPECT_EQ(std::get<Json>(volumes), Json::array());

    admin(dossier(), {"regle", "--compte", "acme", "nombreBlocs", "7"});
    admin(dossier(), {"regle", "--compte", "acme", "parite", "2"});
    // The same entry is now set at both levels. The agent's value has to win, so 4 is expected and
    // not 2, while nombreBlocs still comes from the account.
    admin(dossier(), {"regle", "--agent", idAgent, "parite", "4"});
    // A private entry is refused by the command line, and never sent even when the store holds one.
    auto refus = test::executer({binaireSC(), "--dossier", dossier().string(), "regle", "--compte", "acme",
                                 "serveurCentral", "\"https://ailleurs\""});
    EXPECT_NE(refus.statut, 0);
    {
        BaseEtat base(dossier() / "olvex-sc.sqlite", false);
        base.executeEtCharge("INSERT INTO sc_regle (portee, sujet, cle, valeur) VALUES ('agent', ?, 'idCible', '\"x\"')",
                             {idAgent});
    }
    const auto configuration = appelSecurise(sUrl, AccesServeurCentral::configurationClients,
                                             TypeReponse::dictionnaire, appelAgent(idAgent, couple.privee));
    // The whole document is compared, so an extra key would fail too; this is what shows that
    // idCible was left out.
    EXPECT_EQ(std::get<Json>(configuration), (Json{{"nombreBlocs", 7}, {"parite", 4}}));
}

TEST_F(ServeurCentral, JetonsRefuses) {
    const auto idAgent = admin(dossier(), {"code-liaison", "acme", "--json"}).at("id_agent").get<std::string>();
    const auto couple = enregistrerAgent(idAgent);
    const auto ressource = ressourcesJeton({AccesServeurCentral::listerVolumes});

    struct Cas {
        std::string nom;
        std::string jeton;
        CodeErreur attendu;
    };
    // Each case departs from a valid token in one respect: key, recipient, lifetime, role or
    // resource. The error code therefore tells which check refused it. A lifetime of -60 makes a
    // token that has already expired when it is built.
    const std::vector<Cas> cas{
        {"autre clé", construireJeton(genererCleAsymetrique().privee, idAgent, Role::cibleStockage, TexteJeton(sIdSC), ressource),
         CodeErreur::authSignatureInvalide},
        {"autre destinataire",
         construireJeton(couple.privee, idAgent, Role::cibleStockage, TexteJeton("sc-autre"), ressource),
         CodeErreur::authDestinataireInvalide},
        {"expiré", construireJeton(couple.privee, idAgent, Role::cibleStockage, TexteJeton(sIdSC), ressource, -60),
         CodeErreur::authJetonExpire},
        {"autre rôle", construireJeton(couple.privee, idAgent, Role::utilisateur, TexteJeton(sIdSC), ressource),
         CodeErreur::authRoleNonAutorise},
        {"autre service",
         construireJeton(couple.privee, idAgent, Role::cibleStockage, TexteJeton(sIdSC),
                         ressourcesJeton({AccesServeurCentral::configurationClients})),
         CodeErreur::authRessourceInvalide},
    };
    for (const auto& c : cas) {
        auto parametres = appelAgent(idAgent, couple.privee);
        parametres.jetonSecurite = c.jeton;
        try {
            appelSecurise(sUrl, AccesServeurCentral::listerVolumes, TypeReponse::dictionnaire, parametres);
            // Reached only when the call succeeds. It does not end the test, so the remaining
            // cases still run.
            ADD_FAILURE() << c.nom << " : accepté";
        } catch (const ErreurAppelExterne& e) {
            EXPECT_EQ(e.accCodeExterne(), c.attendu) << c.nom << " : " << e.versLog();
        }
    }
}

TEST_F(ServeurCentral, PortPublicSuitesTlsEnTetesEtTramesWebsocket) {
    // The first two suites encrypt in CBC mode and are expected to find no agreement, hence the
    // empty name. The third is an authenticated cipher with ephemeral keys.
    EXPECT_EQ(test::suiteTls12Negociee(sPort, "AES128-SHA"), "");
    EXPECT_EQ(test::suiteTls12Negociee(sPort, "ECDHE-ECDSA-AES256-SHA384"), "");
    EXPECT_EQ(test::suiteTls12Negociee(sPort, "ECDHE-ECDSA-CHACHA20-POLY1305"), "ECDHE-ECDSA-CHACHA20-POLY1305");

    const auto idAgent = admin(dossier(), {"code-liaison", "acme", "--json"}).at("id_agent").get<std::string>();
    const auto couple = enregistrerAgent(idAgent);
    // A header far too long still reaches the framework, which refuses it as a service would.
    auto parametres = appelAgent(idAgent, couple.privee);
    parametres.jetonSecurite = std::string(1000000, 'j');
    try {
        appelSecurise(sUrl, AccesServeurCentral::listerVolumes, TypeReponse::dictionnaire, parametres);
        ADD_FAILURE() << "en-tête accepté";
    } catch (const ErreurAppelExterne& e) {
        // The refusal must be an HTTP answer and not a dropped connection; without a response
        // there is no status to read below.
        ASSERT_TRUE(e.accReponse());
        EXPECT_EQ(e.accReponse()->status, 403);
        EXPECT_EQ(e.accCodeExterne(), CodeErreur::verificationReqEnteteAuthTropLongue) << e.versLog();
    }

    // The WebSocket endpoint has its own recipient and resource: PSM::SW in place of the server's
    // ID. The connections below reuse this token, and its length enters the padding computation.
    const auto jeton = construireJeton(couple.privee, idAgent, Role::cibleStockage, TexteJeton(std::string(PSM::SW)),
                                       {TexteJeton(RessourcesJetons::websocketSC)});
    // An upgrade head longer than the endpoint reads (which would drop it unanswered) is refused in
    // the error model's terms: as a service would for its Authorization field alone, else for the
    // head's size.
    struct CasEnteteWs {
        const char* nom;
        std::string jeton, lignes;
        int statut;
        CodeErreur code;
    };
    // A field that brings the whole head to that many bytes.
    const auto rembourrage = [&](std::size_t iTaille) {
        // The head is measured with the field present but empty, then the difference is filled in:
        // if that head takes 900 bytes, a target of 1000 adds 100 letters. The subtraction is
        // unsigned, so iTaille must not be below the measured size.
        const std::string cadre = "X-Rembourrage: \r\n";
        return "X-Rembourrage: " + std::string(iTaille - ClientWsBrut::tete(jeton, cadre).size(), 'r') + "\r\n";
    };
    // The first case is refused for its token; the two others carry a good token and fail on size
    // alone. The second is a single byte over the limit, to set against the head exactly at the
    // limit that is accepted below.
    const CasEnteteWs casEntetes[] = {
        {"jeton d'un mégaoctet", std::string(1000000, 'j'), "", 403, CodeErreur::verificationReqEnteteAuthTropLongue},
        {"un octet de trop", jeton, rembourrage(kTailleMaxEnteteWs + 1), 431, CodeErreur::cadreErreurServeur},
        {"sans fin dans ce que le port lit", jeton, rembourrage(1100000), 431, CodeErreur::cadreErreurServeur},
    };
    {
        // At the limit, the head is relayed.
        ClientWsBrut client(sPort, sCertAC, jeton, rembourrage(kTailleMaxEnteteWs));
        EXPECT_TRUE(client.reponse().starts_with("HTTP/1.1 101 ")) << client.reponse();
    }
    for (const auto& c : casEntetes) {
        ClientWsBrut client(sPort, sCertAC, c.jeton, c.lignes);
        const auto prefixe = "HTTP/1.1 " + std::to_string(c.statut) + " ";
        EXPECT_TRUE(client.reponse().starts_with(prefixe)) << c.nom << " : " << client.reponse();
        // The body is taken as everything up to the closing of the connection, so a server that
        // kept it open would block this line.
        const auto corps = Codec::decoder(client.resteJusquaFermeture());
        EXPECT_TRUE(corps.at("type").get<std::string>().ends_with(valeur(c.code))) << c.nom << " : " << corps;
    }

    // Frames that break the protocol are closed with a protocol error and a close frame.
    {
        ClientWsBrut client(sPort, sCertAC, jeton);
        ASSERT_TRUE(client.reponse().starts_with("HTTP/1.1 101 ")) << client.reponse();
        // A ping at the limit is answered.
        client.envoyer(0x89, std::string(125, 'p'));
        const auto pong = client.controle();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->first, 0xA);
        EXPECT_EQ(pong->second, std::string(125, 'p'));
        // A final binary frame whose missing mask is the only thing wrong with it.
        client.envoyer(0x82, "bloc", false);
        const auto fermeture = client.controle();
        ASSERT_TRUE(fermeture);
        EXPECT_EQ(codeFermeture(*fermeture), kFermetureErreurProtocole);
        // After the two bytes of the code, the rest of a close payload is the reason text.
        EXPECT_EQ(fermeture->second.substr(2), "Trame d'un client non masquée.");
        EXPECT_TRUE(client.fermee());
    }
    {
        ClientWsBrut client(sPort, sCertAC, jeton);
        ASSERT_TRUE(client.reponse().starts_with("HTTP/1.1 101 ")) << client.reponse();
        // Masked this time, so the length is the only violation: 200 bytes needs the extended
        // length form, which control frames may not use.
        client.envoyer(0x89, std::string(200, 'p'));
        const auto fermeture = client.controle();
        ASSERT_TRUE(fermeture);
        EXPECT_EQ(codeFermeture(*fermeture), kFermetureErreurProtocole);
        EXPECT_TRUE(client.fermee());
    }
}

// The doors of the operators and of the orders another front end relays.
constexpr std::string_view kCheminAdministration = "/administration/executer";
constexpr std::string_view kCheminRelais = "/administration/relayer";

// How many times the text occurs in the server's traces past the given size.
std::size_t occurrencesTraces(const fs::path& iTraces, std::uintmax_t iDepuis, const std::string& iTexte) {
    // Each call rereads from the offset to the end, so it can be polled while the server appends.
    // The offset must come from an earlier size of the same file.
    std::ifstream fichier(iTraces);
    fichier.seekg(static_cast<std::streamoff>(iDepuis));
    const std::string suite((std::istreambuf_iterator<char>(fichier)), std::istreambuf_iterator<char>());
    std::size_t oNombre = 0;
    for (auto position = suite.find(iTexte); position != std::string::npos; position = suite.find(iTexte, position + 1))
        ++oNombre;
    return oNombre;
}

TEST_F(ServeurCentral, UnOrdreRelayeEstReponduQuandTousLesThreadsDeServiceAttendent) {
    const std::string idAgent = "agent-occupe";
    // Done before the lock is taken below, since this writes to the store and would have to wait
    // for it as well.
    const auto couple = enregistrerAgent(idAgent);
    const auto cleAdmin = test::lireFichier(dossier() / "administration.key");
    const auto jetonAdmin = [&](std::string_view iChemin) {
        // The token's resource is the path of the door it opens, so giving one path here and
        // calling another produces the mismatch tested below.
        return construireJeton(cleAdmin, TexteJeton(std::string(PSM::AD)), TexteJeton(Role::administrateur),
                               DestinataireJeton(TexteJeton(sIdSC)), {TexteJeton(std::string(iChemin))}, 300);
    };
    const Json relais{{"methode", "relayerCible"},
                      {"params", Json{{"cible", "cible-absente"}, {"methode", "ws.jrpc.infosPartage"}, {"params", Json::object()}}}};
    const auto appelerPorte = [&](std::string_view iPorte, std::string_view iChemin) {
        ParametresAppel parametres{.requete = relais, .jetonSecurite = jetonAdmin(iChemin), .certAC = sCertAC,
                                   .echeance = 15, .nEssais = 1};
        return std::get<Json>(appelSecurise(sUrl, std::string(iPorte), TypeReponse::dictionnaire, parametres));
    };
    // Each door opens to its own token only, and the operators' one carries no relayed order.
    EXPECT_EQ(test::capturer<ErreurAppelExterne>([&] { appelerPorte(kCheminRelais, kCheminAdministration); })
                  .accCodeExterne(),
              CodeErreur::authRessourceInvalide);
    // The token fits the door this time, so what is refused is the operation.
    EXPECT_EQ(test::capturer<ErreurAppelExterne>([&] { appelerPorte(kCheminAdministration, kCheminAdministration); })
                  .accCodeExterne(),
              CodeErreur::operationInconnue);

    // The store's write lock, held as a long commit of another process would: every allocation
    // waits for it on a service thread until all of them wait.
    const auto traces = dossier() / "traces" / "olvex-sc.log";
    // Counting starts from the present size, so lines left by earlier calls are not taken for this
    // test's.
    const auto tailleTraces = fs::file_size(traces);
    BaseEtat verrou(dossier() / "olvex-sc.sqlite", false);
    // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write.
    verrou.executeEtCharge("BEGIN IMMEDIATE");
    // One allocation for each service thread, going by the default limit; the fixture launches the
    // server with no option but its port.
    const auto nbThreads = static_cast<std::size_t>(defautsPConf().at("nbMaxThreads").get<std::int64_t>());
    std::atomic<std::size_t> finies = 0;
    std::vector<std::thread> allocations;
    for (std::size_t i = 0; i < nbThreads; ++i)
        allocations.emplace_back([&] {
            auto parametres = appelAgent(idAgent, couple.privee);
            parametres.requete = Json{{"source", idAgent},
                                      {"blocs", Json::array({Json{{"condensat", std::string(23, 'c')}, {"taille", 1000}, {"parite", false}}})}};
            // Set well above the 15 of the relayed order, so that these calls do not give up
            // before it has been answered.
            parametres.echeance = 60;
            try {
                appelSecurise(sUrl, AccesServeurCentral::obtenirCible, TypeReponse::dictionnaire, parametres);
            } catch (const ErreurAppelExterne&) {
                // No target is connected: once the lock goes, each allocation is refused.
            }
            // Counted whether the call returned or was refused: this is the number of calls that
            // ended, not of successes.
            ++finies;
        });
    // Past the checks of its request, each one is in its allocation.
    const std::string etape = "Vérification du formattage de l'entrée : Fin";
    // Pauses at most 1500 times for 20 ms, 30 s in all, and leaves as soon as each request has
    // logged the step.
    for (int essai = 0; essai < 1500 && occurrencesTraces(traces, tailleTraces, etape) < nbThreads; ++essai)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Not a fatal check: returning here would destroy threads that are still joinable, which
    // terminates the process.
    EXPECT_EQ(occurrencesTraces(traces, tailleTraces, etape), nbThreads);

    // A relayed order is still answered, the allocations still waiting.
    Json reponse;
    EXPECT_NO_THROW(reponse = appelerPorte(kCheminRelais, kCheminRelais));
    EXPECT_EQ(reponse.value("resultat", Json()), (Json{{"non_connectee", true}})) << reponse;
    // No call has ended, so the answer above came while the allocations were blocked, not after
    // one of them had freed its thread.
    EXPECT_EQ(finies.load(), 0u);

    // The lock must go before the joins: the threads' calls are waiting for it, and joining first
    // would block until they timed out.
    verrou.executeEtCharge("ROLLBACK");
    for (auto& allocation : allocations) allocation.join();
    EXPECT_EQ(finies.load(), nbThreads);
}

}  // namespace
}  // namespace olvex
