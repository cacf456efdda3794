// The local linking server in process: its web application files, the checks that keep other
// pages and hosts out, the steps and actions, the master-key recovery with its deadline and its
// address record, `generer_master`, and what a linked agent does when started without a command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "commun/codec.hpp"
#include "commun/codes_erreur.hpp"
#include "commun/dossiers_plateforme.hpp"
#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "crypto/export_trousseau.hpp"
#include "liaison/commande_trousseau.hpp"
#include "liaison/navigateur.hpp"
#include "liaison/recuperation_master.hpp"
#include "liaison/serveur_liaison.hpp"
#include "liaison/services_liaison.hpp"
#include "outils/outils_test.hpp"
#include "reseau/routes.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Drives the local linking server over real loopback HTTP while a fake opener stands in for the
// browser. A server runs on another thread and opens an address; the test waits for it, takes the
// port and the secret out of it, and sends requests with the headers it chooses. The database is
// shared with the server, which records there the address of a waiting key-recovery page, so the
// tests also check when that record appears and disappears. Key generation to a file and the
// choice of browser command are tested without a server.
struct Reponse {
    int status = 0;
    std::string type;
    std::string corps;
    Json document() const { return Json::parse(corps); }
};

using Entetes = std::vector<std::pair<std::string, std::string>>;

// One request with exactly these headers; "Host" is the server's own unless given.
Reponse envoyer(std::uint16_t iPort, const std::string& iMethode, const std::string& iCible, Entetes iEntetes = {},
                const std::optional<Json>& iRequete = std::nullopt) {
    asio::io_context contexte;
    tcp::socket socket(contexte);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), iPort));
    // 11 stands for HTTP/1.1.
    http::request<http::string_body> requete(http::string_to_verb(iMethode), iCible, 11);
    bool hoteDonne = false;
    // Headers given by the caller are kept as they are, a false Host included, because the tests
    // of refused requests depend on it.
    for (const auto& [nom, valeur] : iEntetes) {
        requete.set(nom, valeur);
        hoteDonne = hoteDonne || nom == "Host";
    }
    if (!hoteDonne) requete.set(http::field::host, "localhost:" + std::to_string(iPort));
    if (iRequete) {
        // The document goes in a form part named "Requete"; the boundary must not occur in the
        // JSON, or the part would be cut there.
        const std::string borne = "borne-olvex-test";
        requete.set(http::field::content_type, "multipart/form-data; boundary=" + borne);
        requete.body() = "--" + borne +
                         "\r\nContent-Disposition: form-data; name=\"Requete\"; filename=\"Requete\"\r\n\r\n" +
                         iRequete->dump() + "\r\n--" + borne + "--\r\n";
    }
    // Computes the content length, so it must come after the body is complete.
    requete.prepare_payload();
    http::write(socket, requete);
    boost::beast::flat_buffer tampon;
    http::response<http::string_body> reponse;
    http::read(socket, tampon, reponse);
    return {static_cast<int>(reponse.result_int()), std::string(reponse[http::field::content_type]), reponse.body()};
}

// The addresses the program opens, kept instead of reaching a browser.
class OuvreurFactice {
public:
    // The opener is global to the process and captures this object, so the object has to outlive
    // any server that may still open an address.
    OuvreurFactice() {
        definirOuvreurNavigateur([this](const std::vector<std::string>& iCommande) {
            std::lock_guard verrou(mMutex);
            mCommandes.push_back(iCommande);
            // Runs with the lock held and before the wake-up: the action is finished when a
            // waiting test resumes, but it must not call back into this object, whose mutex cannot
            // be locked twice.
            if (mSurOuverture) mSurOuverture(iCommande.back());
            mReveil.notify_all();
        });
    }
    // Leaves an opener that does nothing rather than the real one, so a later test cannot open a
    // browser on the machine.
    ~OuvreurFactice() { definirOuvreurNavigateur([](const std::vector<std::string>&) {}); }

    // Runs on the opener's thread when an address is opened.
    void surOuverture(std::function<void(const std::string&)> iAction) {
        std::lock_guard verrou(mMutex);
        mSurOuverture = std::move(iAction);
    }
    // The address opened after the first `iDejaOuvertes` ones.
    std::string attendreAdresse(std::size_t iDejaOuvertes = 0) {
        // The predicate is tested before sleeping, so an address opened before this call is not
        // missed. After 30 seconds without one, the test is marked as failed and the result is
        // empty.
        std::unique_lock verrou(mMutex);
        EXPECT_TRUE(mReveil.wait_for(verrou, std::chrono::seconds(30),
                                     [&] { return mCommandes.size() > iDejaOuvertes; }));
        return mCommandes.size() > iDejaOuvertes ? mCommandes.back().back() : "";
    }
    // Returns a copy, since the opener's thread may add a command once the lock is released.
    std::vector<std::vector<std::string>> commandes() {
        std::lock_guard verrou(mMutex);
        return mCommandes;
    }

private:
    std::mutex mMutex;
    std::condition_variable mReveil;
    std::vector<std::vector<std::string>> mCommandes;
    std::function<void(const std::string&)> mSurOuverture;
};

// A port of 0 means that the address could not be read.
struct Page {
    std::uint16_t port = 0;
    std::string secret;
};

Page lirePage(const std::string& iAdresse) {
    std::smatch m;
    const std::regex forme(R"(^http://localhost:([0-9]+)/console-vorlane/[a-z.-]+#secret=([0-9a-f]{64})$)");
    EXPECT_TRUE(std::regex_match(iAdresse, m, forme)) << iAdresse;
    if (m.empty()) return {};
    return {static_cast<std::uint16_t>(std::stoi(m[1].str())), m[2].str()};
}

std::string route(AccesServeurLiaison iRoute) { return std::string(valeur(iRoute)); }

std::string typeErreur(CodeErreur iCode) {
    return std::string(valeur(iCode));
}

class ServeurLiaisonTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::initialiserDossiers();
        base = std::make_unique<BaseEtat>(dossier / "vorlane.sqlite");
    }
    // Declared before the database so that it is destroyed after it: the file is closed before its
    // folder is removed.
    test::DossierTemp dossier{"olvex-liaison-locale"};
    std::unique_ptr<BaseEtat> base;
};

TEST_F(ServeurLiaisonTest, ApplicationWebEtRequetesRefusees) {
    // Created before the server, at the most detailed level, so that the final search for the
    // secret also covers its start.
    const test::CaptureTraces traces(spdlog::level::trace);
    OuvreurFactice ouvreur;
    Json valeurs = configurationServeurLiaisonDefaut();
    valeurs["nbMaxThreads"] = 4;
    valeurs["terminaisonSIGTERM"] = "off";
    ServeurLiaison serveur(Configuration(valeurs), *base,
                           {ServeurGenerique::fabrique<ServiceEtapesRequises>(), ServeurGenerique::fabrique<ServiceLiaison>(),
                            ServeurGenerique::fabrique<ServiceDeclencherActionAgentLiaison>()},
                           std::nullopt);
    // lancer() blocks until the server is stopped, so it needs its own thread; the future keeps
    // any exception until the end of the test.
    auto fin = std::async(std::launch::async, [&] { serveur.lancer(); });
    // The address is the sign that the server is up, and the one place where the test can learn
    // the port and the secret.
    const auto page = lirePage(ouvreur.attendreAdresse());
    const auto index = test::lireFichier(serveur.accDossierWebApp() / "index.html");
    const Entetes secret{{"X-Olvex-Secret", page.secret}};

    // The application's own routes load the application; its files are served as they are.
    for (const std::string chemin : {"/console-vorlane/restauration-master", "/console-vorlane/", "/console-vorlane/a/b"}) {
        // No secret is sent: the files are readable without it, since the page must load before
        // its script can use the secret.
        const auto r = envoyer(page.port, "GET", chemin);
        EXPECT_EQ(r.status, 200) << chemin;
        EXPECT_EQ(r.corps, index) << chemin;
        EXPECT_EQ(r.type, "text/html; charset=utf-8") << chemin;
    }
    const auto script = envoyer(page.port, "GET", "/console-vorlane/app.js");
    EXPECT_EQ(script.corps, test::lireFichier(serveur.accDossierWebApp() / "app.js"));
    EXPECT_EQ(script.type, "text/javascript; charset=utf-8");

    // Without an auto-configuration the page must ask for a code, and no server is called.
    const auto etapes = envoyer(page.port, "POST", route(AccesServeurLiaison::etapesRequises), secret);
    ASSERT_EQ(etapes.status, 200) << etapes.corps;
    EXPECT_EQ(etapes.document(), Json::parse(R"({"macos_fda": {"requise": false, "meta": {}},
        "jeton": {"requise": true, "meta": {"jeton_autoconf": ""}}, "trousseau": {"requise": true, "meta": {}}})"));

    // A request and the answer it must get. An empty requete sends no body, and entetes replaces
    // the default Host if it holds one.
    struct Cas {
        std::string nom;
        std::string methode;
        std::string cible;
        Entetes entetes;
        std::optional<Json> requete;
        int status;
        CodeErreur code;
    };
    const std::string etapesUri = route(AccesServeurLiaison::etapesRequises);
    const std::string hote = "localhost:" + std::to_string(page.port);
    // Each case aims at one fault. The wrong-host cases on the API carry the right secret, so the
    // host check alone can refuse them, and the last three pass the access checks to fail inside
    // the service, hence 500 instead of 403. The path cases cover plain dots, encoded dots and a
    // doubled slash, which would read as an absolute path once the prefix is removed.
    const std::vector<Cas> cas{
        {"chemin qui remonte", "GET", "/console-vorlane/../../../etc/passwd", {}, {}, 403,
         CodeErreur::verificationReqInjectionChemin},
        {"chemin encodé qui remonte", "GET", "/console-vorlane/%2e%2e/%2e%2e/vorlane.sqlite", {}, {}, 403,
         CodeErreur::verificationReqInjectionChemin},
        {"chemin absolu", "GET", "/console-vorlane//etc/passwd", {}, {}, 403, CodeErreur::verificationReqInjectionChemin},
        {"fichier, autre hôte", "GET", "/console-vorlane/index.html", {{"Host", "vorlane.example:" + std::to_string(page.port)}},
         {}, 403, CodeErreur::authDestinataireInvalide},
        {"autre hôte (DNS rebinding)", "POST", etapesUri,
         {{"Host", "rebind.example:" + std::to_string(page.port)}, {"X-Olvex-Secret", page.secret}}, {}, 403,
         CodeErreur::authDestinataireInvalide},
        {"autre port", "POST", etapesUri, {{"Host", "localhost:1"}, {"X-Olvex-Secret", page.secret}}, {}, 403,
         CodeErreur::authDestinataireInvalide},
        {"origine étrangère", "POST", etapesUri, {{"Origin", "https://vorlane.example"}, {"X-Olvex-Secret", page.secret}},
         {}, 403, CodeErreur::authIdentifiantInvalide},
        {"origine nulle", "POST", etapesUri, {{"Origin", "null"}, {"X-Olvex-Secret", page.secret}}, {}, 403,
         CodeErreur::authIdentifiantInvalide},
        {"sans secret", "POST", etapesUri, {}, {}, 403, CodeErreur::authJetonManquant},
        {"secret faux", "POST", etapesUri, {{"X-Olvex-Secret", std::string(64, '0')}}, {}, 403, CodeErreur::authJetonInvalide},
        {"secret tronqué", "POST", etapesUri, {{"X-Olvex-Secret", page.secret.substr(1)}}, {}, 403,
         CodeErreur::authJetonInvalide},
        {"accès disque hors macOS", "POST", route(AccesServeurLiaison::declencherActionAgent), secret,
         Json{{"action", "macos_open_fda"}}, 500, CodeErreur::fonctionaliteNonSupporteeParLaPlateforme},
        {"action inconnue", "POST", route(AccesServeurLiaison::declencherActionAgent), secret,
         Json{{"action", "effacer_tout"}}, 500, CodeErreur::actionNonAutorisee},
        {"liaison sans code", "POST", route(AccesServeurLiaison::lierAgent), secret, Json{{"jeton", ""}}, 500,
         CodeErreur::parametreManquant},
    };
    for (const auto& c : cas) {
        const auto r = envoyer(page.port, c.methode, c.cible, c.entetes, c.requete);
        EXPECT_EQ(r.status, c.status) << c.nom << " : " << r.corps;
        EXPECT_EQ(r.type, "application/problem+json") << c.nom;
        EXPECT_NE(r.corps.find(typeErreur(c.code)), std::string::npos) << c.nom << " : " << r.corps;
        // An error answer must not repeat the secret, even when the request carried it.
        EXPECT_EQ(r.corps.find(page.secret), std::string::npos) << c.nom;
    }
    // The page's own origin passes.
    auto memeOrigine = secret;
    // An Origin header is accepted when it names the server itself, as a browser does for the
    // page's own requests.
    memeOrigine.emplace_back("Origin", "http://" + hote);
    EXPECT_EQ(envoyer(page.port, "POST", etapesUri, memeOrigine).status, 200);
    // None of the requests above, the link without a code included, may have marked the agent as
    // linked.
    EXPECT_FALSE(base->fanionActif(Fanion::agentLie));

    // The server is stopped first, then get() waits for its thread and rethrows what it threw. The
    // traces are read after that, when nothing more can be added.
    serveur.eteindreServeur();
    fin.get();
    // The secret is never traced, at any level.
    EXPECT_NE(traces.texte().find("Démarrage du serveur de liaison"), std::string::npos);
    // The preceding check that a known message was captured gives this one its value: an empty
    // capture would pass it too.
    EXPECT_EQ(traces.texte().find(page.secret), std::string::npos);
}

TEST_F(ServeurLiaisonTest, RecuperationMasterEcheanceEtEnregistrement) {
    OuvreurFactice ouvreur;
    // The record exists while the page waits.
    std::optional<std::string> enregistrement;
    // Read at the moment the address is opened, because the record is gone when the call below
    // returns. The write happens before that return, so the test can read the variable afterwards
    // without a lock.
    ouvreur.surOuverture([&](const std::string&) { enregistrement = base->lireCV(EntreesCV::urlLocaleRestMaster); });
    const auto debut = std::chrono::steady_clock::now();
    // Blocks for the 3 seconds of the budget, as nobody answers, and ends with the deadline error.
    const auto erreur = test::capturer<ErreurTraitement>([&] { lireInteractivementTrousseauMaster(*base, 3.0, true); });
    EXPECT_TRUE(erreur.correspondAuCode(CodeErreur::echeanceServeur)) << erreur.versJson();
    // Catches a server that gives up early; the steady clock is not disturbed by a change of the
    // system time.
    EXPECT_GE(std::chrono::steady_clock::now() - debut, std::chrono::seconds(3));
    const auto adresse = ouvreur.attendreAdresse();
    EXPECT_TRUE(adresse.ends_with(std::string(kUrlStatique) + "/restauration-master#secret=" + lirePage(adresse).secret))
        << adresse;
    // Stops here if the record did not exist when the page opened, since the next line reads it.
    ASSERT_TRUE(enregistrement);
    const auto document = Json::parse(*enregistrement);
    // The recorded address is the full one, secret included, so that it can be opened again later.
    EXPECT_EQ(document.at("url"), adresse);
    EXPECT_EQ(document.at("hote"), "localhost");
    EXPECT_EQ(document.at("port"), lirePage(adresse).port);
    EXPECT_TRUE(std::regex_match(document.at("date_creation").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")));
    // Giving up must remove the record too, or a later start would find a page that no longer
    // answers.
    EXPECT_FALSE(base->lireCV(EntreesCV::urlLocaleRestMaster));
}

TEST_F(ServeurLiaisonTest, EcheanceProlongeePuisTrousseauRecu) {
    OuvreurFactice ouvreur;
    Trousseau master;
    master.ajouterCleAleatoire();
    // The reading blocks until a key arrives or the deadline passes, so it runs on another thread
    // while this one plays the page. The budget of 1 second is short on purpose.
    auto lecture = std::async(std::launch::async, [&] { return lireInteractivementTrousseauMaster(*base, 1.0, true); });
    const auto page = lirePage(ouvreur.attendreAdresse());
    const Entetes secret{{"X-Olvex-Secret", page.secret}};
    const auto uriEcheance = route(AccesServeurLiaison::serviceEcheanceServeur);
    const auto uriCle = route(AccesServeurLiaison::fournirCleMaster);
    // Has to reach the server within that first second. The new budget of 30 seconds then carries
    // it past the pause of 1.5 seconds.
    ASSERT_EQ(envoyer(page.port, "POST", uriEcheance, secret, Json{{"budget_temps", 30}}).status, 200);
    // Past the first deadline, the server still waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // A zero wait only asks for the state: timeout means that the reading is still going on.
    EXPECT_EQ(lecture.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // A text that is no keyring is refused and the server keeps waiting.
    const auto invalide = envoyer(page.port, "POST", uriCle, secret, Json{{"cle_prv", "pas-un-trousseau"}});
    EXPECT_EQ(invalide.status, 400) << invalide.corps;
    // The right key without the secret is refused as well, and does not end the wait.
    EXPECT_EQ(envoyer(page.port, "POST", uriCle, {}, Json{{"cle_prv", master.serialiserExport()}}).status, 403);
    // The space and the line break around the key imitate a pasted text; they must be removed
    // before it is decoded.
    ASSERT_EQ(envoyer(page.port, "POST", uriCle, secret, Json{{"cle_prv", " " + master.serialiserExport() + "\n"}}).status,
              200);
    const Trousseau recu = lecture.get();
    // Comparing the public keys is enough to show that the received keyring is the one sent, as
    // each follows from its private key.
    EXPECT_EQ(recu.nacl().clePubExport(), master.nacl().clePubExport());
    EXPECT_FALSE(base->lireCV(EntreesCV::urlLocaleRestMaster));

    // Shortened: the deadline service also ends the wait early.
    auto courte = std::async(std::launch::async, [&] { return lireInteractivementTrousseauMaster(*base, 900.0, true); });
    // The first address is already in the list, so the wait is for a second one; otherwise the
    // port of the finished server would be returned.
    const auto page2 = lirePage(ouvreur.attendreAdresse(1));
    ASSERT_NE(page2.port, 0);
    // The budget can also shrink: 0.2 seconds replaces the 900 given at the start.
    ASSERT_EQ(envoyer(page2.port, "POST", uriEcheance, {{"X-Olvex-Secret", page2.secret}}, Json{{"budget_temps", 0.2}})
                  .status,
              200);
    // 30 seconds is far below the initial 900, so being ready here proves that the new deadline
    // was applied. It also keeps get() below from blocking.
    ASSERT_EQ(courte.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto erreur = test::capturer<ErreurTraitement>([&] { courte.get(); });
    EXPECT_TRUE(erreur.correspondAuCode(CodeErreur::echeanceServeur)) << erreur.versJson();
    EXPECT_FALSE(base->lireCV(EntreesCV::urlLocaleRestMaster));
}

TEST_F(ServeurLiaisonTest, GenererMasterNEcrasePasEtSeRelit) {
    const fs::path existant = dossier / "master.html";
    test::ecrireFichier(existant, "à garder");
    // The refusal must come before any writing, which the unchanged content below confirms.
    const auto erreur = test::capturer<ErreurTraitement>([&] { genererTrousseauMaster(existant, "admin"); });
    EXPECT_EQ(erreur.accTitre(), "Le fichier de destination existe déjà.");
    EXPECT_EQ(erreur.accPubliques().at("chemin"), existant.string());
    EXPECT_EQ(test::lireFichier(existant), "à garder");

    // Neither "sous" nor "dossier" exists yet, so the function has to create the parent folders.
    const fs::path nouveau = dossier / "sous" / "dossier" / "master.html";
    const auto clePub = genererTrousseauMaster(nouveau, "admin");
    const auto page = test::lireFichier(nouveau);
    // Goes the whole way back: the page gives the export, the export gives the keyring, and its
    // public key must be the one returned at creation.
    EXPECT_EQ(trousseauDepuisExport(extrationTrousseauHtml(page)).nacl().clePubExport(), clePub);
    EXPECT_EQ(extractionClePubTrousseauHtml(page), clePub);
    // The file holds a private key, so the group and others must have no right on it at all.
    EXPECT_EQ(fs::status(nouveau).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST_F(ServeurLiaisonTest, ActionParDefautDUnAgentLie) {
    OuvreurFactice ouvreur;
    Configuration::enregistrerValeursParams(*base, {{P::serveurCentral, "https://sc.example:8443"},
                                                    {P::confCentrale, "on"},
                                                    {P::idSC, "sc-1"}});
    const std::string lienInterface = genererLienInterfaceUt("https://sc.example:8443");
    // The server address is percent-encoded because it is a query value: ":" becomes %3A and "/"
    // becomes %2F.
    EXPECT_TRUE(lienInterface.ends_with("/?urlIlot=https%3A%2F%2Fsc.example%3A8443")) << lienInterface;

    // A port that answers, and one that does not.
    asio::io_context contexte;
    // Port 0 lets the system choose a free one. Listening is enough for a connection to succeed;
    // the test never has to accept it.
    tcp::acceptor ecoute(contexte, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto ouvert = std::to_string(ecoute.local_endpoint().port());
    // Opened just to obtain a free port number, then closed so that connections to it are refused.
    tcp::acceptor fermeture(contexte, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto ferme = std::to_string(fermeture.local_endpoint().port());
    fermeture.close();

    struct Cas {
        std::string nom;
        std::optional<std::string> url;
        std::string port;
        std::string ouverte;  // the address the program must open
    };
    const std::string page = "/console-vorlane/restauration-master#secret=abc";
    // The recorded page is opened only when its host is exactly localhost, its port is the
    // recorded one and that port answers. The fourth case stops a comparison by prefix, and the
    // fifth pairs an answering recorded port with an address that points elsewhere. All the others
    // must lead to the interface link.
    const std::vector<Cas> cas{
        {"page en attente", "http://localhost:" + ouvert + page, ouvert, "http://localhost:" + ouvert + page},
        {"port fermé", "http://localhost:" + ferme + page, ferme, lienInterface},
        {"autre hôte", "http://vorlane.example:" + ouvert + page, ouvert, lienInterface},
        {"hôte qui commence comme localhost", "http://localhost.vorlane.example:" + ouvert + page, ouvert, lienInterface},
        {"port de l'adresse différent", "http://localhost:" + ferme + page, ouvert, lienInterface},
        {"aucun enregistrement", std::nullopt, "", lienInterface},
    };
    for (const auto& c : cas) {
        // Without an address nothing is recorded; the empty port of that last case would make stoi
        // throw.
        if (c.url)
            base->enregistrerCV(EntreesCV::urlLocaleRestMaster,
                                Codec::encoder(Json{{"url", *c.url}, {"hote", "localhost"}, {"port", std::stoi(c.port)},
                                                    {"date_creation", "2027-01-02T12:00:00+00:00"}}));
        // The opener keeps the commands of all the cases, so the count before the call is needed
        // to show that exactly one was added.
        const auto avant = ouvreur.commandes().size();
        actionDefautAgentLie(*base);
        const auto commandes = ouvreur.commandes();
        ASSERT_EQ(commandes.size(), avant + 1) << c.nom;
        EXPECT_EQ(commandes.back(), commandeOuvertureNavigateur(kSystemeCourant, c.ouverte, std::nullopt)) << c.nom;
        // Only a page still waiting keeps its record.
        EXPECT_EQ(base->lireCV(EntreesCV::urlLocaleRestMaster).has_value(), c.ouverte != lienInterface) << c.nom;
        // A kept record would otherwise reach the next case, and the last one needs there to be
        // none.
        base->supprimerCV(EntreesCV::urlLocaleRestMaster);
    }
}

TEST(Navigateur, CommandeParSysteme) {
    // The "&" and the "#" must stay inside a single argument; a command interpreter could cut the
    // address at the "&", which is why the commands are lists without a shell.
    const std::string adresse = "http://localhost:1/console-vorlane/index.html#secret=s&x=1";
    EXPECT_EQ(commandeOuvertureNavigateur(kSystemeLinux, adresse, std::nullopt),
              (std::vector<std::string>{"xdg-open", adresse}));
    EXPECT_EQ(commandeOuvertureNavigateur(kSystemeMacOS, adresse, std::nullopt),
              (std::vector<std::string>{"open", adresse}));
    EXPECT_EQ(commandeOuvertureNavigateur(kSystemeWindows, adresse, std::nullopt),
              (std::vector<std::string>{"rundll32.exe", "url.dll,FileProtocolHandler", adresse}));
    // A given browser replaces the system's command, whereas the empty string below counts as none
    // given.
    EXPECT_EQ(commandeOuvertureNavigateur(kSystemeWindows, adresse, "/opt/pilote"),
              (std::vector<std::string>{"/opt/pilote", adresse}));
    EXPECT_EQ(commandeOuvertureNavigateur(kSystemeLinux, adresse, ""), (std::vector<std::string>{"xdg-open", adresse}));
    EXPECT_THROW(commandeOuvertureNavigateur("Haiku", adresse, std::nullopt), Probleme);
    // The form meant for traces loses everything from the "#" on, and so the secret.
    EXPECT_EQ(adresseTracable(adresse), "http://localhost:1/console-vorlane/index.html");
    EXPECT_EQ(determinerHote(), estWindows() ? "127.0.0.1" : "localhost");
}

}  // namespace
}  // namespace olvex
