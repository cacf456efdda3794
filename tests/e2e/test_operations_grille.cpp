// The operator drives the grid's agents through the running server: the administration door
// and its refusals, then the remote operations of the `olvex-sc agent` commands, on one grid
// whose checks do not interfere with each other.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "commun/base_etat.hpp"
#include "commun/codec.hpp"
#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "crypto/jeton.hpp"
#include "crypto/registre_signatures.hpp"
#include "outils/grille_test.hpp"
#include "outils/outils_test.hpp"
#include "reseau/client_http.hpp"
#include "reseau/routes.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCheminAdministration = "/administration/executer";

std::string sortie(const test::ResultatProcessus& iResultat) { return iResultat.sortie + iResultat.erreur; }

class OperationsGrille : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::initialiserDossiers();
        sGrille = std::make_unique<test::GrilleTest>(3);
        BaseEtat agent(sGrille->dossierAgent() / "vorlane.sqlite", false);
        sIdAgent = agent.lireCV("idCible").value();
        sIdSC = agent.lireCV("idSC").value();
        BaseEtat cible(sGrille->dossierCible(0) / "vorlane.sqlite", false);
        sIdCible = cible.lireCV("idCible").value();
        sCleCible = RegistreSignatures(cible).accClePrivee(sIdCible, Role::cibleStockage).value();
    }
    static void TearDownTestSuite() { sGrille.reset(); }

    static const test::GrilleTest& grille() { return *sGrille; }

    // `olvex-sc agent <iArguments>`.
    static test::ResultatProcessus agent(std::vector<std::string> iArguments) {
        iArguments.insert(iArguments.begin(), "agent");
        return sGrille->sc(iArguments);
    }
    static Json agentJson(std::vector<std::string> iArguments) {
        iArguments.push_back("--json");
        const auto resultat = agent(iArguments);
        EXPECT_EQ(resultat.statut, 0) << sortie(resultat);
        return Codec::decoder(resultat.sortie);
    }

    static inline std::unique_ptr<test::GrilleTest> sGrille;
    static inline std::string sIdAgent, sIdSC, sIdCible, sCleCible;
};

TEST_F(OperationsGrille, LaPorteDAdministrationNAccepteQueLeJetonDeLAdministrateur) {
    const auto infos = agentJson({"infos", sIdAgent});
    EXPECT_TRUE(infos.contains("version_logiciel")) << infos;
    EXPECT_TRUE(infos.at("signature_expediteur").is_string()) << infos;
    const auto infosCible = agentJson({"infos", sIdCible});
    EXPECT_TRUE(infosCible.contains("espace_libre")) << infosCible;

    const auto inconnu = agent({"infos", "agent-inconnu"});
    EXPECT_NE(inconnu.statut, 0);
    EXPECT_NE(inconnu.erreur.find(std::string(valeur(CodeErreur::wsDestinataireNonConnecte))), std::string::npos)
        << sortie(inconnu);

    // Every other token, each refused before any method runs.
    const auto certAC = test::lireFichier(grille().dossierSC() / "ac.pem");
    const auto cleAdmin = test::lireFichier(grille().dossierSC() / "administration.key");
    const auto ressources = std::vector<TexteJeton>{TexteJeton(std::string(kCheminAdministration))};
    const auto jeton = [&](const std::string& iCle, const std::string& iEmetteur, Role iRole,
                           const std::string& iDestinataire, std::int64_t iValidite = 300,
                           std::vector<TexteJeton> iRessources = {}) {
        return construireJeton(iCle, TexteJeton(iEmetteur), TexteJeton(iRole), DestinataireJeton(TexteJeton(iDestinataire)),
                               iRessources.empty() ? ressources : iRessources, iValidite);
    };
    const std::string admin(PerformateursSM::AD);
    struct Cas {
        std::string nom;
        std::optional<std::string> jeton;
        CodeErreur code;
    };
    const std::vector<Cas> cas{
        {"sans jeton", std::nullopt, CodeErreur::authEnteteManquant},
        {"autre rôle", jeton(sCleCible, sIdCible, Role::cibleStockage, sIdSC), CodeErreur::authRoleNonAutorise},
        {"clé d'une cible à son nom", jeton(sCleCible, sIdCible, Role::administrateur, sIdSC),
         CodeErreur::authIdentifiantInvalide},
        {"clé d'une cible au nom de l'administrateur", jeton(sCleCible, admin, Role::administrateur, sIdSC),
         CodeErreur::authSignatureInvalide},
        {"expiré", jeton(cleAdmin, admin, Role::administrateur, sIdSC, -120), CodeErreur::authJetonExpire},
        {"autre destinataire", jeton(cleAdmin, admin, Role::administrateur, sIdCible),
         CodeErreur::authDestinataireInvalide},
        {"autre ressource",
         jeton(cleAdmin, admin, Role::administrateur, sIdSC, 300, {TexteJeton(std::string("/metadonnees/listerVolumes"))}),
         CodeErreur::authRessourceInvalide},
    };
    const Json requete{{"methode", "appelerCible"},
                       {"params", Json{{"cible", sIdAgent}, {"methode", "ws.jrpc.infosPartage"},
                                       {"params", Json{{"envoyer_cle_pub", false}}}}}};
    for (const auto& c : cas) {
        ParametresAppel parametres{.requete = requete, .certAC = certAC, .pasDeJeton = !c.jeton, .nEssais = 1};
        if (c.jeton) parametres.jetonSecurite = *c.jeton;
        try {
            appelSecurise(grille().urlSC(), std::string(kCheminAdministration), TypeReponse::dictionnaire, parametres);
            ADD_FAILURE() << c.nom << " : accepté";
        } catch (const ErreurAppelExterne& e) {
            EXPECT_EQ(e.accCodeExterne(), c.code) << c.nom << " : " << e.versTexte();
        }
    }
    // The administrator's own token opens it.
    ParametresAppel parametres{.requete = requete,
                               .jetonSecurite = jeton(cleAdmin, admin, Role::administrateur, sIdSC),
                               .certAC = certAC,
                               .nEssais = 1};
    const auto reponse = std::get<Json>(
        appelSecurise(grille().urlSC(), std::string(kCheminAdministration), TypeReponse::dictionnaire, parametres));
    EXPECT_TRUE(reponse.at("resultat").at("resultat").contains("version_logiciel")) << reponse;

    // An unknown method and a method of no target are refused with their codes.
    parametres.requete = Json{{"methode", "inventer"}};
    EXPECT_EQ(test::capturer<ErreurAppelExterne>([&] {
                  appelSecurise(grille().urlSC(), std::string(kCheminAdministration), TypeReponse::dictionnaire, parametres);
              }).accCodeExterne(),
              CodeErreur::operationInconnue);
    parametres.requete = Json{{"methode", "appelerCible"},
                              {"params", Json{{"cible", sIdAgent}, {"methode", "ws.jrpc.pivot.envoiSegment"}}}};
    EXPECT_EQ(test::capturer<ErreurAppelExterne>([&] {
                  appelSecurise(grille().urlSC(), std::string(kCheminAdministration), TypeReponse::dictionnaire, parametres);
              }).accCodeExterne(),
              CodeErreur::commandeAppareilNonSupportee);

    // The key is the owner's alone.
    const auto droits = fs::status(grille().dossierSC() / "administration.key").permissions();
    EXPECT_EQ(droits & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

}  // namespace
}  // namespace olvex
