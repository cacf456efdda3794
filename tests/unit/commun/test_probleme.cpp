/*
 * Pins down how problem exceptions present themselves to the outside. A test builds an error from
 * a designated-initializer list, then reads it back through several views: public data, RFC 7807
 * document, HTTP response, full dictionary, log text or JSON-RPC reply. The recurring rule is the
 * split between public fields, which reach the peer, and private ones, which stay in the local
 * views. The later tests cover the two JSON-RPC directions, a remote error turned into a local one
 * and a local error turned into a reply.
 */
#include <gtest/gtest.h>

#include <set>

#include "commun/probleme.hpp"

using namespace olvex;

TEST(CodesErreur, ValeursUniquesEtInference) {
    std::set<std::string_view> valeurs;
    // Duplicates collapse in the set, so two enumerators sharing one text would leave fewer than
    // 217 entries. The cast also requires the enumerators to run from 0 without gaps.
    for (std::size_t i = 0; i < kNombreCodesErreur; ++i) valeurs.insert(valeur(static_cast<CodeErreur>(i)));
    EXPECT_EQ(valeurs.size(), 217u);
    EXPECT_EQ(infererCode("/cible/non-active"), CodeErreur::cibleNonActive);
    // The lookup is an exact match: a trailing slash or a different case yields no code rather
    // than the nearest one.
    EXPECT_EQ(infererCode("/cible/non-active/"), std::nullopt);
    EXPECT_EQ(infererCode("/Cible/non-active"), std::nullopt);
    EXPECT_EQ(infererCode("ws/authentification/client-deja-connecte"), CodeErreur::wsAuthClientDejaConnecte);
    EXPECT_EQ(valeur(CodeErreur::nombreMaxTacheServeur), "/tache-serveur/nombre-max-de-tâches-atteint");
    EXPECT_EQ(nom(CodeErreur::jobInconnu), "jobInconnu");
}

TEST(Probleme, DonneesPubliquesDansLOrdre) {
    ErreurEntree e({.titre = "T", .specialisation = CodeErreur::argumentInvalide});
    // Comparing the encoded text, not the parsed object, fixes the key order and the spacing too.
    // The status 400 comes from the class, since the initializer gives none, and the absent
    // instance is written as null.
    EXPECT_EQ(Codec::encoder(e.accPubliques()),
              R"({"status": 400, "title": "T", "detail": "", "instance": null, )"
              R"("type": "vorlane/type-probleme/erreur-entree/argument-invalide"})");
}

TEST(Probleme, Specialisations) {
    EXPECT_EQ(ErreurTraitement({.specialisation = std::string("/x")}).accType(),
              "vorlane/type-probleme/erreur-traitement/x");
    EXPECT_EQ(ErreurTraitement({.specialisation = std::string()}).accType(), "vorlane/type-probleme/erreur-traitement");
    EXPECT_EQ(ErreurTraitement({.specialisation = CodeErreur::cibleGroupeAllocDejaUtilise}).accType(),
              "vorlane/type-probleme/erreur-traitementcible/groupe-alloc-deja-utilise");
    // The status is optional: a fatal error has none, so callers must test it before use. The
    // second constructor argument below sets it explicitly.
    EXPECT_FALSE(ErreurFatale({.titre = "f"}).accStatus().has_value());
    EXPECT_EQ(ErreurServeur({}, 502).accStatus(), 502);
}

TEST(Probleme, VuesPubliquesEtPrivees) {
    // Each list deliberately overrides a standard field: the public status 401 replaces the one of
    // the class, and the private title competes with the public one.
    ErreurSecurite e({.titre = "t",
                      .details = "d",
                      .publiques = {{"infos", 1}, {"status", 401}},
                      .privees = {{"secret", "x"}, {"title", "prive"}}});
    auto rfc = e.versDictRFC7807();
    // Five is the number of standard members: status, title, detail, instance and type. Extra
    // public data such as infos is dropped from this view.
    EXPECT_EQ(rfc.size(), 5u);
    EXPECT_EQ(rfc["status"], 401);
    EXPECT_FALSE(rfc.contains("infos"));
    auto reponse = e.versReponse();
    EXPECT_EQ(reponse.status, 401);
    EXPECT_EQ(reponse.entete("content-type"), "application/problem+json");
    EXPECT_EQ(reponse.corps.find("secret"), std::string::npos);
    auto dict = e.versDict();
    // In the full dictionary private data wins over public data with the same key, so the title
    // "t" is hidden by "prive".
    EXPECT_EQ(dict["title"], "prive");
    EXPECT_EQ(dict["secret"], "x");
    EXPECT_FALSE(dict.contains("trace"));
    EXPECT_TRUE(e.versDict(true)["trace"].is_array());
    EXPECT_STREQ(e.what(), "d");
    EXPECT_NE(e.versLog().find("ErreurSecurite"), std::string::npos);
}

TEST(Probleme, CauseEnregistree) {
    ErreurTraitement e({.titre = "t"});
    e.definirCause(std::runtime_error("origine"));
    EXPECT_EQ(e.versDict()["cause"], "origine");
    EXPECT_TRUE(e.versDict(true).contains("trace_cause"));
}

// Names from a hostile archive or a foreign disk need not be UTF-8: the error is still written.
TEST(Probleme, TextesNonUtf8) {
    // The bytes 0xFF and 0xFE can never occur in UTF-8. Each one becomes its own replacement
    // character, EF BF BD, hence two of them in the expected text.
    const std::string nom = "membre-\xff\xfe";
    const std::string remplace = "membre-\xef\xbf\xbd\xef\xbf\xbd";
    ErreurTraitement e({.titre = "Fichier " + nom + " inconnu présent dans l'archive.",
                        .publiques = {{"fichier", nom}},
                        .privees = {{"membre", nom}, {nom, 1}}});
    e.definirCause(std::runtime_error("cannot remove: " + nom));
    const auto dict = e.versDict();
    EXPECT_EQ(dict["fichier"], remplace);
    EXPECT_EQ(dict["membre"], remplace);
    // Keys are repaired like values; a bad key left as it was would make the JSON encoding fail.
    EXPECT_EQ(dict[remplace], 1);
    EXPECT_EQ(dict["cause"], "cannot remove: " + remplace);
    EXPECT_NE(e.versJson().find(remplace), std::string::npos);
    EXPECT_NE(e.versLog().find(remplace), std::string::npos);
    EXPECT_NO_THROW(static_cast<void>(e.versTexte()));
    EXPECT_NE(e.versReponse().corps.find(remplace), std::string::npos);
}

TEST(Probleme, DepuisErrJrpc) {
    auto sansType = ErreurDurantAppelJrpc::depuisErrJrpc({{"code", 1}, {"message", "m"}, {"data", Json::object()}});
    EXPECT_EQ(sansType.accType(), "vorlane/type-probleme/erreur-traitement");
    // The remote family, erreur-securite, is not kept: only the code after it is extracted and
    // attached to the local erreur-traitement prefix. The error as received stays available
    // through accErreurJrpc. With no message in it, the title falls back to a default sentence.
    auto expire = ErreurDurantAppelJrpc::depuisErrJrpc(
        {{"code", 1}, {"data", {{"type", "vorlane/type-probleme/erreur-securite/authentification/jeton-expire"}}}});
    EXPECT_TRUE(expire.correspondAuCode(CodeErreur::authJetonExpire));
    EXPECT_EQ(expire.accType(), "vorlane/type-probleme/erreur-traitement/authentification/jeton-expire");
    EXPECT_EQ(expire.accErreurJrpc()["code"], 1);
    EXPECT_EQ(expire.accTitre(), "Une erreur distante a eu lieu lors de l'appel JRpc");
}

TEST(Probleme, ReponsesJrpc) {
    ErreurTraitementJrpc e("inst", 7, 1, {.titre = "t"});
    auto rep = Codec::decoder(e.versRepJRPC());
    EXPECT_EQ(rep["jsonrpc"], "2.0");
    EXPECT_EQ(rep["id"], 7);
    EXPECT_EQ(rep["error"]["code"], 1);
    EXPECT_EQ(rep["error"]["message"], "t");
    EXPECT_EQ(rep["error"]["data"]["instance"], "inst");

    Json requete{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ws.jrpc.x"}};
    // The helper reports by throwing, so reaching FAIL means that it returned. The id and the
    // method come from the request, the status, type and private data from the source problem.
    try {
        ErreurTraitementJrpc::raiseDepuisProbleme(
            "c1", requete, ErreurSecurite({.titre = "s", .privees = {{"p", 1}}, .specialisation = CodeErreur::authJetonExpire}));
        FAIL();
    } catch (const ErreurTraitementJrpc& err) {
        EXPECT_EQ(err.accPubliques()["status"], 403);
        EXPECT_EQ(err.accPubliques()["methode"], "ws.jrpc.x");
        EXPECT_EQ(err.accPubliques()["instance"], "c1");
        EXPECT_EQ(err.accType(), "vorlane/type-probleme/erreur-securite/authentification/jeton-expire");
        EXPECT_EQ(err.accPrivees()["p"], 1);
        EXPECT_EQ(Codec::decoder(err.versRepJRPC())["id"], 3);
    }
    try {
        ErreurTraitementJrpc::raiseDepuisException("c1", requete, std::runtime_error("boum"));
        FAIL();
    } catch (const ErreurTraitementJrpc& err) {
        EXPECT_TRUE(err.correspondAuCode(CodeErreur::wsErreurGeneriquePendantTraitementMessage));
        // The text of an ordinary exception goes to the private data, so the peer gets a generic
        // code and not the internal message.
        EXPECT_EQ(err.accPrivees()["exception_source"], "boum");
    }
}

TEST(Probleme, ClassesAContenuFixe) {
    EXPECT_EQ(versRaison(ErreurFataleWebsocket({.titre = "A", .details = "B"})), "A. B");
    ErreurJetonExpire expire("jeton-secret");
    EXPECT_TRUE(expire.accPrivees()["maintenant"].is_number_integer());
    // The true argument asks for the most detailed view, and even there the token given to the
    // constructor must not appear.
    EXPECT_EQ(expire.versJson(true).find("jeton-secret"), std::string::npos);
    ErreurRoleNonAutorise role("Cible_Stockage", Json::array({"SC"}), "jeton-secret");
    EXPECT_EQ(role.versJson(true).find("jeton-secret"), std::string::npos);
    EXPECT_TRUE(role.correspondAuCode(CodeErreur::authRoleNonAutorise));
    EXPECT_EQ(ErreurStopTraitement().accTitre(), "Arrêt de la tâche demandé");
    FermetureSocketWS ferme("SC", std::nullopt);
    EXPECT_TRUE(ferme.accPrivees()["instance_id"].is_null());
    DestinataireWSNonConnecte dest("SC", "m");
    EXPECT_EQ(dest.accPrivees()["methode"], "m");
    ErreurAppelExterne appel({.titre = "a"}, CodeErreur::cibleNonActive, std::nullopt);
    EXPECT_EQ(appel.accCodeExterne(), CodeErreur::cibleNonActive);
    // Only the family segment decides the type; what follows it, here x, is ignored.
    EXPECT_EQ(infererType("vorlane/type-probleme/erreur-config/x"), TypeErreur::erreurConfiguration);
    EXPECT_EQ(infererType("autre"), std::nullopt);
}
