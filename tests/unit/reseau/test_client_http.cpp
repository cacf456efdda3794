/*
 * Makes real HTTP and TLS calls from appelSecurise and envoyerParLot to small servers on the
 * loopback, then checks both ends: the request the server received and the result or error the
 * client derived from the reply. Most servers use toujours, which gives one fixed raw reply, and
 * failures are caught with test::capturer so that their code, title and details can be read.
 * Connection counts are the evidence for retries and for reuse of kept connections. Some tests
 * change process-wide environment variables, so these tests must not run at the same time within
 * one process.
 */
#include "reseau/client_http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <regex>

#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/jeton.hpp"
#include "outils/outils_test.hpp"
#include "reseau/adresses_serveur.hpp"
#include "reseau/envoi_http.hpp"
#include "reseau/reseau_utilitaires.hpp"
#include "test_client_http_serveur.hpp"

namespace olvex {
namespace {

using test::ReponseServeur;
using test::RequeteRecue;
using test::CaptureTraces;
using test::ServeurTest;
using test::reponseHttp;

// The reply text is moved into the handler and copied out again for each request, so one handler
// can serve several requests and even several servers. iSilence is passed on unchanged to
// ReponseServeur; the tests set it where the client has to run into its read time-out.
ServeurTest::Gestionnaire toujours(std::string iBrut, bool iSilence = false) {
    return [brut = std::move(iBrut), iSilence](const RequeteRecue&) { return ReponseServeur{brut, iSilence}; };
}

// No retries and a short time-out: the tests of one behaviour stay quick.
ParametresAppel sansJeton(double iEcheance = 5.0) {
    // nEssais counts the attempts added after the first, so 0 still makes one call. With nEssais =
    // 2, EssaisSeulementAvantLEnvoi sees three connections.
    return {.pasDeJeton = true, .echeance = iEcheance, .nEssais = 0};
}

// A loopback port nobody listens on.
std::uint16_t portFerme() { return trouverPortSurInterface("127.0.0.1"); }

TEST(ClientHttp, CorpsMultipartEtJetonFourni) {
    ServeurTest serveur(toujours(reponseHttp(200, "application/json", R"({"ok": true})")));
    // The length is given because the text starts with a NUL byte, at which the plain constructor
    // would stop: 3 escaped bytes plus the 5 of " bloc" make 8. A block cut at NUL or changed as
    // text would then fail the comparison below.
    const std::string bloc("\x00\x01\xFF bloc", 8);
    auto resultat = appelSecurise(serveur.hote(), AccesServeurStockage::stockerBloc, TypeReponse::dictionnaire,
                                  {.requete = Json{{"nom", "données"}},
                                   .bloc = vueOctets(bloc),
                                   .jetonSecurite = "jeton.de.test",
                                   .autresChamps = {{"Segment", "segment"}},
                                   .nEssais = 0});
    EXPECT_EQ(std::get<Json>(resultat), (Json{{"ok", true}}));

    const auto requetes = serveur.requetes();
    ASSERT_EQ(requetes.size(), 1u);
    EXPECT_EQ(requetes[0].cible, "/stockage/stockerBloc");
    EXPECT_EQ(requetes[0].entetes.at("authorization"), "Bearer jeton.de.test");
    const auto parties = test::partiesMultipart(requetes[0]);
    ASSERT_EQ(parties.size(), 3u);
    // The order is part of the check: the additional fields come first, then Requete, then Bloc.
    // The JSON is compared as text, so its space after the colon and its unescaped UTF-8 accents
    // count too.
    const std::vector<std::pair<std::string, std::string>> attendues{
        {"Segment", "segment"}, {"Requete", R"({"nom": "données"})"}, {"Bloc", bloc}};
    for (std::size_t i = 0; i < attendues.size(); ++i) {
        const auto& [nom, partie] = parties[i];
        EXPECT_EQ(nom, attendues[i].first);
        EXPECT_EQ(partie.contenu, attendues[i].second) << nom;
        // Each part repeats its field name as file name and has no Content-Type of its own. A
        // change to how parts are written shows up here even when their contents still match.
        EXPECT_NE(partie.entetes.find("form-data; name=\"" + nom + "\"; filename=\"" + nom + "\""), std::string::npos)
            << partie.entetes;
        EXPECT_EQ(partie.entetes.find("Content-Type"), std::string::npos) << partie.entetes;
    }
}

TEST(ClientHttp, SansChampCorpsVideEtRequeteVideEnvoyee) {
    ServeurTest serveur(toujours(reponseHttp(200, "application/x-empty", "")));
    auto resultat = appelSecurise(serveur.hote(), "/chemin", TypeReponse::vide, sansJeton());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(resultat));
    auto avecRequete = sansJeton();
    // An empty object still counts as a request and travels as a part holding {}. A request left
    // unset, as in the first call, adds no part at all.
    avecRequete.requete = Json::object();
    avecRequete.bloc = VueOctets{};  // an empty block is not sent
    appelSecurise(serveur.hote(), "/chemin", TypeReponse::vide, avecRequete);

    const auto requetes = serveur.requetes();
    ASSERT_EQ(requetes.size(), 2u);
    EXPECT_EQ(requetes[0].corps, "");
    EXPECT_FALSE(requetes[0].entetes.contains("authorization"));
    const auto parties = test::partiesMultipart(requetes[1]);
    ASSERT_EQ(parties.size(), 1u);
    EXPECT_EQ(parties[0].first, "Requete");
    EXPECT_EQ(parties[0].second.contenu, "{}");
}

TEST(ClientHttp, JetonConstruitPourLeSeulServiceAppele) {
    ServeurTest serveur(toujours(reponseHttp(200, "application/json", "[1, 2]")));
    const auto cles = genererCleAsymetrique();
    // With no ready-made token in the parameters, the call builds one from the sender, role and
    // recipient and signs it with the private key. The reply is a JSON array, which
    // TypeReponse::dictionnaire accepts as well as an object.
    auto resultat = appelSecurise(serveur.hote(), AccesServeurCentral::listerVolumes, TypeReponse::dictionnaire,
                                  {.expediteur = TexteJeton("agent-1"),
                                   .signature = cles.privee,
                                   .role = TexteJeton(Role::utilisateur),
                                   .destinataire = DestinataireJeton(TexteJeton("sc-1")),
                                   .nEssais = 0});
    EXPECT_EQ(std::get<Json>(resultat), Json::parse("[1, 2]"));

    const std::string entete = serveur.requetes().at(0).entetes.at("authorization");
    ASSERT_TRUE(entete.starts_with("Bearer "));
    // The prefix "Bearer " is 7 characters long, so substr(7) leaves the bare token. It is decoded
    // without checking the signature, since the test looks at the claims alone.
    const Json revendications = decodageSansVerification(entete.substr(7));
    EXPECT_EQ(revendications.at("iss"), "agent-1");
    EXPECT_EQ(revendications.at("role"), "Utilisateur");
    EXPECT_EQ(revendications.at("aud"), "sc-1");
    // The sub claim lists the one service path being called, so the token names no other service.
    // A wider list would make this comparison fail.
    EXPECT_EQ(revendications.at("sub"), Json::array({"/metadonnees/listerVolumes"}));
}

TEST(ClientHttp, TypeDeContenuExact) {
    struct Cas {
        TypeReponse type;
        std::string typeContenu;
        std::optional<CodeErreur> code;
    };
    // The content type has to match exactly: "application/json; charset=utf-8" is refused although
    // its media type is the right one. Each of the three typed replies has its own error code,
    // while brut takes text/plain as it comes.
    const std::vector<Cas> cas{
        {TypeReponse::dictionnaire, "application/json", std::nullopt},
        {TypeReponse::dictionnaire, "application/json; charset=utf-8", CodeErreur::httpReponseJsonAttendue},
        {TypeReponse::dictionnaire, "", CodeErreur::httpReponseJsonAttendue},
        {TypeReponse::vide, "application/x-empty", std::nullopt},
        {TypeReponse::vide, "application/json", CodeErreur::httpReponseVideAttendue},
        {TypeReponse::binaire, "application/octet-stream", std::nullopt},
        {TypeReponse::binaire, "text/plain", CodeErreur::httpReponseBinaireAttendue},
        {TypeReponse::brut, "text/plain", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(valeur(c.type)) + " / " + c.typeContenu);
        // The body is {} in every case, so the declared type alone decides the outcome. The vide
        // row passes even though two bytes follow its headers.
        ServeurTest serveur(toujours(reponseHttp(200, c.typeContenu, "{}")));
        if (!c.code) {
            EXPECT_NO_THROW(appelSecurise(serveur.hote(), "/s", c.type, sansJeton()));
            continue;
        }
        const auto e = test::capturer<ErreurAppelExterne>([&] { appelSecurise(serveur.hote(), "/s", c.type, sansJeton()); });
        EXPECT_TRUE(e.correspondAuCode(*c.code)) << e.versTexte();
        // The error carries the service and the reply headers in its public fields, so a caller
        // can see which type was received and not just that it was wrong.
        EXPECT_EQ(e.accPubliques().at("service"), "/s");
        EXPECT_EQ(e.accPubliques().at("entete_rep").value("Content-Type", ""), c.typeContenu);
    }
}

TEST(ClientHttp, LimiteDeContentLength) {
    const std::string mille(1000, 'x');
    {
        ServeurTest serveur(toujours(reponseHttp(200, "application/octet-stream", mille)));
        auto parametres = sansJeton();
        // The limit is inclusive: 1000 bytes pass against a limit of 1000 here, and the 1001 bytes
        // of the next block are refused.
        parametres.limiteTaille = 1000;
        const auto octets = std::get<Octets>(appelSecurise(serveur.hote(), "/b", TypeReponse::binaire, parametres));
        EXPECT_EQ(vueTexte(octets), mille);
    }
    {
        ServeurTest serveur(toujours(reponseHttp(200, "application/octet-stream", mille + "y")));
        auto parametres = sansJeton();
        parametres.limiteTaille = 1000;
        // The excess is reported as ErreurSecurite and not as ErreurAppelExterne, so code that
        // catches only the latter lets it through. The public fields give both numbers, the limit
        // and the announced length.
        const auto e = test::capturer<ErreurSecurite>(
            [&] { appelSecurise(serveur.hote(), "/b", TypeReponse::binaire, parametres); });
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::httpContentLengthDepasseLimite));
        EXPECT_EQ(e.accPubliques().at("limite"), 1000);
        EXPECT_EQ(e.accPubliques().at("content-length"), 1001);
    }
    // The default limit is refused from the announced size alone: no body is ever sent.
    ServeurTest serveur(toujours(reponseHttp(200, "application/json", "", "Content-Length: 52428801\r\n"), true));
    const auto e = test::capturer<ErreurSecurite>(
        [&] { appelSecurise(serveur.hote(), "/b", TypeReponse::dictionnaire, sansJeton()); });
    EXPECT_TRUE(e.correspondAuCode(CodeErreur::httpContentLengthDepasseLimite));
    // The default limit is 50 × 1024 × 1024 = 52428800 bytes, and the server announced one byte
    // more. Had the client waited for the body, the silent server would have led to a time-out
    // error in place of this one.
    EXPECT_EQ(e.accPubliques().at("limite"), 52428800);
}

TEST(ClientHttp, ReponseBruteLueEnFlux) {
    std::string grand(3 << 20, '\0');
    // i * 31 alone repeats every 256 bytes once cut to a char; adding i / 7 breaks that cycle, so
    // a block lost, doubled or swapped while streaming is likely to change the text.
    for (std::size_t i = 0; i < grand.size(); ++i) grand[i] = static_cast<char>(i * 31 + i / 7);
    ServeurTest serveur(toujours(reponseHttp(200, "application/octet-stream", grand)));
    auto reponse = std::get<ReponseClient>(appelSecurise(serveur.hote(), "/maj", TypeReponse::brut, sansJeton()));
    EXPECT_EQ(reponse.accStatus(), 200);
    std::string lu;
    // The 3145728 bytes do not fit in one buffer of 100000, so the body takes at least 32 reads.
    // lire returns the number of bytes it placed, and 0 ends the loop; only the first n bytes are
    // appended because a read may fill less than the buffer.
    std::vector<std::byte> morceau(100000);
    while (const auto n = reponse.lire(morceau)) lu.append(reinterpret_cast<const char*>(morceau.data()), n);
    // EXPECT_TRUE on the comparison keeps two texts of 3 MiB out of the failure message, where
    // EXPECT_EQ would print them.
    EXPECT_TRUE(lu == grand);
}

TEST(ClientHttp, DocumentsDeProblemeReconstruits) {
    // Builds the body of a problem document. Members of iAutres are written last, so they add to
    // the standard ones or replace them when the key is the same.
    const auto document = [](std::string iType, Json iAutres = Json::object()) {
        Json oDocument{{"status", 403}, {"title", "distant"}, {"detail", "d"}, {"instance", nullptr},
                       {"type", std::move(iType)}};
        for (const auto& [cle, valeur] : iAutres.items()) oDocument[cle] = valeur;
        return Codec::encoder(oDocument);
    };
    // A problem type is the identifier of the error class followed directly by the code, with no
    // separator added here. The client has to split the two again to find the code.
    const auto type = [](TypeErreur iType, std::string_view iCode) {
        return std::string(id(iType)) + std::string(iCode);
    };
    struct Cas {
        std::string nom;
        std::string corps;
        std::string titre;
        CodeErreur code;
        std::optional<CodeErreur> codeExterne;
    };
    // A rejected signature, a rejected identifier and an unsupported version keep their own code.
    // Another known code becomes httpRequeteKOAutres and stays readable through accCodeExterne; an
    // unknown code or an invalid type leaves accCodeExterne empty. The "type invalide" row puts a
    // valid code behind a foreign prefix, so recognising the end of the type is not enough.
    const std::vector<Cas> cas{
        {"signature", document(type(TypeErreur::erreurSecurite, valeur(CodeErreur::authSignatureInvalide))),
         "Le service externe a rejeté votre signature", CodeErreur::authSignatureInvalide,
         CodeErreur::authSignatureInvalide},
        {"identifiant", document(type(TypeErreur::erreurSecurite, valeur(CodeErreur::authIdentifiantInvalide))),
         "Le service externe a rejeté votre identifiant", CodeErreur::authIdentifiantInvalide,
         CodeErreur::authIdentifiantInvalide},
        {"version",
         document(type(TypeErreur::erreurEntree, valeur(CodeErreur::verificationReqVersionNonSupportee)),
                  Json{{"version_min", "8.0.0"}, {"version_client", "7.10.0"}}),
         "Le service externe ne supporte pas la version de ce logiciel",
         CodeErreur::verificationReqVersionNonSupportee, CodeErreur::verificationReqVersionNonSupportee},
        {"autre code",
         document(type(TypeErreur::erreurTraitement, valeur(CodeErreur::allocationCibleDepasseQuotas)),
                  Json{{"quota", 3}}),
         "Le service externe a rencontré une erreur", CodeErreur::httpRequeteKOAutres,
         CodeErreur::allocationCibleDepasseQuotas},
        {"code inconnu", document(type(TypeErreur::erreurTraitement, "/code/inexistant")),
         "Le service externe a rencontré une erreur dont le code n'est pas connu", CodeErreur::httpCodeErreurInconnu,
         std::nullopt},
        {"type invalide", document("autre/type" + std::string(valeur(CodeErreur::authSignatureInvalide))),
         "Le service externe a rencontré une erreur et n'a pas retourné de type valide.",
         CodeErreur::httpTypeErreurInvalide, std::nullopt},
        {"pas du JSON", "<html>", "Le service externe a rencontré une erreur et n'a pas retourné de type valide.",
         CodeErreur::httpTypeErreurInvalide, std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        ServeurTest serveur(toujours(reponseHttp(403, "application/problem+json", c.corps)));
        const auto e = test::capturer<ErreurAppelExterne>(
            [&] { appelSecurise(serveur.hote(), "/s", TypeReponse::dictionnaire, sansJeton()); });
        EXPECT_EQ(e.accTitre(), c.titre);
        EXPECT_TRUE(e.correspondAuCode(c.code)) << e.versTexte();
        EXPECT_EQ(e.accCodeExterne(), c.codeExterne);
        // ASSERT leaves the test when there is no reply, which protects the dereferences below.
        // The reply is kept whole even when its body was not JSON, so the caller can still inspect
        // it.
        ASSERT_TRUE(e.accReponse());
        EXPECT_EQ(e.accReponse()->status, 403);
        EXPECT_EQ(e.accReponse()->corps, c.corps);
        EXPECT_EQ(e.accPubliques().at("hote"), serveur.hote());
    }

    // What the caller reads from a remote failure it reacts to.
    ServeurTest serveur(toujours(reponseHttp(
        500, "application/problem+json",
        document(type(TypeErreur::erreurTraitement, valeur(CodeErreur::allocationCibleDepasseQuotas)),
                 Json{{"quota", 3}}))));
    const auto e = test::capturer<ErreurAppelExterne>(
        [&] { appelSecurise(serveur.hote(), "/s", TypeReponse::dictionnaire, sansJeton()); });
    // The additional member quota of the remote document lands in the public fields, next to
    // code_detecte and service, which the client adds itself. A caller can thus read the remote
    // figures without parsing the body again.
    EXPECT_EQ(e.accPubliques().at("quota"), 3);
    EXPECT_EQ(e.accPubliques().at("code_detecte"), valeur(CodeErreur::allocationCibleDepasseQuotas));
    EXPECT_EQ(e.accPubliques().at("service"), "/s");

    ServeurTest version(toujours(reponseHttp(
        400, "application/problem+json",
        document(type(TypeErreur::erreurEntree, valeur(CodeErreur::verificationReqVersionNonSupportee)),
                 Json{{"version_min", "8.0.0"}, {"version_client", "7.10.0"}}))));
    const auto v = test::capturer<ErreurAppelExterne>(
        [&] { appelSecurise(version.hote(), "/s", TypeReponse::dictionnaire, sansJeton()); });
    // The sentence is filled from two members of the remote document, version_min (8.0.0) and
    // version_client (7.10.0). Renaming either on the server side would break this message.
    EXPECT_NE(v.accDetails().find("'8.0.0' au minimum et vous utilisez la version '7.10.0'"), std::string::npos);

    ServeurTest inconnu(toujours(reponseHttp(
        400, "application/problem+json", document(type(TypeErreur::erreurTraitement, "/code/inexistant")))));
    const auto i = test::capturer<ErreurAppelExterne>(
        [&] { appelSecurise(inconnu.hote(), "/s", TypeReponse::dictionnaire, sansJeton()); });
    // An unknown code has no CodeErreur to stand for it, so its text is kept as received in
    // code_brut.
    EXPECT_EQ(i.accPubliques().at("code_brut"), "/code/inexistant");
}

TEST(ClientHttp, ProblemeDuClientRenvoyeParUnServeur) {
    // A document made by this system's own error model comes back with its code.
    const ReponseHttp emise =
        ErreurTraitement({.titre = "Quota", .specialisation = CodeErreur::allocationCibleDepasseQuotas}).versReponse();
    ServeurTest serveur(toujours(reponseHttp(emise.status, emise.entete("Content-type"), emise.corps)));
    // The call expects an empty reply, yet the error comes from the problem document: the status
    // is judged before the content type. Status, header and body are exactly those of versReponse,
    // so this test fails if the writing and reading of problem documents drift apart.
    const auto e = test::capturer<ErreurAppelExterne>(
        [&] { appelSecurise(serveur.hote(), "/s", TypeReponse::vide, sansJeton()); });
    EXPECT_EQ(e.accCodeExterne(), CodeErreur::allocationCibleDepasseQuotas);
    EXPECT_TRUE(e.correspondAuCode(CodeErreur::httpRequeteKOAutres));
}

TEST(ClientHttp, SentinelleTraduitChaqueEchec) {
    const std::string texteConnexion =
        "Veuillez vérifier que votre ordinateur est bien connecté à internet. Si le problème persiste, merci de le "
        "signaler à 'support@vorlane-cloud.com'.";
    struct Cas {
        std::string nom;
        ServeurTest::Gestionnaire gestionnaire;
        test::OptionsServeur options;
        TypeReponse type;
        std::string titre;
        CodeErreur code;
        bool detailsConnexion;
        // Short only where the time-out is the failure under test.
        double echeance = 30.0;
    };
    // Two rows announce 10 bytes and send "abc". If the connection then closes, the call reports a
    // failed connection; if the server holds it open in silence, the call reports a slow reply.
    // The mute TLS server, in contrast, counts as a connection that was not set up in time, not as
    // a slow answer, since the handshake belongs to connecting.
    const std::vector<Cas> cas{
        {"connexion fermée après la requête", toujours(""), {}, TypeReponse::vide,
         "La connexion au service externe a échoué", CodeErreur::httpEcheanceConnexionDepassee, true},
        {"connexion rompue pendant le corps", toujours(reponseHttp(200, "application/octet-stream", "", "Content-Length: 10\r\n") + "abc"),
         {}, TypeReponse::binaire, "La connexion au service externe a échoué",
         CodeErreur::httpEcheanceConnexionDepassee, true},
        {"connexion jamais établie", toujours(""), {.tls = test::AutoriteTest().identite("localhost"), .muet = true},
         TypeReponse::vide,
         "La connexion n'a pas pu être établie dans le temps imparti", CodeErreur::httpEcheanceConnexionDepassee,
         true, 0.5},
        {"serveur muet après les en-têtes",
         toujours(reponseHttp(200, "application/octet-stream", "", "Content-Length: 10\r\n") + "abc", true), {},
         TypeReponse::binaire, "Le service externe a répondu trop lentement", CodeErreur::httpEcheanceLectureDepassee,
         true, 0.5},
        {"statut d'erreur sans document", toujours(reponseHttp(500, "text/plain", std::string(600, 'e'))), {},
         TypeReponse::vide, "Le serveur a répondu avec un code d'erreur différent de 200 OK.",
         CodeErreur::httpRequeteKOAutres, false},
        {"TLS sans autorité connue", toujours(""), {.tls = test::AutoriteTest().identite("localhost")},
         TypeReponse::vide, "Une erreur inattendue a eu lieu lors de l'appel à un service externe",
         CodeErreur::httpErreurInattendue, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        ServeurTest serveur(c.gestionnaire, c.options);
        const auto e = test::capturer<ErreurAppelExterne>(
            [&] { appelSecurise(serveur.hote(), "/s", c.type, sansJeton(c.echeance)); });
        EXPECT_EQ(e.accTitre(), c.titre) << e.versTexte();
        EXPECT_TRUE(e.correspondAuCode(c.code)) << e.versTexte();
        // Comparing with the flag checks both directions: the advice about the internet connection
        // must end the details of connection and time-out failures, and must be absent for an
        // error status or a certificate problem.
        EXPECT_EQ(e.accDetails().ends_with(texteConnexion), c.detailsConnexion) << e.accDetails();
        EXPECT_EQ(e.accPubliques().at("service"), "/s");
        EXPECT_TRUE(e.versDict().contains("cause"));
        if (c.code == CodeErreur::httpRequeteKOAutres) {
            // The server sent 600 characters; the private details keep the first 500, so a long
            // error page does not fill them.
            EXPECT_EQ(e.accPrivees().at("reponse"), std::string(500, 'e'));
            EXPECT_EQ(e.accReponse()->status, 500);
        }
    }
}

TEST(ClientHttp, EssaisSeulementAvantLEnvoi) {
    const std::string hoteFerme = "http://127.0.0.1:" + std::to_string(portFerme());
    {
        CaptureTraces traces;
        const auto e = test::capturer<ErreurAppelExterne>([&] {
            // A port that refuses the connection is the case where repeating is harmless, as no
            // request has left. The short base delay of 0.01 s keeps the three repeats quick.
            appelSecurise(hoteFerme, "/s", TypeReponse::vide,
                          {.pasDeJeton = true, .nEssais = 3, .delaiAttente = 0.01});
        });
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::httpEcheanceConnexionDepassee));
        std::vector<std::string> pauses;
        const std::string texte = traces.texte();
        // Group 1 is the number of the attempt and group 2 its pause in seconds. They are joined
        // as "number:pause" below, so one comparison covers the order, the count and the delays.
        const std::regex essai(R"(Nouvel essai (\d) sur 3 de l'appel à \S+ dans ([0-9.]+) s)");
        for (auto it = std::sregex_iterator(texte.begin(), texte.end(), essai); it != std::sregex_iterator(); ++it)
            pauses.push_back((*it)[1].str() + ":" + (*it)[2].str());
        // The first repeat follows at once, then the pause doubles from the base delay: 0.01 × 2 =
        // 0.02 s before the second and 0.01 × 4 = 0.04 s before the third.
        EXPECT_EQ(pauses, (std::vector<std::string>{"1:0", "2:0.02", "3:0.04"})) << texte;
    }

    // A handshake refused is retried (nothing was sent); a server that got the request is not.
    test::AutoriteTest autorite;
    ServeurTest tls(toujours(""), {.tls = autorite.identite("cible-a")});
    test::capturer<ErreurAppelExterne>([&] {
        appelSecurise(tls.hote(), "/s", TypeReponse::vide,
                      {.certAC = autorite.certificat, .pasDeJeton = true, .nEssais = 2, .delaiAttente = 0.01,
                       .nomCertDest = "cible-b"});
    });
    // The server shows a certificate for cible-a while the client expects cible-b, so each
    // handshake fails: one first attempt plus two repeats make three connections.
    EXPECT_EQ(tls.connexions(), 3);

    ServeurTest muet(toujours("", true));
    const auto e = test::capturer<ErreurAppelExterne>([&] {
        appelSecurise(muet.hote(), "/s", TypeReponse::vide,
                      {.pasDeJeton = true, .echeance = 1.0, .nEssais = 5, .delaiAttente = 0.01});
    });
    EXPECT_TRUE(e.correspondAuCode(CodeErreur::httpEcheanceLectureDepassee)) << e.versTexte();
    // Five repeats were allowed, but the request had already been sent. The server might have
    // acted on it, and a second sending could carry out the same operation twice, so the read
    // time-out ends the call.
    EXPECT_EQ(muet.connexions(), 1);
}

TEST(ClientHttp, AutoritePriveeEtNomDeCertificat) {
    test::AutoriteTest autorite;
    test::AutoriteTest autre;
    struct Cas {
        std::string nom;
        test::IdentiteTls identite;
        std::optional<std::string> nomAttendu;
        bool accepte;
    };
    const std::vector<Cas> cas{
        {"nom attendu", autorite.identite("cible-a"), "cible-a", true},
        {"autre nom de la même autorité", autorite.identite("cible-b"), "cible-a", false},
        {"nom attendu, autre autorité", autre.identite("cible-a"), "cible-a", false},
        {"sans nom attendu, l'hôte de l'adresse", autorite.identite("127.0.0.1"), std::nullopt, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        ServeurTest serveur(toujours(reponseHttp(200, "application/x-empty", "")), {.tls = c.identite});
        auto appel = [&] {
            appelSecurise(serveur.hote(), "/s", TypeReponse::vide,
                          {.certAC = autorite.certificat, .pasDeJeton = true, .nEssais = 0, .nomCertDest = c.nomAttendu});
        };
        if (c.accepte) {
            EXPECT_NO_THROW(appel());
        } else {
            const auto e = test::capturer<ErreurAppelExterne>(appel);
            // A certificate refusal is reported as httpErreurInattendue, not as a connection
            // failure, so it can be told apart from a server that is down.
            EXPECT_TRUE(e.correspondAuCode(CodeErreur::httpErreurInattendue)) << e.versTexte();
        }
    }
}

TEST(ClientHttp, AppelsSuccessifsSurUneConnexionGardeeSousLaMemeConfiance) {
    test::AutoriteTest autorite;
    ServeurTest serveur(toujours(reponseHttp(200, "application/x-empty", "", "", false)),
                        {.tls = autorite.identite("cible-a"), .persistant = true});
    const auto appel = [&](const std::string& iNom) {
        appelSecurise(serveur.hote(), "/s", TypeReponse::vide,
                      {.certAC = autorite.certificat, .pasDeJeton = true, .nEssais = 0, .nomCertDest = iNom});
    };
    for (int i = 0; i < 3; ++i) appel("cible-a");
    // Three calls over one connection mean that the certificate was checked once, during the first
    // call. That check holds for the later calls only because they trust the same authority and
    // expect the same name.
    EXPECT_EQ(serveur.connexions(), 1);
    // A kept connection never carries a call that expects another name.
    const auto e = test::capturer<ErreurAppelExterne>([&] { appel("cible-b"); });
    // The server still presents cible-a, so a new handshake must fail. Had the call gone over the
    // kept connection, it would have succeeded and no error would have been captured.
    EXPECT_TRUE(e.correspondAuCode(CodeErreur::httpErreurInattendue)) << e.versTexte();
}

TEST(ClientHttp, ConnexionGardeeSousLeBundleDeLEnvironnementQuIlNomme) {
    test::AutoriteTest autorite;
    test::DossierTemp dossier;
    test::ecrireFichier(dossier / "ac.pem", autorite.certificat);
    ServeurTest serveur(toujours(reponseHttp(200, "application/x-empty", "", "", false)),
                        {.tls = autorite.identite("localhost"), .persistant = true});
    // The address says localhost because no nomCertDest is given: the name in the certificate is
    // then checked against the host in the address.
    const std::string hote = "https://localhost:" + std::to_string(serveur.port());
    ::setenv(Environnement::kBundleAC, (dossier / "ac.pem").c_str(), 1);
    EXPECT_NO_THROW(appelSecurise(hote, "/s", TypeReponse::vide, sansJeton()));
    EXPECT_NO_THROW(appelSecurise(hote, "/s", TypeReponse::vide, sansJeton()));
    // Both calls went over one connection, which shows that there is a kept connection to
    // invalidate. Without this check, the refusal below would prove nothing about reuse.
    EXPECT_EQ(serveur.connexions(), 1);
    // The bundle rewritten in place no longer vouches for the connection it verified.
    test::ecrireFichier(dossier / "ac.pem", test::AutoriteTest().certificat);
    // The variable still holds the same path and just the contents have changed. A client that
    // remembered connections by path alone would reuse the old one, and this call would pass.
    EXPECT_THROW(appelSecurise(hote, "/s", TypeReponse::vide, sansJeton()), ErreurAppelExterne);
    ::unsetenv(Environnement::kBundleAC);
}

TEST(ClientHttp, BundleDeLEnvironnementPourLeServeurCentral) {
    test::AutoriteTest autorite;
    test::DossierTemp dossier;
    test::ecrireFichier(dossier / "ac.pem", autorite.certificat);
    ServeurTest serveur(toujours(reponseHttp(200, "application/x-empty", "")), {.tls = autorite.identite("localhost")});
    const std::string hote = "https://localhost:" + std::to_string(serveur.port());

    ::unsetenv(Environnement::kBundleAC);
    // The failure without the variable shows that it is the bundle, and not some authority already
    // known to the system, that makes the next call pass. The two calls also show that the
    // variable is read anew and not just once per process.
    EXPECT_THROW(appelSecurise(hote, "/s", TypeReponse::vide, sansJeton()), ErreurAppelExterne);
    ::setenv(Environnement::kBundleAC, (dossier / "ac.pem").c_str(), 1);
    EXPECT_NO_THROW(appelSecurise(hote, "/s", TypeReponse::vide, sansJeton()));
    ::unsetenv(Environnement::kBundleAC);
}

TEST(ClientHttp, AutoriteEnMemoireSansFichierTemporaire) {
    // A process killed during a call leaves nothing behind: the authority never goes to a file.
    test::AutoriteTest autorite;
    test::DossierTemp temporaire;
    const char* precedent = std::getenv("TMPDIR");
    // The text is copied before setenv replaces the variable, since the pointer from getenv may
    // then no longer be valid. Afterwards precedent serves merely to tell whether there was a
    // value to restore.
    const std::string tmpPrecedent = precedent ? precedent : "";
    ::setenv("TMPDIR", temporaire.chemin().c_str(), 1);
    bool vide = true;
    ServeurTest serveur(
        [&](const RequeteRecue&) {
            // The folder is looked at while the call is under way, when a temporary file for the
            // authority would exist; after the call it might already be deleted. The && makes one
            // sighting stick, so a later empty folder cannot hide it.
            vide = vide && std::filesystem::is_empty(temporaire.chemin());
            return ReponseServeur{reponseHttp(200, "application/x-empty", "")};
        },
        {.tls = autorite.identite("cible-a")});
    appelSecurise(serveur.hote(), "/s", TypeReponse::vide,
                  {.certAC = autorite.certificat, .pasDeJeton = true, .nEssais = 0, .nomCertDest = "cible-a"});
    // The batch path receives the authority through its own parameters, so it is checked
    // separately, against the same server and the same folder.
    auto lot = envoyerParLot({serveur.hote()}, {{}}, {.nEssais = 0, .certAC = autorite.certificat, .nomsCertDest = {"cible-a"}});
    EXPECT_EQ(lot[0].get().status, 200);
    if (precedent) {
        ::setenv("TMPDIR", tmpPrecedent.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_TRUE(vide);
}

TEST(EnvoiParLot, ResultatsDansLOrdreDesAdresses) {
    ServeurTest a(toujours(reponseHttp(200, "application/json", R"({"bloc": "a"})")));
    ServeurTest erreur(toujours(reponseHttp(500, "text/plain", "panne")));
    const auto ferme = "http://127.0.0.1:" + std::to_string(portFerme());
    ServeurTest b(toujours(reponseHttp(200, "application/json", R"({"bloc": "b"})")));
    const std::string blocA = "octets A", blocB = "octets B";

    std::vector<ChampsRequete> contenus{{{"Bloc", vueOctets(blocA)}}, {}, {}, {{"Bloc", vueOctets(blocB)}}};
    // Addresses, contents and tokens are matched by position: index 1 is the closed port and index
    // 3 the server b, whose request must carry "j3" and blocB. Waiting for the entries one after
    // another does not change that order.
    auto lot = envoyerParLot({a.hote() + "/stockage/obtenirBloc", ferme, erreur.hote(), b.hote()}, std::move(contenus),
                             {.jetonsSecurite = {"j0", "j1", "", "j3"}, .nEssais = 1, .delaiAttente = 0.01});
    ASSERT_EQ(lot.size(), 4u);
    const ReponseHttp r0 = lot[0].get();
    EXPECT_EQ(r0.corps, R"({"bloc": "a"})");
    // A transport failure is thrown by get() on its own entry, and the entries after it can still
    // be read.
    EXPECT_THROW(lot[1].get(), EchecTransport);
    const ReponseHttp r2 = lot[2].get();
    EXPECT_EQ(r2.status, 500);
    const Json registre{{"service", "lot"}};
    const auto e = test::capturer<ErreurAppelExterne>([&] {
        // For a batch, a status of 500 is a completed transfer, so get() returns it like any other
        // reply. The caller has to pass it to verifierStatutReponse inside a SentinelleHTTP to
        // obtain the same ErreurAppelExterne as a single call.
        SentinelleHTTP(registre, detailsCommunsAppel()).executer([&] { verifierStatutReponse(r2, registre, ""); });
    });
    EXPECT_TRUE(e.correspondAuCode(CodeErreur::httpRequeteKOAutres));
    EXPECT_EQ(lot[3].get().corps, R"({"bloc": "b"})");

    EXPECT_EQ(a.requetes().at(0).entetes.at("authorization"), "Bearer j0");
    EXPECT_EQ(test::partiesMultipart(a.requetes().at(0)).at(0).second.contenu, blocA);
    EXPECT_FALSE(erreur.requetes().at(0).entetes.contains("authorization"));
    EXPECT_EQ(erreur.requetes().at(0).corps, "");
    EXPECT_EQ(b.requetes().at(0).entetes.at("authorization"), "Bearer j3");
}

TEST(EnvoiParLot, ReponsesPrisesDesQuArriveesEtTransfertsAbandonnes) {
    // A silent server and a closed port beside a server that answers: the answer is taken
    // without waiting for the others, the closed port shows its failed attempts while it is
    // being retried, the silent server shows no sign of life, and both are given up.
    ServeurTest rapide(toujours(reponseHttp(200, "application/json", "{}")));
    ServeurTest muet(toujours("", true));
    const auto ferme = "http://127.0.0.1:" + std::to_string(portFerme());
    const auto avis = std::make_shared<AvisLots>();
    // 1000 repeats and a time-out of 600 s keep the closed port and the silent server pending well
    // beyond the checks. With small values they could end by themselves, and pret would be true
    // for the wrong reason.
    auto lot = envoyerParLot({muet.hote(), ferme, rapide.hote()}, {{}, {}, {}},
                             {.nEssais = 1000, .delaiAttente = 0.01, .echeance = 600.0, .avis = avis});
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The loop ends once the fast reply is there and the closed port has failed at least once, or
    // after 60 s at the latest. The wait on avis is limited to 100 ms so that the condition is
    // looked at again even without a notice.
    while (!(lot.pret(2) && lot.observer(1).echecs > 0) && std::chrono::steady_clock::now() < fin)
        avis->attendre(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    // The loop may also have ended on its time limit. Stopping here in that case avoids a get()
    // that could block for a long time.
    ASSERT_TRUE(lot.pret(2));
    EXPECT_EQ(lot[2].get().status, 200);
    EXPECT_GT(lot.observer(1).echecs, 0);
    EXPECT_FALSE(lot.pret(0));
    EXPECT_FALSE(lot.pret(1));
    EXPECT_FALSE(lot.observer(0).derniereVie);
    EXPECT_TRUE(lot.observer(2).derniereVie);

    lot.abandonner(0);
    EXPECT_THROW(lot[0].get(), EchecTransport);
    // Giving up entry 0 leaves entry 1 running. It is still pending when lot goes out of scope, so
    // the test also relies on the destruction of the batch not waiting for the remaining attempts.
    EXPECT_FALSE(lot.pret(1));
}

TEST(EnvoiParLot, NomDeCertificatParAdresse) {
    test::AutoriteTest autorite;
    ServeurTest cible(toujours(reponseHttp(200, "application/json", "{}")), {.tls = autorite.identite("cible-a")});
    // The same address twice, each with its own expected name.
    auto lot = envoyerParLot({cible.hote(), cible.hote()}, {{}, {}},
                             {.nEssais = 0, .certAC = autorite.certificat, .nomsCertDest = {"cible-a", "cible-b"}});
    EXPECT_EQ(lot[0].get().status, 200);
    // A try block is used instead of EXPECT_THROW because the nature of the failure is checked
    // too: a refused certificate gives NatureEchec::autre. The first entry passed on the same
    // address, so the names were matched by position.
    try {
        lot[1].get();
        ADD_FAILURE() << "certificat accepté pour un autre nom";
    } catch (const EchecTransport& e) {
        EXPECT_EQ(e.accNature(), NatureEchec::autre);
    }
}

TEST(EnvoiParLot, ConnexionsGardeesDUnLotAuSuivantSousLaMemeConfiance) {
    test::AutoriteTest autorite;
    ServeurTest cible(toujours(reponseHttp(200, "application/json", "{}", "", false)),
                      {.tls = autorite.identite("cible-a"), .persistant = true});
    // As block transfers do: the same authority, a text of its own for each batch.
    for (int lot = 0; lot < 3; ++lot) {
        // The copy gives each batch its own buffer with equal contents and is destroyed at the end
        // of the lap. Kept connections must therefore be matched on the text of the authority;
        // matching on its location would miss them.
        const std::string certAC = autorite.certificat;
        // The batch is a temporary destroyed at the end of this statement, so a connection that
        // serves the next lap has to be kept somewhere that outlives the batch.
        EXPECT_EQ(envoyerParLot({cible.hote()}, {{}}, {.nEssais = 0, .certAC = certAC, .nomsCertDest = {"cible-a"}})[0]
                      .get()
                      .status,
                  200);
    }
    EXPECT_EQ(cible.connexions(), 1);
}

TEST(EnvoiParLot, ConnexionsGardeesParDestinationQuandLeLotSePartageEntreThreads) {
    // Whatever the number of driving threads, each batch finds the connections of the previous
    // one: two per server, as many as the requests it receives at once.
    test::AutoriteTest autorite;
    const auto ok = toujours(reponseHttp(200, "application/json", "{}", "", false));
    ServeurTest a(ok, {.tls = autorite.identite("cible-a"), .persistant = true});
    ServeurTest b(ok, {.tls = autorite.identite("cible-b"), .persistant = true});
    for (int lot = 0; lot < 3; ++lot) {
        auto envoi = envoyerParLot({a.hote(), b.hote(), a.hote(), b.hote()}, {{}, {}, {}, {}},
                                   {.nEssais = 0,
                                    .certAC = autorite.certificat,
                                    .nomsCertDest = {"cible-a", "cible-b", "cible-a", "cible-b"}});
        // Reading all the replies before the lap ends leaves the connections idle. A batch started
        // while they were still busy would have to open more.
        for (std::size_t i = 0; i < envoi.size(); ++i) EXPECT_EQ(envoi[i].get().status, 200);
    }
    // Each server receives 3 × 2 = 6 requests. One connection would mean that the two requests of
    // a batch were sent in turn; more than two would mean that a later batch did not find those
    // kept by the previous one.
    EXPECT_EQ(a.connexions(), 2);
    EXPECT_EQ(b.connexions(), 2);
}

TEST(EnvoiParLot, ConnexionGardeeJamaisSousUneAutreConfiance) {
    // A connection checked against one name and one authority carries no request that expects
    // another name, nor one that trusts another authority.
    struct Cas {
        std::string nom;
        bool autreAutorite;
    };
    // Each case changes one thing: first the name under the same authority, then the authority
    // under the same name. A cache key that left out either of them would fail on one of the two.
    for (const Cas& c : {Cas{"cible-b", false}, Cas{"cible-a", true}}) {
        SCOPED_TRACE(c.nom + (c.autreAutorite ? " (autre autorité)" : ""));
        test::AutoriteTest autorite;
        ServeurTest cible(toujours(reponseHttp(200, "application/json", "{}", "", false)),
                          {.tls = autorite.identite("cible-a"), .persistant = true});
        auto premier = envoyerParLot({cible.hote()}, {{}},
                                     {.nEssais = 0, .certAC = autorite.certificat, .nomsCertDest = {"cible-a"}});
        // The first batch must succeed, otherwise there would be no kept connection that the
        // second one could wrongly take.
        ASSERT_EQ(premier[0].get().status, 200);
        const auto autre = c.autreAutorite ? test::AutoriteTest().certificat : autorite.certificat;
        auto second = envoyerParLot({cible.hote()}, {{}}, {.nEssais = 0, .certAC = autre, .nomsCertDest = {c.nom}});
        try {
            second[0].get();
            // Getting here means that the old connection was used: in a new handshake, the
            // server's certificate could not satisfy the changed name or authority.
            ADD_FAILURE() << "connexion réutilisée sans vérification";
        } catch (const EchecTransport& e) {
            EXPECT_EQ(e.accNature(), NatureEchec::autre);
        }
    }
}

TEST(EnvoiParLot, NombresIncoherentsRefusesAvantToutEnvoi) {
    ServeurTest serveur(toujours(reponseHttp(200, "application/json", "{}")));
    const std::vector<std::string> urls(8, serveur.hote());
    // Each call breaks one count against the 8 addresses: 7 tokens, then 7 contents, then 1 name.
    // Tokens and names may be left out altogether, as the other batches do, but when given there
    // must be one per address.
    const auto jetons = test::capturer<ErreurFatale>([&] {
        envoyerParLot(urls, std::vector<ChampsRequete>(8), {.jetonsSecurite = std::vector<std::string>(7, "j")});
    });
    EXPECT_EQ(jetons.accTitre(), "Le nombre d'adresses (8) ne correspond pas au nombre de Jetons (7).");
    const auto contenus = test::capturer<ErreurFatale>([&] { envoyerParLot(urls, std::vector<ChampsRequete>(7)); });
    EXPECT_EQ(contenus.accTitre(), "Le nombre d'adresses (8) ne correspond pas au nombre de contenus (7).");
    const auto noms = test::capturer<ErreurFatale>([&] {
        envoyerParLot(urls, std::vector<ChampsRequete>(8), {.certAC = "ac", .nomsCertDest = {"a"}});
    });
    EXPECT_EQ(noms.accTitre(), "Le nombre d'adresses (8) ne correspond pas au nombre de noms de serveurs (1).");
    // The counts are compared before any transfer starts. A later check could leave some requests
    // sent and others not, with no batch returned to follow them.
    EXPECT_EQ(serveur.connexions(), 0);
}

}  // namespace
}  // namespace olvex

namespace olvex {
namespace {

TEST(ClientHttp, PlusieursAdressesTourATourEtSuivanteSeulementAvantLEnvoi) {
    // Addresses are separated by any run of blanks, tabs and line ends, and blanks at either end
    // are ignored: the third text still gives exactly two addresses.
    const std::vector<std::pair<std::string, std::vector<std::string>>> listes{
        {"https://a:1", {"https://a:1"}},
        {"https://a:1 https://b:2", {"https://a:1", "https://b:2"}},
        {"  https://a:1\thttps://b:2 \n", {"https://a:1", "https://b:2"}},
        {"", {""}},
    };
    for (const auto& [texte, attendues] : listes) EXPECT_EQ(adressesServeur(texte), attendues) << texte;

    const auto vide = toujours(reponseHttp(200, "application/x-empty", ""));
    ServeurTest a(vide);
    ServeurTest b(vide);
    // Calls take the addresses in turn.
    for (int i = 0; i < 4; ++i) appelSecurise(a.hote() + " " + b.hote(), "/s", TypeReponse::vide, sansJeton());
    // Four calls over two addresses give two each. The test does not assume which address comes
    // first, and the later parts allow for either start as well.
    EXPECT_EQ(a.requetes().size(), 2u);
    EXPECT_EQ(b.requetes().size(), 2u);

    // One that cannot connect moves on to the next address; one whose request was sent does not.
    const std::string ferme = "http://127.0.0.1:" + std::to_string(portFerme());
    // Two calls are made so that one of them starts with the closed port, whatever the turn. Both
    // must reach a, which goes from 2 to 4 requests; sansJeton allows no repeats, so moving to the
    // next address does not count as one.
    for (int i = 0; i < 2; ++i) appelSecurise(ferme + " " + a.hote(), "/s", TypeReponse::vide, sansJeton());
    EXPECT_EQ(a.requetes().size(), 4u);
    ServeurTest muet(toujours("", true));
    int echecs = 0;
    for (int i = 0; i < 2; ++i) {
        // One of the two calls starts with the silent server and fails after its 1 s time-out,
        // while the other starts with a and succeeds. Catching inside the loop lets both run in
        // either order, hence one failure and a single new request on a, from 4 to 5.
        try {
            appelSecurise(muet.hote() + " " + a.hote(), "/s", TypeReponse::vide, sansJeton(1.0));
        } catch (const ErreurAppelExterne& e) {
            EXPECT_TRUE(e.correspondAuCode(CodeErreur::httpEcheanceLectureDepassee)) << e.versTexte();
            ++echecs;
        }
    }
    EXPECT_EQ(echecs, 1);
    EXPECT_EQ(a.requetes().size(), 5u);
    EXPECT_EQ(muet.connexions(), 1);

    // A server whose kept TLS connection is still in the client's cache when it goes away: the
    // next address takes the call.
    test::AutoriteTest autorite;
    // Held by pointer so that reset() can stop this server in the middle of the test while the
    // client process, with its kept connections, goes on.
    auto parti = std::make_unique<ServeurTest>(vide, test::OptionsServeur{.tls = autorite.identite("serveur"),
                                                                          .persistant = true});
    ServeurTest vivant(vide, {.tls = autorite.identite("serveur"), .persistant = true});
    ParametresAppel tls = sansJeton();
    tls.certAC = autorite.certificat;
    tls.nomCertDest = "serveur";
    // The address is copied now because the server object no longer exists when the list is built
    // below.
    const std::string hoteParti = parti->hote();
    // This call leaves a verified connection in the client. It uses the same authority and name as
    // the calls below, so they are entitled to pick it up after the server has gone.
    appelSecurise(hoteParti, "/s", TypeReponse::vide, tls);
    parti.reset();
    // Two calls again, so that one starts with the server that has gone. The dead connection must
    // not be taken for a request already sent, as that would end the call instead of passing it to
    // vivant.
    for (int i = 0; i < 2; ++i) appelSecurise(hoteParti + " " + vivant.hote(), "/s", TypeReponse::vide, tls);
    EXPECT_EQ(vivant.requetes().size(), 2u);
}

}  // namespace
}  // namespace olvex
