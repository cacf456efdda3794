// The HTTP service framework served over TLS on loopback: token checks, the call pipeline, the
// failure mapping, multipart parts and the listener's limits.
#include <gtest/gtest.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>

#include "commun/correlation_id.hpp"
#include "reseau/envoi_http.hpp"
#include "reseau/service_http.hpp"
#include "test_serveur_outils.hpp"

namespace olvex {
namespace {

using namespace test_serveur;
using namespace std::string_literals;

// The three limits are set far apart so that each refusal can be provoked alone. A "Requete" part
// of 4097 bytes breaks its own limit while its whole body stays far below the 3 145 728 bytes
// allowed, and 200 000 bytes of headers leave room for a 70 000 byte header value that is refused
// for another reason than the section's total.
constexpr std::int64_t kTailleMaxRequete = 4096;
constexpr std::int64_t kTailleMaxCharge = 3 * 1024 * 1024;
constexpr std::int64_t kTailleMaxEntete = 200000;

// Sends back what the framework handed to the logic (request, caller, role, correlation ids), so
// that a test can check from the client's side what is otherwise seen only inside a handler.
class ServiceEcho : public InterfaceServiceHTTP {
public:
    // The third argument turns on the client version check, the two file names are the grammars of
    // the request and of the answer, and the list holds the roles a token may carry for this path.
    explicit ServiceEcho(ServeurGenerique& ioServeur)
        : InterfaceServiceHTTP("/test/echo", "POST", true, ioServeur, "test_serveur_req.json", {Role::cibleStockage},
                               std::string("test_serveur_rep.json")) {}

protected:
    // The lookup of "valeur" relies on the request grammar, which makes that member required: a
    // request without it is meant to be refused before reaching this point. A missing id is sent
    // as an empty string, which the UUID pattern of the test then rejects.
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json&, const Configuration&) override {
        return Json{{"ok", true},
                    {"valeur", iRequete.at("valeur")},
                    {"performateur", iPerformateur},
                    {"role", iRole},
                    {"idCorr", ServeurGenerique::accIdCorrelation().value_or("")},
                    {"correlation", correlationIdCourant()}};
    }
};

// The bytes of "Bloc", then those of "Segment" when present.
class ServiceParties : public InterfaceServiceHTTP {
public:
    explicit ServiceParties(ServeurGenerique& ioServeur)
        : InterfaceServiceHTTP("/test/parties", "POST", true, ioServeur, std::nullopt, {Role::cibleStockage}, {}) {}

protected:
    ResultatService _executer(const Json&, const std::string&, const std::string&, const Json&,
                              const Configuration&) override {
        // A missing "Bloc" raises here and becomes a 400 problem document, while "Segment" is
        // optional and its absence leaves the answer equal to "Bloc" alone.
        const auto bloc = mServeur.assertChargeBinaire("Bloc");
        // The part is copied into a buffer of its own, to which "Segment" can be appended and
        // which can be returned.
        Octets oOctets(bloc.begin(), bloc.end());
        if (const auto segment = mServeur.accChargeBinaire("Segment"))
            oOctets.insert(oOctets.end(), segment->begin(), segment->end());
        return oOctets;
    }
};

// Answers nothing and keeps the request its logic received.
class ServiceVide : public InterfaceServiceHTTP {
public:
    explicit ServiceVide(ServeurGenerique& ioServeur)
        : InterfaceServiceHTTP("/test/vide", "POST", true, ioServeur, std::nullopt, {Role::cibleStockage}, {}) {}

    // Returns a copy taken under the lock, since the handler writes from a server thread while the
    // test reads from its own. It reflects the latest call to the path, whichever test made it, so
    // a test must make its own call first.
    static Json derniereRequete() {
        std::lock_guard verrou(sMutex);
        return sDerniere;
    }

protected:
    ResultatService _executer(const Json& iRequete, const std::string&, const std::string&, const Json&,
                              const Configuration&) override {
        std::lock_guard verrou(sMutex);
        sDerniere = iRequete;
        // An empty result is a valid answer: the client gets status 200, type
        // "application/x-empty" and no body.
        return {};
    }

private:
    // Static because the server builds the service through a factory and the tests hold no pointer
    // to the instance.
    static inline std::mutex sMutex;
    static inline Json sDerniere;
};

// Fails, or answers, as the request's "genre" says.
class ServiceEchec : public InterfaceServiceHTTP {
public:
    // The answer grammar accepts an array or an object with a boolean "ok". That lets "liste" and
    // the default answer through and makes "invalide" fail on the server's own output check.
    explicit ServiceEchec(ServeurGenerique& ioServeur)
        : InterfaceServiceHTTP("/test/echec", "POST", true, ioServeur, "test_serveur_echec.json",
                               {Role::cibleStockage}, PaireGrammaire{std::nullopt, "test_serveur_rep_echec.json"}) {}

protected:
    ResultatService _executer(const Json& iRequete, const std::string&, const std::string&, const Json&,
                              const Configuration&) override {
        // Each value picks one way out of the handler: an error type of the framework, a foreign
        // exception, or a kind of result. A new value needs its branch here and its expected
        // status and title in the tests, otherwise it falls to the last line and answers a plain
        // success.
        const auto genre = iRequete.at("genre").get<std::string>();
        if (genre == "securite") throw ErreurSecurite({.titre = "refus", .specialisation = CodeErreur::actionNonAutorisee});
        if (genre == "entree") throw ErreurEntree({.titre = "entrée", .specialisation = CodeErreur::argumentInvalide});
        // The private member gives the failure test something to look for: "secret" must not
        // appear in the document sent to the client.
        if (genre == "traitement") throw ErreurTraitement({.titre = "traitement", .privees = Json{{"secret", "s"}}});
        if (genre == "configuration") throw ErreurConfiguration({.titre = "configuration"});
        if (genre == "routine") throw ErreurRoutineNonRecuperable({.titre = "routine"});
        // Not one of the framework's error types, so it takes the path for unforeseen exceptions:
        // status 500 with a general title, the text "panne" not being used as the title.
        if (genre == "std") throw std::runtime_error("panne");
        // A bare number or string is valid JSON but is refused as a service result, unlike the
        // array returned by "liste".
        if (genre == "entier") return Json(42);
        if (genre == "texte") return Json("texte");
        if (genre == "octets") return Octets{std::byte{1}, std::byte{2}};
        // A response that is already built keeps its own status, type and body instead of being
        // encoded by the framework.
        if (genre == "prete") return ReponseHttp{.status = 201, .entetes = {{"Content-type", "text/plain"}}, .corps = "prêt"};
        if (genre == "liste") return Json::array({1, 2});
        if (genre == "invalide") return Json{{"ok", "pas un booléen"}};
        return Json{{"ok", true}};
    }
};

// Serves the user role, whereas the other services here serve the storage target role. The same
// path can thus be tried with a token of the wrong role and one of the right role.
class ServiceUtilisateur : public InterfaceServiceHTTP {
public:
    explicit ServiceUtilisateur(ServeurGenerique& ioServeur)
        : InterfaceServiceHTTP("/test/utilisateur", "POST", true, ioServeur, std::nullopt, {Role::utilisateur}, {}) {}

protected:
    ResultatService _executer(const Json&, const std::string&, const std::string&, const Json&,
                              const Configuration&) override {
        return {};
    }
};

// Passes false for the version check, the one difference from the other services that matters to
// the version test.
class ServiceSansVersion : public InterfaceServiceHTTP {
public:
    explicit ServiceSansVersion(ServeurGenerique& ioServeur)
        : InterfaceServiceHTTP("/test/sans_version", "POST", false, ioServeur, std::nullopt, {Role::cibleStockage},
                               {}) {}

protected:
    ResultatService _executer(const Json&, const std::string&, const std::string&, const Json&,
                              const Configuration&) override {
        return {};
    }
};

// One server and one environment serve the whole suite, so the tests share them and whatever the
// services keep between calls. A test must leave the server able to answer the next one, which is
// why those that push the limits end with an ordinary call.
class ServeurHttpTls : public ::testing::Test {
protected:
    // The order matters: the grammar files are written first, the services that name them are
    // registered next, the grammars are then loaded, and the listener starts last, once requests
    // can be checked.
    static void SetUpTestSuite() {
        sEnv = std::make_unique<EnvironnementServeur>();
        sEnv->ecrireGrammaire("test_serveur_req.json",
                              R"({"type": "object", "required": ["valeur"], "properties": {"valeur": {"type": "string"}}})");
        sEnv->ecrireGrammaire("test_serveur_rep.json",
                              R"({"type": "object", "required": ["ok"], "properties": {"ok": {"type": "boolean"}}})");
        // A grammar may be named by one service only: the registry refuses a name listed twice.
        sEnv->ecrireGrammaire("test_serveur_rep_echec.json",
                              R"({"oneOf": [{"type": "array"},
                                            {"type": "object", "required": ["ok"],
                                             "properties": {"ok": {"type": "boolean"}}}]})");
        sEnv->ecrireGrammaire("test_serveur_echec.json",
                              R"({"type": "object", "required": ["genre"], "properties": {"genre": {"type": "string"}}})");
        const auto config = EnvironnementServeur::configuration({{"tailleMaxRequete", kTailleMaxRequete},
                                                                {"tailleMaxCharge", kTailleMaxCharge},
                                                                {"tailleMaxEntete", kTailleMaxEntete}});
        sServeur = std::make_unique<ServeurGenerique>(std::string(kNomServeur), Role::cibleStockage, true, sEnv->racine,
                                                      "1.0.0", Configuration(config), *sEnv->base);
        // A service must be listed here to be reachable; a call to an unlisted path gets the 404
        // checked in ErreursDuCadre.
        sServeur->_initialiserServeurHttp({ServeurGenerique::fabrique<ServiceEcho>(),
                                           ServeurGenerique::fabrique<ServiceParties>(),
                                           ServeurGenerique::fabrique<ServiceVide>(),
                                           ServeurGenerique::fabrique<ServiceEchec>(),
                                           ServeurGenerique::fabrique<ServiceUtilisateur>(),
                                           ServeurGenerique::fabrique<ServiceSansVersion>()});
        sServeur->chargerGrammaires();
        // Port 0 lets the system choose a free port, so that parallel runs do not collide. The
        // callers ask the server for the real one.
        sServeur->lancerServeurHttp("127.0.0.1", 0, sEnv->certServeur, sEnv->cleTls.privee, sEnv->certAC);
    }

    // The server is stopped and destroyed before the environment, because it was built from the
    // environment's directory and database object.
    static void TearDownTestSuite() {
        sServeur->arreterServeurHTTP();
        sServeur.reset();
        sEnv.reset();
    }

    // Goes through the project's own HTTP client. The URL holds the loopback address, so the name
    // expected in the certificate is given separately. Without a token the request has no
    // authentication header, which the token test uses.
    static ReponseHttp appeler(const std::string& iChemin, ChampsRequete iChamps,
                               const std::optional<std::string>& iJeton) {
        OptionsEnvoi options{.jetonSecurite = iJeton,
                             .nEssais = 0,
                             .echeance = 30.0,
                             .certAC = sEnv->certAC,
                             .nomCertDest = std::string(kNomServeur)};
        const auto url = "https://127.0.0.1:" + std::to_string(sServeur->accPort()) + iChemin;
        return envoyer(url, std::move(iChamps), options).versReponseHttp();
    }

    // A call with a valid token and, when given, a "Requete" part.
    static ReponseHttp appeler(const std::string& iChemin, const std::optional<std::string>& iRequete = std::nullopt) {
        ChampsRequete champs;
        if (iRequete) champs.push_back({"Requete", *iRequete});
        // The token is made for this very path, because the server refuses a token issued for
        // another resource.
        return appeler(iChemin, std::move(champs), sEnv->jeton(iChemin));
    }

    // Sends the given bytes as they are, for heads that the ordinary client would not produce:
    // malformed lines, chunked bodies, announced lengths, oversized headers. The optional body is
    // kept apart from the head for the exchanges that wait for "100 Continue".
    static ReponseBrute appelerBrut(const std::string& iTete,
                                    const std::optional<std::string>& iCorpsApresContinuation = std::nullopt) {
        return echangeBrut(sServeur->accPort(), sEnv->certAC, iTete, iCorpsApresContinuation);
    }

    // Holds the keys, certificates and tokens on which both the server and the client calls
    // depend, so it must exist before the server and outlive it.
    static inline std::unique_ptr<EnvironnementServeur> sEnv;
    static inline std::unique_ptr<ServeurGenerique> sServeur;
};

// The answer must be the problem document of that status, title and code.
void verifierProbleme(const ReponseHttp& iReponse, int iStatus, std::string_view iTitre,
                      std::optional<CodeErreur> iCode = std::nullopt) {
    // The status is checked twice, on the HTTP line here and inside the document below, since the
    // two are written separately and must agree. The body is printed on failure.
    EXPECT_EQ(iReponse.status, iStatus) << iReponse.corps;
    EXPECT_EQ(iReponse.entete("Content-type"), "application/problem+json");
    const auto document = Json::parse(iReponse.corps);
    EXPECT_EQ(document.at("status"), iStatus);
    EXPECT_EQ(document.at("title"), iTitre);
    // The code is compared with the end of the "type" member, leaving the prefix free. It is given
    // when the title alone would not identify the refusal.
    if (iCode) EXPECT_TRUE(document.at("type").get<std::string>().ends_with(valeur(*iCode))) << document.at("type");
}

TEST_F(ServeurHttpTls, AppelValideEtIdentifiantsDeCorrelation) {
    const auto premiere = appeler("/test/echo", R"({"valeur": "été"})");
    // Stops the test here on failure, because the lines below parse the body and read members that
    // an error document lacks.
    ASSERT_EQ(premiere.status, 200) << premiere.corps;
    EXPECT_EQ(premiere.entete("Content-type"), "application/json");
    const auto document = Json::parse(premiere.corps);
    EXPECT_EQ(document.at("valeur"), "été");
    EXPECT_EQ(document.at("performateur"), kClient);
    EXPECT_EQ(document.at("role"), "Cible_Stockage");
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(document.at("idCorr").get<std::string>(), uuid));
    const auto correlation = document.at("correlation").get<std::string>();
    // Must hold before the next line, which skips the five characters of "http-" and would throw
    // on a shorter string.
    ASSERT_TRUE(correlation.starts_with("http-"));
    EXPECT_TRUE(std::regex_match(correlation.substr(5), uuid));
    // Compact JSON with the codec's separators, non-ASCII kept.
    EXPECT_NE(premiere.corps.find(R"("valeur": "été")"), std::string::npos);

    // A second call must get fresh values for both ids: neither may be kept from one request to
    // the next.
    const auto seconde = Json::parse(appeler("/test/echo", R"({"valeur": "x"})").corps);
    EXPECT_NE(seconde.at("correlation"), correlation);
    EXPECT_NE(seconde.at("idCorr"), document.at("idCorr"));
}

TEST_F(ServeurHttpTls, VerificationDuJeton) {
    // A valid key that the server does not know: the token signed with it is well formed and
    // differs from an accepted one by its signature.
    const auto autreCle = genererCleAsymetrique().privee;
    struct Cas {
        std::string nom;
        std::string chemin;
        std::optional<std::string> jeton;
        CodeErreur code;
    };
    // Each row departs from an accepted call in one respect, so the code returned shows which
    // check refused it. In the first row the token's default role is not the one the path serves;
    // in the third the token was issued for "/test/echo" and is presented to "/test/vide".
    const std::vector<Cas> cas{
        {"rôle non servi", "/test/utilisateur", sEnv->jeton("/test/utilisateur"), CodeErreur::authRoleNonAutorise},
        {"autre destinataire", "/test/vide",
         sEnv->jeton("/test/vide", Json{{"vers", "1.0.0"}}, Role::cibleStockage, "autre-cible"),
         CodeErreur::authDestinataireInvalide},
        {"autre ressource", "/test/vide", sEnv->jeton("/test/echo"), CodeErreur::authRessourceInvalide},
        {"autre signataire", "/test/vide",
         sEnv->jeton("/test/vide", Json{{"vers", "1.0.0"}}, Role::cibleStockage, kNomServeur, &autreCle),
         CodeErreur::authSignatureInvalide},
        {"sans en-tête", "/test/vide", std::nullopt, CodeErreur::authEnteteManquant},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const auto reponse = appeler(c.chemin, {}, c.jeton);
        // The status is 403 for each of these refusals, so the code at the end of "type" is what
        // tells them apart.
        EXPECT_EQ(reponse.status, 403) << reponse.corps;
        EXPECT_EQ(reponse.entete("Content-type"), "application/problem+json");
        EXPECT_TRUE(Json::parse(reponse.corps).at("type").get<std::string>().ends_with(valeur(c.code)))
            << reponse.corps;
    }
    // The same caller in the served role passes.
    EXPECT_EQ(appeler("/test/utilisateur", {}, sEnv->jeton("/test/utilisateur", Json{{"vers", "1.0.0"}},
                                                           Role::utilisateur))
                  .status,
              200);
}

TEST_F(ServeurHttpTls, VersionDuClient) {
    struct Cas {
        Json supplementaires;
        int status;
        std::string titre;
    };
    // The first four rows cannot be read as a version: null, two numbers instead of three, a last
    // number of three digits, and a number instead of a string. They share one title. "0.9.9" is
    // readable but below the minimum of "1.0.0", which is itself accepted, as is a two-digit major
    // number.
    const std::vector<Cas> cas{
        {Json{{"vers", nullptr}}, 400, "Version manquante"},
        {Json{{"vers", "1.2"}}, 400, "Version manquante"},
        {Json{{"vers", "1.2.300"}}, 400, "Version manquante"},
        {Json{{"vers", 100}}, 400, "Version manquante"},
        {Json{{"vers", "0.9.9"}}, 400, "Version non supportée"},
        {Json{{"vers", "1.0.0"}}, 200, ""},
        {Json{{"vers", "10.0.0"}}, 200, ""},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.supplementaires.dump());
        const auto reponse = appeler("/test/vide", {}, sEnv->jeton("/test/vide", c.supplementaires));
        if (c.status == 200) {
            EXPECT_EQ(reponse.status, 200) << reponse.corps;
            // An accepted call has an empty body, so there is no problem document to parse.
            continue;
        }
        verifierProbleme(reponse, c.status, c.titre);
        const auto document = Json::parse(reponse.corps);
        // A version that is too old is answered with both the minimum and the client's own, so
        // that the caller can tell what to upgrade to. The other refusals carry the "jeton" member
        // instead.
        if (c.titre == "Version non supportée") {
            EXPECT_EQ(document.at("version_min"), "1.0.0");
            EXPECT_EQ(document.at("version_client"), "0.9.9");
        } else {
            EXPECT_TRUE(document.contains("jeton"));
        }
    }
    // A service that does not check versions takes any token.
    EXPECT_EQ(appeler("/test/sans_version", {}, sEnv->jeton("/test/sans_version", Json{{"vers", nullptr}})).status, 200);
    // A version below the minimum, which "/test/vide" would refuse, passes here because the check
    // is off, not because the value is acceptable.
    EXPECT_EQ(appeler("/test/sans_version", {}, sEnv->jeton("/test/sans_version", Json{{"vers", "0.0.1"}})).status,
              200);
}

TEST_F(ServeurHttpTls, CorrespondanceDesEchecs) {
    struct Cas {
        std::string genre;
        int status;
        std::string titre;
    };
    // The framework's own error types keep the title given where they were thrown; the foreign
    // exception and the unusable results get a title from the framework. Note that "routine" is
    // answered 400, not 500, and that "invalide" is the server's fault, hence 500.
    const std::vector<Cas> cas{
        {"securite", 403, "refus"},
        {"entree", 400, "entrée"},
        {"traitement", 500, "traitement"},
        {"configuration", 500, "configuration"},
        {"routine", 400, "routine"},
        {"std", 500, "Exception non prévue durant l'execution du service"},
        {"entier", 500, "Le service a renvoyé une réponse non conforme."},
        {"texte", 500, "Le service a renvoyé une réponse non conforme."},
        {"invalide", 500, "Réponse invalide"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.genre);
        // The raw strings are glued around the name to give, for example, {"genre": "entree"}.
        // Nothing is escaped, so a name in the table must not contain a quote or a backslash.
        const auto reponse = appeler("/test/echec", R"({"genre": ")" + c.genre + R"("})");
        verifierProbleme(reponse, c.status, c.titre);
        const auto document = Json::parse(reponse.corps);
        // Private details stay on the server.
        EXPECT_FALSE(document.contains("secret"));
        EXPECT_FALSE(document.contains("type_retour"));
    }
    // An unforeseen exception is classed as a server error in the problem type, beyond its status
    // of 500.
    EXPECT_TRUE(Json::parse(appeler("/test/echec", R"({"genre": "std"})").corps)
                    .at("type")
                    .get<std::string>()
                    .starts_with("vorlane/type-probleme/erreur-serveur"));
}

TEST_F(ServeurHttpTls, ReponsesEncodees) {
    const auto octets = appeler("/test/echec", R"({"genre": "octets"})");
    EXPECT_EQ(octets.status, 200);
    EXPECT_EQ(octets.entete("Content-type"), "application/octet-stream");
    EXPECT_EQ(octets.corps, std::string("\x01\x02", 2));

    // Status 201 shows that the framework does not replace the status of a response built by the
    // service.
    const auto prete = appeler("/test/echec", R"({"genre": "prete"})");
    EXPECT_EQ(prete.status, 201);
    EXPECT_EQ(prete.entete("Content-type"), "text/plain");
    EXPECT_EQ(prete.corps, "prêt");

    const auto liste = appeler("/test/echec", R"({"genre": "liste"})");
    EXPECT_EQ(liste.entete("Content-type"), "application/json");
    // Compared as text, since the space after the comma is part of what the codec must write.
    EXPECT_EQ(liste.corps, "[1, 2]");

    const auto vide = appeler("/test/vide");
    EXPECT_EQ(vide.status, 200);
    EXPECT_EQ(vide.entete("Content-type"), "application/x-empty");
    EXPECT_TRUE(vide.corps.empty());
    // A call without a "Requete" part reaches the logic as an empty object, not as null. This
    // reads the request of the call just above, so no other call to the path may come between.
    EXPECT_EQ(ServiceVide::derniereRequete(), Json::object());
}

TEST_F(ServeurHttpTls, PartieRequete) {
    // The rule works both ways: a service with a request grammar refuses a call without a request,
    // and one without a grammar refuses a request, even an empty object as on the next check.
    verifierProbleme(appeler("/test/echo"), 400, "Ce service attend une requête et a reçu une requête vide",
                     CodeErreur::verificationReqReqVide);
    verifierProbleme(appeler("/test/vide", "{}"), 400, "Champ requête non autorisé pour ce service",
                     CodeErreur::verificationReqReqNonAttendue);
    verifierProbleme(appeler("/test/echo", R"({"valeur": 3})"), 400, "Requête invalide",
                     CodeErreur::verificationReqRejetGrammaireEntree);
    // Text that is not JSON at all ends as an unforeseen exception with status 500, unlike JSON
    // that the grammar rejects, which is a 400.
    verifierProbleme(appeler("/test/echo", "pas du json"), 500, "Exception non prévue durant l'execution du service");
    // The 300 arrays are properly closed and take 600 bytes, well under the part's limit, so the
    // nesting is what gets refused.
    verifierProbleme(appeler("/test/echo", std::string(300, '[') + std::string(300, ']')), 400,
                     "Requête trop imbriquée");

    // The "Requete" part at the limit, then one byte over.
    const auto requeteDeTaille = [](std::int64_t n) {
        // This opening takes 12 bytes and the closing quote and brace take 2. For n = 4096 the
        // value is therefore 4082 letters long, and the total is exact. The subtraction is
        // unsigned, so n must be at least 14.
        const std::string debut = R"({"valeur": ")";
        return debut + std::string(n - debut.size() - 2, 'v') + R"("})";
    };
    EXPECT_EQ(appeler("/test/echo", requeteDeTaille(kTailleMaxRequete)).status, 200);
    const auto refus = appeler("/test/echo", requeteDeTaille(kTailleMaxRequete + 1));
    verifierProbleme(refus, 403, "La taille de la requête dépasse la taille maximale autorisée",
                     CodeErreur::secuFormReqTropGros);
    const auto document = Json::parse(refus.corps);
    // The refusal gives the size received, 4097, next to the limit, 4096.
    EXPECT_EQ(document.at("taille_section_req"), kTailleMaxRequete + 1);
    EXPECT_EQ(document.at("max_autorise"), kTailleMaxRequete);
}

TEST_F(ServeurHttpTls, PartiesBinairesRelues) {
    // The seed is fixed, so a failure can be reproduced with the same bytes.
    std::mt19937 alea(7);
    std::string bloc(1'000'003, '\0');
    for (auto& c : bloc) c = static_cast<char>(alea());
    // Bytes that look like multipart framing.
    bloc.replace(1000, 4, "\r\n--");
    // The suffix keeps the zero byte and what follows: the string has 15 bytes, where a plain
    // literal would stop after 11. It also starts with a blank line, which a parser could mistake
    // for the end of the part's headers.
    const std::string segment = "\r\n\r\nsegment\0fin"s;
    const auto jeton = sEnv->jeton("/test/parties");

    const auto reponse = appeler("/test/parties", {{"Bloc", vueOctets(bloc)}, {"Segment", vueOctets(segment)}}, jeton);
    ASSERT_EQ(reponse.status, 200) << reponse.corps;
    EXPECT_EQ(reponse.entete("Content-type"), "application/octet-stream");
    EXPECT_EQ(reponse.corps, bloc + segment);

    // With the optional part present and the required one missing, the error must name the missing
    // one.
    verifierProbleme(appeler("/test/parties", {{"Segment", vueOctets(segment)}}, jeton), 400,
                     "La partie Bloc n'est pas présente dans la requête.");
}

// The body reaches the service byte-exact whether its length is announced (read partly with the
// head, then straight into place) or it comes in chunks.
TEST_F(ServeurHttpTls, CorpsAnnonceOuEnMorceaux) {
    std::mt19937 alea(11);
    std::string bloc(600'001, '\0');
    for (auto& c : bloc) c = static_cast<char>(alea());
    // The multipart body is written by hand so that the same bytes can be sent in both ways. The
    // framing adds 69 bytes before the block and 9 after it, 600 079 in all.
    const std::string corps = "--x\r\nContent-Disposition: form-data; name=\"Bloc\"; filename=\"bloc\"\r\n\r\n" + bloc + "\r\n--x--\r\n";
    const auto jeton = sEnv->jeton("/test/parties");
    const std::string type = "Content-Type: multipart/form-data; boundary=x\r\n";

    const auto annonce = appelerBrut(tete("/test/parties", jeton, corps.size(), type) + corps);
    EXPECT_EQ(annonce.status, 200) << annonce.corps;
    // The comparison is made inside EXPECT_TRUE, so that a failure does not print 600 001 random
    // bytes.
    EXPECT_TRUE(annonce.corps == bloc);

    std::string morceaux;
    // Cuts the 600 079 bytes into six chunks of 100 000 and a last one of 79. The cuts ignore the
    // multipart framing, so the block is spread over all seven.
    for (std::size_t debut = 0; debut < corps.size(); debut += 100'000) {
        const auto morceau = std::string_view(corps).substr(debut, 100'000);
        char taille[16];
        // Chunk sizes are written in hexadecimal: 100 000 gives "186a0" and 79 gives "4f". Sixteen
        // characters hold any 64-bit size, and no zero byte is added, which is why the string is
        // built from the two pointers.
        const auto fin = std::to_chars(taille, taille + sizeof taille, morceau.size(), 16).ptr;
        morceaux += std::string(taille, fin) + "\r\n" + std::string(morceau) + "\r\n";
    }
    // A chunk of size zero and an empty line mark the end of the body; without them the server
    // would go on waiting for more.
    morceaux += "0\r\n\r\n";
    // The head is written out here because a chunked body must not be announced with a
    // Content-Length as well.
    const auto tronconne = appelerBrut("POST /test/parties HTTP/1.1\r\nHost: cible-test\r\nAuthorization: Bearer " + jeton +
                                       "\r\nTransfer-Encoding: chunked\r\n" + type + "\r\n" + morceaux);
    EXPECT_EQ(tronconne.status, 200) << tronconne.corps;
    EXPECT_TRUE(tronconne.corps == bloc);
}

TEST_F(ServeurHttpTls, ErreursDuCadre) {
    const auto inconnue = appeler("/test/inconnue", {}, sEnv->jeton("/test/inconnue"));
    verifierProbleme(inconnue, 404, "Erreur détectée au niveau serveur", CodeErreur::cadreErreurServeur);
    // The unknown path is answered with this extra member, which the 405, 400, 413 and 431 answers
    // of these tests must not have.
    EXPECT_TRUE(Json::parse(inconnue.corps).contains("corps_erreur"));

    // There is no token, yet the answer is 405 and not 403: the method is refused before
    // authentication is looked at.
    const auto methode = appelerBrut("GET /test/vide HTTP/1.1\r\nHost: cible-test\r\n\r\n");
    EXPECT_EQ(methode.status, 405);
    EXPECT_EQ(methode.typeContenu, "application/problem+json");
    EXPECT_FALSE(Json::parse(methode.corps).contains("corps_erreur"));

    // The Host line lacks its colon, so the head itself cannot be parsed.
    const auto malforme = appelerBrut("POST /test/vide HTTP/1.1\r\nHost cible-test\r\n\r\n");
    EXPECT_EQ(malforme.status, 400);
    EXPECT_FALSE(Json::parse(malforme.corps).contains("corps_erreur"));

    // A multipart body that does not read as one is an input error.
    const std::string corps = "--x\r\nContent-Disposition: form-data\r\n\r\nv\r\n--x--\r\n";
    // The framing of this body is correct but its part has no name. The token is valid, so the
    // refusal comes from reading the body.
    const auto multipart = appelerBrut(tete("/test/vide", sEnv->jeton("/test/vide"), corps.size(),
                                            "Content-Type: multipart/form-data; boundary=x\r\n") +
                                       corps);
    EXPECT_EQ(multipart.status, 400);
    EXPECT_EQ(Json::parse(multipart.corps).at("title"), "Corps multipart invalide");
}

TEST_F(ServeurHttpTls, LimiteDuCorps) {
    const auto jeton = sEnv->jeton("/test/vide");
    // Exactly the limit, 3 145 728 bytes, must pass; one byte more must not.
    const std::string corps(kTailleMaxCharge, 'c');
    EXPECT_EQ(appelerBrut(tete("/test/vide", jeton, corps.size()) + corps).status, 200);

    const auto refus = appelerBrut(tete("/test/vide", jeton, corps.size() + 1) + corps + "c");
    EXPECT_EQ(refus.status, 413);
    EXPECT_EQ(refus.typeContenu, "application/problem+json");
    EXPECT_FALSE(Json::parse(refus.corps).contains("corps_erreur"));

    // A client waiting for "100 Continue" gets it only when its body fits.
    const auto attente = "Expect: 100-continue\r\n";
    // The body is passed apart from the head, to be sent after the server's interim answer.
    const auto accepte = appelerBrut(tete("/test/vide", jeton, corps.size(), attente), corps);
    EXPECT_EQ(accepte.continuation, "100");
    EXPECT_EQ(accepte.status, 200);
    // Here the announced length is enough for the refusal: 413 comes with no interim answer before
    // it.
    const auto refuse = appelerBrut(tete("/test/vide", jeton, corps.size() + 1, attente), corps + "c");
    EXPECT_TRUE(refuse.continuation.empty());
    EXPECT_EQ(refuse.status, 413);
}

TEST_F(ServeurHttpTls, LimiteDesEntetes) {
    const auto jeton = sEnv->jeton("/test/vide");
    // A head of exactly n bytes, its final empty line included, padded with headers of 50 000 bytes
    // at most.
    const auto teteDeTaille = [&](std::size_t n) {
        std::string base = tete("/test/vide", jeton, 0);
        // Drops the empty line that ends the head, so that more headers can follow; it is put back
        // when the result is returned.
        base.resize(base.size() - 2);
        std::string bourrage;
        for (int i = 0; base.size() + bourrage.size() + 2 < n; ++i) {
            const std::string debut = "X-B" + std::to_string(i) + ": ";
            // What is left to fill, with 2 bytes set aside for the final empty line.
            const auto reste = n - base.size() - bourrage.size() - 2;
            // Room is kept for the header's name and its line end. For n = 200 000 three headers
            // take 50 008 bytes each, and the fourth takes exactly what remains after the base. A
            // remainder shorter than the name and line end would wrap around, as the subtraction
            // is unsigned.
            const auto valeur = std::min<std::size_t>(50000, reste - debut.size() - 2);
            bourrage += debut + std::string(valeur, 'b') + "\r\n";
        }
        return base + bourrage + "\r\n";
    };
    // Checks the builder before it is relied on: if the size were off, the two results at the
    // limit would prove nothing.
    ASSERT_EQ(teteDeTaille(kTailleMaxEntete).size(), static_cast<std::size_t>(kTailleMaxEntete));
    EXPECT_EQ(appelerBrut(teteDeTaille(kTailleMaxEntete)).status, 200);
    const auto refus = appelerBrut(teteDeTaille(kTailleMaxEntete + 1));
    EXPECT_EQ(refus.status, 431);
    EXPECT_FALSE(Json::parse(refus.corps).contains("corps_erreur"));

    // One header value beyond what the HTTP parser holds, well within the section limit.
    const auto geant = appelerBrut(tete("/test/vide", jeton, 0, "X-Geant: " + std::string(70000, 'g') + "\r\n"));
    EXPECT_EQ(geant.status, 431);

    // The server is still serving.
    EXPECT_EQ(appeler("/test/vide").status, 200);
}

TEST_F(ServeurHttpTls, AutorisationTropLongueRefuseeParLeCadreMemeAuDelaDesLimites) {
    // Within the parser's limits, beyond what one header value may hold, beyond the whole head's
    // limit: the same refusal of the error model, the header being long enough as far as read.
    for (std::size_t longueur : {std::size_t{3000}, std::size_t{70000}, std::size_t{1000000}}) {
        // The three lengths reach the server's limits at different stages, and the trace says
        // which one failed.
        SCOPED_TRACE(longueur);
        const auto refus = appelerBrut(tete("/test/vide", std::string(longueur, 'j'), 0));
        // A 70 000 byte value in another header gets 431 in the test above; in the authentication
        // header it gets 403 with its own title. The value is no real token, so the length must be
        // checked before the content is decoded.
        EXPECT_EQ(refus.status, 403);
        EXPECT_EQ(refus.typeContenu, "application/problem+json");
        const auto document = Json::parse(refus.corps);
        EXPECT_EQ(document.at("title"), "En-tête d'authentification trop long");
        EXPECT_TRUE(document.at("type").get<std::string>().ends_with(valeur(CodeErreur::verificationReqEnteteAuthTropLongue)));
    }
    EXPECT_EQ(appeler("/test/vide").status, 200);
}

}  // namespace
}  // namespace olvex
