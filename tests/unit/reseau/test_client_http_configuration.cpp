/*
 * Checks how a node's local configuration is merged with the JSON object a central server answers
 * over HTTPS. The fixture puts a test authority's certificate in the bundle variable, so a client
 * on this machine accepts the scripted server. Each test starts that server, points a local
 * configuration at its port and calls chargerConfiguration. It then compares the result with the
 * local values, and reads the traces and the recorded request where they matter.
 */
#include "reseau/configuration_centrale.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/jeton.hpp"
#include "outils/outils_test.hpp"
#include "test_client_http_serveur.hpp"

namespace olvex {
namespace {

using test::ReponseServeur;
using test::RequeteRecue;
using test::ServeurTest;

// A central server on loopback whose certificate the HTTP client trusts through the bundle
// variable, as a private deployment would set it.
class ConfigurationCentrale : public ::testing::Test {
protected:
    ConfigurationCentrale() {
        // The parameter catalogue computes defaults from the program's folders.
        test::initialiserDossiers();
        // Members are built before this body runs, so the folder and the authority's certificate
        // already exist here.
        test::ecrireFichier(mDossier / "ac.pem", mAutorite.certificat);
        ::setenv(Environnement::kBundleAC, (mDossier / "ac.pem").c_str(), 1);
    }
    // The variable belongs to the whole process, so leaving it set would carry over into later
    // tests.
    ~ConfigurationCentrale() override { ::unsetenv(Environnement::kBundleAC); }

    // The same answer goes to each request, whatever its path. The certificate names "localhost",
    // which is why locale() builds its URL with that name and not with the numeric address of
    // hote().
    std::unique_ptr<ServeurTest> serveur(std::string iReponse) {
        return std::make_unique<ServeurTest>(
            [reponse = std::move(iReponse)](const RequeteRecue&) { return ReponseServeur{reponse}; },
            test::OptionsServeur{.tls = mAutorite.identite("localhost")});
    }

    Configuration locale(const ServeurTest& iServeur) const {
        return Configuration(Json{{"serveurCentral", "https://localhost:" + std::to_string(iServeur.port())},
                                  {"idSC", "sc-test"},
                                  {"idCible", "cible-1"},
                                  {"nombreBlocs", 5},
                                  {"testRest", "off"},
                                  {"compression", "off"}});
    }

    // Declared first and so destroyed last: the database file in this folder is closed before the
    // folder object goes.
    test::DossierTemp mDossier{"olvex-conf-centrale"};
    test::AutoriteTest mAutorite;
    BaseEtat mBase{mDossier / "etat.sqlite", false};
    CoupleCles mCles = genererCleAsymetrique();
};

TEST_F(ConfigurationCentrale, FusionHorsEntreesPrivees) {
    // Overlaps the local values on purpose: nombreBlocs goes from 5 to 7, while idCible,
    // serveurCentral and testRest must keep what the local side says.
    const Json centrale{{"nombreBlocs", 7},       {"idCible", "autre-cible"}, {"serveurCentral", "https://ailleurs"},
                        {"testRest", "on"},       {"compression", true},      {"rafConf", 30},
                        {"secConfiance", "s3cr3t"}, {"cleDUneAutreVersion", Json::array({1})}};
    auto sc = serveur(test::reponseHttp(200, "application/json", Codec::encoder(centrale)));
    const Configuration configuration = locale(*sc);

    // Has to exist before the call, since only records written during its lifetime are kept.
    test::CaptureTraces traces;
    const Configuration resultat =
        chargerConfiguration(configuration, mBase, Role::cibleStockage, "cible-1", mCles.privee);

    EXPECT_EQ(resultat["nombreBlocs"], 7);
    // The merge returns a new configuration and leaves its input untouched.
    EXPECT_EQ(configuration["nombreBlocs"], 5);
    EXPECT_EQ(resultat["idCible"], "cible-1");
    EXPECT_EQ(resultat["serveurCentral"], configuration["serveurCentral"]);
    EXPECT_EQ(resultat["testRest"], "off");
    // The server sent the boolean true, which is normalised to the text "on".
    EXPECT_EQ(resultat["compression"], "on");
    // The integer 30 must come back as a floating-point number.
    EXPECT_TRUE(resultat["rafConf"].is_number_float());
    EXPECT_EQ(resultat["cleDUneAutreVersion"], Json::array({1}));
    EXPECT_EQ(resultat["secConfiance"], "s3cr3t");

    const std::string texte = traces.texte();
    EXPECT_NE(texte.find("Appel au service configurationClient."), std::string::npos);
    EXPECT_NE(texte.find("secConfiance"), std::string::npos);
    // The parameter's name may be traced, its value must not be.
    EXPECT_EQ(texte.find("s3cr3t"), std::string::npos) << texte;

    const auto requete = sc->requetes().at(0);
    EXPECT_EQ(requete.cible, "/clients/configuration");
    // Drops the 7 characters of "Bearer " to leave the token alone.
    const Json revendications = decodageSansVerification(requete.entetes.at("authorization").substr(7));
    EXPECT_EQ(revendications.at("iss"), "cible-1");
    EXPECT_EQ(revendications.at("role"), "Cible_Stockage");
    EXPECT_EQ(revendications.at("aud"), "sc-test");
    EXPECT_EQ(revendications.at("sub"), Json::array({"/clients/configuration"}));
}

TEST_F(ConfigurationCentrale, EchecAutoriseOuNon) {
    // An HTTP error and a 200 whose body is a JSON array instead of an object must both count as
    // failures.
    for (const std::string reponse : {test::reponseHttp(500, "text/plain", "panne"),
                                      test::reponseHttp(200, "application/json", "[1, 2]")}) {
        auto sc = serveur(reponse);
        const Configuration configuration = locale(*sc);
        EXPECT_THROW(chargerConfiguration(configuration, mBase, Role::cibleStockage, "cible-1", mCles.privee),
                     ErreurAppelExterne);
        test::CaptureTraces traces;
        // The last argument turns the same failure into a trace and a return of the local
        // configuration unchanged. The server accepts connections until it is destroyed, so it can
        // answer this second call too.
        const Configuration resultat =
            chargerConfiguration(configuration, mBase, Role::cibleStockage, "cible-1", mCles.privee, true);
        EXPECT_EQ(resultat.exporter(), configuration.exporter());
        EXPECT_NE(traces.texte().find("La récupération de la configuration a échoué, mais cela n'est pas considéré "
                                      "une erreur : "),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace olvex
