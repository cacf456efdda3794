// Linking agents to a real olvex-sc process: the server's linking services and the agent's
// `lier_agent` command end to end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "commun/base_etat.hpp"
#include "commun/codec.hpp"
#include "commun/codes_erreur.hpp"
#include "commun/probleme.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/jeton.hpp"
#include "crypto/registre_signatures.hpp"
#include "outils/outils_test.hpp"
#include "outils/serveur_sc_test.hpp"
#include "reseau/client_http.hpp"
#include "reseau/routes.hpp"

extern char** environ;

namespace olvex {
namespace {

namespace fs = std::filesystem;

using test::binaireSC;

// Binding to port 0 lets the kernel choose a free port, which `getsockname` reads back in network
// byte order. The socket is closed before returning because the server has to bind that port
// itself.
std::uint16_t portLibre() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse);
    socklen_t taille = sizeof adresse;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&adresse), &taille);
    ::close(s);
    return ntohs(adresse.sin_port);
}

// Each call is a separate olvex-sc process working on the given directory, also while the suite's
// server runs on it. `--dossier` is placed before the subcommand.
test::ResultatProcessus admin(const fs::path& iDossier, std::vector<std::string> iArguments) {
    iArguments.insert(iArguments.begin(), {binaireSC(), "--dossier", iDossier.string()});
    return test::executer(iArguments);
}

// Each test links the agents of its own account: the first keyring linked in an account holds
// the only user key the account accepts.
std::string compteDuTest() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// Returns the first line printed, which is the code. The status check is not fatal, so after a
// failure the caller continues with whatever text was printed.
std::string code(const fs::path& iDossier, std::vector<std::string> iArguments) {
    iArguments.insert(iArguments.begin(), {"code-liaison", compteDuTest()});
    const auto resultat = admin(iDossier, iArguments);
    EXPECT_EQ(resultat.statut, 0) << resultat.erreur;
    return resultat.sortie.substr(0, resultat.sortie.find('\n'));
}

// One server with one account, on a free loopback port, for the suite.
class Liaison : public ::testing::Test {
protected:
    // The order matters: the port is chosen first, `init` records it in the server's directory,
    // then the server starts from that directory. The wrapper around the launch is needed because
    // a fatal check inside a helper only leaves the helper.
    static void SetUpTestSuite() {
        sDossier = std::make_unique<test::DossierTemp>("olvex-liaison");
        sPort = portLibre();
        ASSERT_EQ(admin(dossierSC(), {"init", "--hote", "localhost", "--port", std::to_string(sPort)}).statut, 0);
        ASSERT_NO_FATAL_FAILURE(test::lancerServeurSC(dossierSC(), sPid));
    }

    // The account exists before the test body asks for codes. It is given the master public key
    // that the linking tests compare with.
    void SetUp() override {
        ASSERT_EQ(admin(dossierSC(), {"creer-compte", compteDuTest(), "--quota", "1000000", "--cle-pub-master", kClePubMaster})
                      .statut,
                  0);
    }

    // The server stops before its directory is deleted, since it works on the files there.
    static void TearDownTestSuite() {
        test::arreterServeurSC(sPid);
        sDossier.reset();
    }

    static fs::path dossierSC() { return sDossier->chemin() / "sc"; }
    static std::string url() { return "https://localhost:" + std::to_string(sPort); }

    // The prefix keeps the state of each installation apart. The server's certificate depends on
    // the authority created by `init`, so the client has to be told to trust that `ac.pem`.
    static std::map<std::string, std::string> environnement(const fs::path& iPrefixe) {
        return {{"VORLANE_PREFIX", iPrefixe.string()}, {"VORLANE_CA_BUNDLE", (dossierSC() / "ac.pem").string()}};
    }

    static test::ResultatProcessus olvex(const fs::path& iPrefixe, std::vector<std::string> iArguments) {
        iArguments.insert(iArguments.begin(), test::binaireOlvex());
        return test::executer(iArguments, environnement(iPrefixe));
    }

    // Unless an extra argument mentions `Trousseau`, a new keyring is generated and exported to
    // `trousseau.html` under the prefix, where other tests import it from. The search is
    // case-sensitive: `--conserverTrousseau` and `--importerTrousseauHtml` match, while the
    // lowercase file name alone does not.
    static test::ResultatProcessus lier(const fs::path& iPrefixe, const std::string& iCode,
                                        std::vector<std::string> iAutres = {}) {
        fs::create_directories(iPrefixe);
        std::vector<std::string> arguments{"lier_agent", "--jetonLiaison", iCode, "--service", "off"};
        if (std::ranges::none_of(iAutres, [](const std::string& a) { return a.find("Trousseau") != std::string::npos; }))
            arguments.insert(arguments.end(), {"--genererTrousseau", (iPrefixe / "trousseau.html").string()});
        arguments.insert(arguments.end(), iAutres.begin(), iAutres.end());
        return olvex(iPrefixe, arguments);
    }

    static constexpr const char* kClePubMaster = "mpub.cle-master-du-compte-acme";
    // The directory, process and port are static because one server is shared by all the tests of
    // the suite. What separates the tests is their account and their prefixes.
    static inline std::unique_ptr<test::DossierTemp> sDossier;
    static inline pid_t sPid = -1;
    static inline std::uint16_t sPort = 0;
};

TEST_F(Liaison, AgentLieEtReliable) {
    const auto prefixe = sDossier->chemin() / "agent";
    const auto codeLiaison = code(dossierSC(), {});
    // The code already carries the identifier of the future agent in `prn`, so the expected value
    // is known before linking.
    const auto idAgent = decodageSansVerification(codeLiaison).at("prn").get<std::string>();
    const auto resultat = lier(prefixe, codeLiaison, {"--json", "on", "--clePubMaster", kClePubMaster});
    ASSERT_EQ(resultat.statut, 0) << resultat.erreur;
    EXPECT_NE(resultat.sortie.find(Codec::encoder(Json{{"idCible", idAgent}})), std::string::npos) << resultat.sortie;

    {
        // The block closes the state database before the next commands open the same file in their
        // own processes.
        BaseEtat base(prefixe / "vorlane.sqlite", false);
        EXPECT_EQ(base.lireCV("idCible"), idAgent);
        EXPECT_EQ(base.lireCV("serveurCentral"), url());
        EXPECT_EQ(base.lireCV("urlWS"), "wss://localhost:" + std::to_string(sPort) + "/ws");
        EXPECT_EQ(base.lireCV("clePubMaster"), kClePubMaster);
        EXPECT_TRUE(base.fanionActif(Fanion::agentLie));
        EXPECT_TRUE(base.fanionActif(Fanion::activationCompte));
        // The code was created without `--partage`, so the flag stays off; PartageRecuALaLiaison
        // covers the opposite case.
        EXPECT_FALSE(base.fanionActif(Fanion::partageCible));
        RegistreSignatures registre(base);
        EXPECT_TRUE(registre.accClePrivee(idAgent, Role::cibleStockage));
        // The stored authority certificate must be identical to the server's file, byte for byte.
        EXPECT_EQ(registre.accCert(PerformateursSM::AC, Role::authoriteStockage), test::lireFichier(dossierSC() / "ac.pem"));
    }
    // The relay script starts this installation's target and trusts the same authority.
    const auto script = test::lireFichier(prefixe / "ScriptsCibles" / "olvex.sh");
    EXPECT_NE(script.find("export VORLANE_CA_BUNDLE='" + (dossierSC() / "ac.pem").string() + "'"), std::string::npos) << script;
    EXPECT_NE(script.find("export VORLANE_INSTANCE='" + idAgent + "'"), std::string::npos) << script;
    // This is mode 0744: everyone may read the script, only the owner may change or execute it.
    // The comparison is exact, so an additional bit fails too.
    EXPECT_EQ(fs::status(prefixe / "ScriptsCibles" / "olvex.sh").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    // The keys received at linking authenticate the agent's later calls.
    const auto volumes = olvex(prefixe, {"lister_volumes", "--json", "on"});
    ASSERT_EQ(volumes.statut, 0) << volumes.erreur;
    // The agent has no volume yet, so a successful answer is an empty array and not an absent
    // value.
    EXPECT_EQ(Codec::decoder(volumes.sortie), Json::array());

    // A new code links the same installation again as a new agent; the stored keyring is kept.
    const auto nouveauCode = code(dossierSC(), {});
    const auto nouvelId = decodageSansVerification(nouveauCode).at("prn").get<std::string>();
    // The option keeps the stored keyring and also stops `lier` from asking for a new one. A
    // different user key would be refused, as the account already accepted one with the first
    // agent.
    ASSERT_EQ(lier(prefixe, nouveauCode, {"--conserverTrousseau"}).statut, 0);
    EXPECT_EQ(BaseEtat(prefixe / "vorlane.sqlite", false).lireCV("idCible"), nouvelId);
    EXPECT_EQ(olvex(prefixe, {"lister_volumes", "--json", "on"}).statut, 0);
}

TEST_F(Liaison, CodesRefuses) {
    // A server elsewhere, with its own keys, announcing this server's address.
    const auto autreSC = sDossier->chemin() / "autre-sc";
    // This second server is only initialised, never started. Its code leads the agent to the
    // running server, which does not know the identifier of the code's issuer. The account has the
    // same name on both sides, so the name is not what causes the refusal.
    ASSERT_EQ(admin(autreSC, {"init", "--hote", "localhost", "--port", std::to_string(sPort)}).statut, 0);
    ASSERT_EQ(admin(autreSC, {"creer-compte", compteDuTest(), "--quota", "1"}).statut, 0);
    // The code is valid for one second and the wait lasts two, so it has expired by the time it is
    // presented.
    const auto expire = code(dossierSC(), {"--validite", "1"});
    std::this_thread::sleep_for(std::chrono::seconds(2));

    struct Cas {
        std::string nom;
        std::string code;
        std::string attendu;  // the error code's path in the problem document
    };
    const std::vector<Cas> cas{
        {"illisible", "pas-un-jeton", "/authentification/jeton-invalide"},
        {"expiré", expire, "/authentification/jeton-expire"},
        {"étranger", code(autreSC, {}), "/authentification/identifiant-invalide"},
    };
    for (const auto& c : cas) {
        // A prefix per case, so that the state left by one refusal cannot influence the next.
        // After each one the installation must be unlinked and without a target identifier.
        const auto prefixe = sDossier->chemin() / ("refus-" + c.nom);
        const auto resultat = lier(prefixe, c.code);
        EXPECT_EQ(resultat.statut, 255) << c.nom;
        EXPECT_NE(resultat.erreur.find(c.attendu), std::string::npos) << c.nom << " : " << resultat.erreur;
        BaseEtat base(prefixe / "vorlane.sqlite", false);
        EXPECT_FALSE(base.fanionActif(Fanion::agentLie)) << c.nom;
        EXPECT_FALSE(base.lireCV("idCible")) << c.nom;
    }
}

TEST_F(Liaison, CleMasterInattendueArreteAvantLesClesPuisReprise) {
    const auto prefixe = sDossier->chemin() / "master";
    const auto codeLiaison = code(dossierSC(), {});
    const auto idAgent = decodageSansVerification(codeLiaison).at("prn").get<std::string>();
    // The option gives the master key the user expects. The account holds another one, so the
    // command has to stop before it creates the agent's keys.
    const auto resultat = lier(prefixe, codeLiaison, {"--clePubMaster", "mpub.une-autre-cle"});
    EXPECT_EQ(resultat.statut, 255);
    EXPECT_NE(resultat.erreur.find("La clé master publique reçue ne correspond pas à celle attendue."), std::string::npos)
        << resultat.erreur;
    {
        BaseEtat base(prefixe / "vorlane.sqlite", false);
        EXPECT_FALSE(RegistreSignatures(base).accClePrivee(idAgent, Role::cibleStockage));
        EXPECT_FALSE(base.lireCV("idCible"));
        // The user key was registered and the keyring stored before the check.
        EXPECT_TRUE(base.lireCV("Trousseau"));
    }

    // The failed attempt did not complete the linking: the same code links the agent with the
    // stored keyring, and from then on the code is spent.
    const auto reprise = lier(prefixe, codeLiaison, {"--conserverTrousseau", "--clePubMaster", kClePubMaster});
    ASSERT_EQ(reprise.statut, 0) << reprise.erreur;
    EXPECT_EQ(BaseEtat(prefixe / "vorlane.sqlite", false).lireCV("idCible"), idAgent);
    // Same code, same keyring: the only difference from the successful attempt is that the linking
    // has been completed. The refusal leaves the stored keys usable, as the last call shows.
    const auto encore = lier(prefixe, codeLiaison, {"--conserverTrousseau"});
    EXPECT_EQ(encore.statut, 255);
    EXPECT_NE(encore.erreur.find(valeur(CodeErreur::lienAgentDejaUtilise)), std::string::npos) << encore.erreur;
    EXPECT_EQ(olvex(prefixe, {"lister_volumes", "--json", "on"}).statut, 0);
}

// Whoever gets hold of a code once its agent is linked (a mail read later, a copied file) can
// neither take the agent over with a new key nor replace the account's user key; another code
// of the account cannot replace that key either.
TEST_F(Liaison, CodeUtiliseEtCleUtilisateurProtegee) {
    const auto prefixe = sDossier->chemin() / "victime";
    const auto codeLiaison = code(dossierSC(), {});
    ASSERT_EQ(lier(prefixe, codeLiaison).statut, 0);
    const auto certAC = test::lireFichier(dossierSC() / "ac.pem");
    // Calls the server's services directly, with a linking code as token, to do what the agent's
    // command would not. A single attempt is allowed, so a refusal is reported without a retry.
    const auto appel = [&](const CheminService& iService, std::optional<Json> iRequete, const std::string& iJeton,
                           TypeReponse iType = TypeReponse::vide) {
        return appelSecurise(url(), iService, iType,
                             {.requete = std::move(iRequete), .jetonSecurite = iJeton, .certAC = certAC, .nEssais = 1});
    };
    // Returns the error code sent by the server. A call that succeeds records a failure and gives
    // an empty value, which also fails the caller's comparison. The explicit optional type is
    // needed because both returns of the lambda must have the same type.
    const auto refus = [&](const CheminService& iService, std::optional<Json> iRequete, const std::string& iJeton) {
        try {
            appel(iService, std::move(iRequete), iJeton);
        } catch (const ErreurAppelExterne& e) {
            return e.accCodeExterne();
        }
        ADD_FAILURE() << iService.texte() << " : accepté";
        return std::optional<CodeErreur>();
    };
    // The 42 letters followed by `A=` make 44 Base64 characters, which decode to 32 bytes. The key
    // is thus well formed and the refusals below are due to the code or the account, not to the
    // grammar.
    const auto cleHostile = std::string(42, 'B') + "A=";
    EXPECT_EQ(refus(AccesServeurCentral::lierAgent, std::nullopt, codeLiaison), CodeErreur::lienAgentDejaUtilise);
    EXPECT_EQ(refus(AccesServeurCentral::enregistrerCleUt, Json{{"cle", cleHostile}}, codeLiaison),
              CodeErreur::lienAgentDejaUtilise);
    // This code has not been used, so the server gets past the check on spent codes and refuses
    // for another reason: the account already has a different user key.
    const auto autreCode = code(dossierSC(), {});
    EXPECT_EQ(refus(AccesServeurCentral::enregistrerCleUt, Json{{"cle", cleHostile}}, autreCode),
              CodeErreur::echecEnregistrementCleUt);
    // The account keeps the key of its keyring, which the agent linked with that other code
    // registers again unchanged.
    const auto cles = std::get<Json>(appel(AccesServeurCentral::obtenirClesPubliques, std::nullopt, autreCode,
                                           TypeReponse::dictionnaire));
    // One key, and not the hostile one: the refused calls neither replaced the account's key nor
    // added a second.
    ASSERT_EQ(cles["cles_ut"].size(), 1u);
    EXPECT_NE(cles["cles_ut"][0], cleHostile);
    // Importing the first agent's keyring presents the same user key again, which the account
    // accepts. The refusals above did not spend the code either, since it still links this agent.
    EXPECT_EQ(lier(sDossier->chemin() / "second", autreCode, {"--importerTrousseauHtml", (prefixe / "trousseau.html").string()})
                  .statut,
              0);
    // The linked agent still works with its own key.
    EXPECT_EQ(olvex(prefixe, {"lister_volumes", "--json", "on"}).statut, 0);
}

TEST_F(Liaison, AutoconfigurationEtRepli) {
    const auto prefixe = sDossier->chemin() / "autoconf";
    fs::create_directories(prefixe);
    // With `--autoconf` the code is also written to a file in the prefix, where the agent looks
    // for it. It is still printed, which gives the test the expected identifier.
    const auto codeAutoconf = code(dossierSC(), {"--autoconf", (prefixe / "vorlane-autoconf.json").string()});
    const auto idAutoconf = decodageSansVerification(codeAutoconf).at("prn").get<std::string>();
    // The auto-configuration file's code wins over the option.
    ASSERT_EQ(lier(prefixe, code(dossierSC(), {})).statut, 0);
    // The two codes name different agents, so the stored identifier tells which of them was used.
    EXPECT_EQ(BaseEtat(prefixe / "vorlane.sqlite", false).lireCV("idCible"), idAutoconf);

    // An expired code in the file is ignored: the option's code is used.
    const auto prefixeExpire = sDossier->chemin() / "autoconf-expire";
    fs::create_directories(prefixeExpire);
    // The printed code is not needed; only the file matters, and it expires during the wait below.
    code(dossierSC(), {"--validite", "1", "--autoconf", (prefixeExpire / "vorlane-autoconf.json").string()});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Created after the wait, so this code is certainly still valid when the agent falls back on
    // it.
    const auto codeOption = code(dossierSC(), {});
    // The first agent of this test has already fixed the account's user key. This second
    // installation must import that keyring, as a new one would be refused.
    ASSERT_EQ(lier(prefixeExpire, codeOption, {"--importerTrousseauHtml", (prefixe / "trousseau.html").string()}).statut, 0);
    EXPECT_EQ(BaseEtat(prefixeExpire / "vorlane.sqlite", false).lireCV("idCible"),
              decodageSansVerification(codeOption).at("prn").get<std::string>());

    // A file that does not follow its grammar ends the command.
    const auto prefixeInvalide = sDossier->chemin() / "autoconf-invalide";
    fs::create_directories(prefixeInvalide);
    // The file is valid JSON but has neither the expected type nor the expected content. Unlike an
    // expired code, this does not fall back on the option, although the code given there is valid.
    test::ecrireFichier(prefixeInvalide / "vorlane-autoconf.json", R"({"type": "autre", "meta": {}})");
    EXPECT_EQ(lier(prefixeInvalide, code(dossierSC(), {})).statut, 255);
}

TEST_F(Liaison, PartageRecuALaLiaison) {
    const auto prefixe = sDossier->chemin() / "partage";
    // The sharing settings travel with the code: the agent receives them at linking, with no
    // option of its own.
    const auto codeLiaison = code(dossierSC(), {"--partage", R"({"forceHote": "127.0.0.1", "limiteUtilisateur": 5000000})"});
    const auto idAgent = decodageSansVerification(codeLiaison).at("prn").get<std::string>();
    ASSERT_EQ(lier(prefixe, codeLiaison).statut, 0);
    BaseEtat base(prefixe / "vorlane.sqlite", false);
    EXPECT_TRUE(base.fanionActif(Fanion::partageCible));
    EXPECT_EQ(base.lireCV("forceHote"), "127.0.0.1");
    // The number 5000000 of the JSON is stored as text, like the other configuration values read
    // here.
    EXPECT_EQ(base.lireCV("limiteUtilisateur"), "5000000");
    RegistreSignatures registre(base);
    // The server's identifier, also received at linking, is the name under which its public key is
    // registered. It is checked before being dereferenced.
    const auto idSC = base.lireCV("idSC");
    ASSERT_TRUE(idSC);
    const auto cert = registre.accCert(idAgent, Role::cibleStockage);
    ASSERT_TRUE(cert);
    EXPECT_TRUE(registre.accClePublique(*idSC, Role::authoriteStockage));
    // The target certificate is the authority's, for the agent's identifier and key.
    test::ecrireFichier(prefixe / "cert.pem", *cert);
    // The certificate is checked with Python's cryptography library, independently of the
    // program's own code. The script takes the agent's certificate, then the authority's. A wrong
    // issuer or signature raises an exception and gives a non-zero status.
    const auto verification = test::python(R"(
import sys
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
cert = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())
ac = x509.load_pem_x509_certificate(open(sys.argv[2], 'rb').read())
assert cert.issuer == ac.subject
ac.public_key().verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
print(cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value.get_values_for_type(x509.DNSName)[0])
print(cert.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode(), end='')
)", {(prefixe / "cert.pem").string(), (dossierSC() / "ac.pem").string()});
    ASSERT_EQ(verification.statut, 0) << verification.erreur;
    // The script prints the DNS name and a newline, then the PEM key, which already ends with its
    // own newline; hence `end=''`. The key must be the one registered for the agent, which ties
    // the certificate to the private key it holds.
    EXPECT_EQ(verification.sortie, idAgent + "\n" + *registre.accClePublique(idAgent, Role::cibleStockage));
}

TEST_F(Liaison, ServicesDeLiaisonRefusent) {
    const auto codeLiaison = code(dossierSC(), {});
    const auto certAC = test::lireFichier(dossierSC() / "ac.pem");
    const auto appel = [&](const CheminService& iService, std::optional<Json> iRequete, std::string iJeton) {
        return appelSecurise(url(), iService, TypeReponse::vide,
                             {.requete = std::move(iRequete), .jetonSecurite = std::move(iJeton), .certAC = certAC, .nEssais = 1});
    };
    // Read from the server's own database, so that the forged tokens below name the real server
    // and are not refused for a wrong recipient.
    const auto idSC = BaseEtat(dossierSC() / "olvex-sc.sqlite", false).lireCV("sc.idSC").value();
    struct Cas {
        std::string nom;
        CheminService service;
        std::optional<Json> requete;
        std::string jeton;
        CodeErreur attendu;
    };
    // Each case breaks one rule. The third token has a role this service does not admit, and that
    // is the error expected although its key is unknown too. The last one copies the issuer and
    // `prn` of the real code with the right role, so only the signing key is wrong.
    const std::vector<Cas> cas{
        {"clé mal formée", AccesServeurCentral::enregistrerCleUt, Json{{"cle", "court"}}, codeLiaison,
         CodeErreur::verificationReqRejetGrammaireEntree},
        {"requête inattendue", AccesServeurCentral::lierAgent, Json{{"x", 1}}, codeLiaison,
         CodeErreur::verificationReqReqNonAttendue},
        {"jeton d'agent", AccesServeurCentral::lierAgent, std::nullopt,
         construireJeton(genererCleAsymetrique().privee, "agent", Role::cibleStockage, TexteJeton(idSC),
                         ressourcesJeton({AccesServeurCentral::lierAgent})),
         CodeErreur::authRoleNonAutorise},
        {"code signé par un autre", AccesServeurCentral::lierAgent, std::nullopt,
         construireJeton(genererCleAsymetrique().privee, decodageSansVerification(codeLiaison).at("iss").get<std::string>(),
                         Role::utilisateur, TexteJeton(idSC), ressourcesJeton({AccesServeurCentral::lierAgent}), 600,
                         Json{{"prn", decodageSansVerification(codeLiaison).at("prn")}}),
         CodeErreur::authSignatureInvalide},
    };
    for (const auto& c : cas) {
        // A call that goes through is recorded as a failure without leaving the loop, so the
        // remaining cases still run. None of these refusals spends the real code, which is used
        // again below.
        try {
            appel(c.service, c.requete, c.jeton);
            ADD_FAILURE() << c.nom << " : accepté";
        } catch (const ErreurAppelExterne& e) {
            EXPECT_EQ(e.accCodeExterne(), c.attendu) << c.nom << " : " << e.versLog();
        }
    }
    // The account's public keys, once the user key is registered; the linking that registered it
    // may replace it while it has not completed (run again with a new keyring).
    const auto cles = [&] {
        return std::get<Json>(appelSecurise(url(), AccesServeurCentral::obtenirClesPubliques, TypeReponse::dictionnaire,
                                            {.jetonSecurite = codeLiaison, .certAC = certAC, .nEssais = 1}));
    };
    // Two keys are registered in turn with the same code, which has linked no agent yet. The
    // second takes the place of the first, so the list holds only that one.
    appel(AccesServeurCentral::enregistrerCleUt, Json{{"cle", std::string(43, 'A') + "="}}, codeLiaison);
    const auto cle = std::string(42, 'C') + "A=";
    appel(AccesServeurCentral::enregistrerCleUt, Json{{"cle", cle}}, codeLiaison);
    EXPECT_EQ(cles(), (Json{{"cles_ut", Json::array({cle})}}));
    // Another account's code reaches only that account.
    ASSERT_EQ(admin(dossierSC(), {"creer-compte", "autre", "--quota", "1000"}).statut, 0);
    // `code` only serves the account named after the test, so this one is requested directly and
    // its line ending removed here. If the output were only line endings, `npos + 1` would wrap to
    // 0 and leave an empty string.
    auto codeAutre = admin(dossierSC(), {"code-liaison", "autre"}).sortie;
    codeAutre.erase(codeAutre.find_last_not_of("\r\n") + 1);
    appel(AccesServeurCentral::enregistrerCleUt, Json{{"cle", std::string(43, 'D') + "="}}, codeAutre);
    // Read again with the first account's code: the key registered by the other account must not
    // appear, and the list must be unchanged.
    EXPECT_EQ(cles(), (Json{{"cles_ut", Json::array({cle})}}));
}

}  // namespace
}  // namespace olvex
