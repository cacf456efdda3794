// The HTTPS block services of a storage target, called over TLS on loopback by the project's
// client with tokens of a storage authority made here: proofs, refusals and their codes.
#include <gtest/gtest.h>

#include <thread>

#include "cible/persistance_locale.hpp"
#include "cible/services_blocs_http.hpp"
#include "crypto/condensat.hpp"
#include "crypto/jeton_verification.hpp"
#include "reseau/client_http.hpp"
#include "unit/reseau/test_serveur_outils.hpp"

namespace olvex {
namespace {

using namespace test_serveur;
namespace fs = std::filesystem;

// The authority's name is both the one registered with its public key and the issuer of the
// tokens, so the two must agree. The second name goes into the target's configuration and is
// passed again when its proofs are verified. The third is the "prn" claim, which a storage proof
// must repeat.
constexpr std::string_view kAutorite = "autorite-test";
constexpr std::string_view kIdSC = "sc-test";
constexpr std::string_view kDelegue = "agent-delegue";

// Makes an owning copy, so views taken on the result stay valid as long as it does, not just as
// long as the source text.
Octets octetsDe(const std::string& iTexte) {
    const auto vue = vueOctets(iTexte);
    return Octets(vue.begin(), vue.end());
}

// One server and one store serve the whole suite. Blocks and groups stored by one test are still
// there for the next, so each test uses its own contents and group names and puts back any setting
// it changes.
class ServicesBlocsHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sEnv = std::make_unique<EnvironnementServeur>();
        // Registers the public half of the key that jeton() signs with, under the role its tokens
        // claim by default.
        RegistreSignatures(*sEnv->base)
            .enregisterCoupleSignature(kAutorite, Role::authoriteStockage, std::nullopt, sCleAutorite.publique);
        auto config = EnvironnementServeur::configuration({{"idSC", kIdSC}});
        sServeur = std::make_unique<ServeurAvecStockage>(std::string(kNomServeur), Role::cibleStockage, true,
                                                         test::racineSources() / "Cible_Stockage", "0.0.0",
                                                         Configuration(config), *sEnv->base);
        sServeur->_initialiserServeurHttp({ServeurGenerique::fabrique<ServiceStockerBloc>(),
                                           ServeurGenerique::fabrique<ServiceObtenirBloc>(),
                                           ServeurGenerique::fabrique<ServiceListerBlocs>(),
                                           ServeurGenerique::fabrique<ServiceID>()});
        sServeur->chargerGrammaires();
        // A throwaway key is enough: the store is created for this suite and read back only
        // through it.
        auto trousseau = std::make_shared<Trousseau>();
        trousseau->ajouterCleAleatoire();
        sStockage = std::make_shared<StockageBlocsLocal>(sEnv->dossier / "stockage", std::move(trousseau));
        // The store is shared with the fixture, which lets tests look at it directly and take it
        // away from the running server.
        sServeur->definirInterfaceStockage(sStockage);
        // Port 0 lets the system choose a free one; accPort() gives it to the calls.
        sServeur->lancerServeurHttp("127.0.0.1", 0, sEnv->certServeur, sEnv->cleTls.privee, sEnv->certAC);
    }

    static void TearDownTestSuite() {
        // Reverse of the setup: the server stops before the store goes, and the environment goes
        // last because the server was given a reference to its database.
        sServeur->arreterServeurHTTP();
        sServeur.reset();
        sStockage.reset();
        sEnv.reset();
    }

    // An authority's order for one service: the claims of a block, with replacements.
    static std::string jeton(AccesServeurStockage iService, const Octets& iBloc, const std::string& iGroupe,
                             const Json& iRemplacements = Json::object(), Role iRole = Role::authoriteStockage,
                             std::string_view iCible = kNomServeur) {
        // By default the claims agree with the block: its digest, its exact size and the group. A
        // test then spoils just the one it is about.
        Json revendications{{"cBloc", CondensatDonnees.condensatTxt(iBloc)},
                            {"tBloc", iBloc.size()},
                            {"grpAlloc", iGroupe},
                            {"prn", kDelegue}};
        // A null replacement removes the claim, another value overwrites it: {"tBloc", nullptr}
        // gives a token with no size at all.
        for (const auto& [cle, valeurRemplacee] : iRemplacements.items()) {
            if (valeurRemplacee.is_null()) revendications.erase(cle);
            else revendications[cle] = valeurRemplacee;
        }
        // Signed with the authority's real key even when the role or the target is changed, so
        // such a token is refused for what it claims and not for its signature.
        return construireJeton(sCleAutorite.privee, kAutorite, iRole, TexteJeton(iCible),
                               {TexteJeton(valeur(iService))}, kValiditeJetonDefaut, revendications);
    }

    static ResultatAppel appeler(AccesServeurStockage iService, TypeReponse iType, const std::string& iJeton,
                                 std::optional<VueOctets> iBloc = std::nullopt) {
        // The URL holds an address while the certificate carries the server's name, so the
        // expected name is given separately.
        return appelSecurise("https://127.0.0.1:" + std::to_string(sServeur->accPort()), iService, iType,
                             {.bloc = iBloc,
                              .jetonSecurite = iJeton,
                              .certAC = sEnv->certAC,
                              .echeance = 30.0,
                              .nEssais = 0,
                              .nomCertDest = std::string(kNomServeur)});
    }

    // The refused call's status and the problem type it answered.
    static std::pair<int, std::string> refus(AccesServeurStockage iService, const std::string& iJeton,
                                             std::optional<VueOctets> iBloc = std::nullopt) {
        // Asks for the raw reply so that an unexpected success is returned as it is, with its
        // status, instead of failing on its format.
        try {
            auto reponse = std::get<ReponseClient>(appeler(iService, TypeReponse::brut, iJeton, iBloc));
            return {reponse.accStatus(), "accepté"};
        } catch (const ErreurAppelExterne& e) {
            // Without a reply the status is 0, which no test expects, and the error's text takes
            // the place of the type. With one, a body lacking "type" gives an empty string.
            if (!e.accReponse()) return {0, e.versJson()};
            const auto document = Json::parse(e.accReponse()->corps);
            return {e.accReponse()->status, document.value("type", "")};
        }
    }

    // Checks with the key the server publishes, for the target's role and a single resource, so a
    // storage proof cannot pass for an identity proof or the reverse.
    static Json verifierJetonCible(const std::string& iJeton, std::string_view iRessource) {
        return verifierJetonVorlane(iJeton, kIdSC, nullptr, {Role::cibleStockage}, {TexteJeton(iRessource)},
                                    kDefautAlgosVerif, sServeur->accClePubServeur());
    }

    // Looks for the group's entry in the store's folder on disk, independently of what the service
    // answered.
    static bool groupeEnregistre(const std::string& iGroupe) {
        return fs::exists(sStockage->accDossier() / "GroupesAllocation" / iGroupe);
    }

    static inline std::unique_ptr<EnvironnementServeur> sEnv;
    // One pair for the whole suite, generated before SetUpTestSuite registers its public half.
    static inline CoupleCles sCleAutorite = genererCleAsymetrique();
    static inline std::unique_ptr<ServeurAvecStockage> sServeur;
    static inline std::shared_ptr<StockageBlocsLocal> sStockage;
};

TEST_F(ServicesBlocsHttp, StockerObtenirListerEtPreuves) {
    // 3000 + 11 = 3011 bytes, the size the proof must state.
    const auto bloc = octetsDe(std::string(3000, 'b') + " bloc servi");
    const auto id = CondensatDonnees.condensatTxt(bloc);
    using A = AccesServeurStockage;

    const auto reponse = std::get<Json>(appeler(A::stockerBloc, TypeReponse::dictionnaire,
                                                jeton(A::stockerBloc, bloc, "grp-1"), VueOctets(bloc)));
    const auto preuve = verifierJetonCible(reponse.at("preuve").get<std::string>(), RessourcesJetons::preuve_stockage);
    EXPECT_EQ(preuve["cBloc"], id);
    EXPECT_EQ(preuve["tBloc"], bloc.size());
    EXPECT_EQ(preuve["iss"], kNomServeur);
    EXPECT_EQ(preuve["role"], "Cible_Stockage");
    EXPECT_EQ(preuve["prn"], kDelegue);
    // Times are in seconds: 259200 / 86400 = 3 days of validity.
    EXPECT_EQ(preuve["exp"].get<std::int64_t>(), preuve["iat"].get<std::int64_t>() + 259200);

    // The same block under another group is a success with a proof.
    const auto encore = std::get<Json>(appeler(A::stockerBloc, TypeReponse::dictionnaire,
                                               jeton(A::stockerBloc, bloc, "grp-2"), VueOctets(bloc)));
    EXPECT_EQ(verifierJetonCible(encore.at("preuve").get<std::string>(), RessourcesJetons::preuve_stockage)["cBloc"],
              id);

    // Reading gives back the original bytes; its order names an empty group, as groups matter to
    // storing.
    EXPECT_EQ(std::get<Octets>(appeler(A::obtenirBloc, TypeReponse::binaire, jeton(A::obtenirBloc, bloc, ""))), bloc);

    const auto liste = std::get<Json>(appeler(A::listerBlocs, TypeReponse::dictionnaire, jeton(A::listerBlocs, {}, "")));
    // Searched for rather than compared with a whole list, since other tests may have left blocks
    // in the shared store.
    const auto trouve = std::find_if(liste.begin(), liste.end(), [&](const Json& b) { return b["condensat"] == id; });
    ASSERT_NE(trouve, liste.end());
    // The listed size is that of the stored form, which is larger than the 3011 bytes sent.
    EXPECT_GT((*trouve)["taille"].get<std::size_t>(), bloc.size());

    const auto identite = std::get<Json>(appeler(A::id, TypeReponse::dictionnaire, jeton(A::id, {}, "")));
    const auto revendications =
        verifierJetonCible(identite.at("jeton").get<std::string>(), RessourcesJetons::preuve_idendite);
    EXPECT_EQ(revendications["iss"], kNomServeur);
    // An identity proof lives one minute, far less than a storage proof.
    EXPECT_EQ(revendications["exp"].get<std::int64_t>(), revendications["iat"].get<std::int64_t>() + 60);
}

TEST_F(ServicesBlocsHttp, RefusAvecStatutEtCode) {
    using A = AccesServeurStockage;
    const auto premier = octetsDe("premier bloc du groupe");
    // Uses up "grp-pris", so that the case below meets a group already taken.
    appeler(A::stockerBloc, TypeReponse::dictionnaire, jeton(A::stockerBloc, premier, "grp-pris"), VueOctets(premier));

    const auto bloc = octetsDe("bloc refusé");
    auto condensatFaux = CondensatDonnees.condensatTxt(bloc);
    // Changes the fourth character to a letter that surely differs ('A' becomes 'B', anything else
    // 'A'), so the digest keeps its length and alphabet and only its value is wrong.
    condensatFaux[3] = condensatFaux[3] == 'A' ? 'B' : 'A';
    // In UTF-8 this is 13 bytes against 12 for the other. Its case carries the right digest for
    // these bytes, leaving the size as the only mismatch.
    const auto plusLong = octetsDe("bloc refusé!");
    // groupeReste says whether the group must exist on disk after the refusal. Only the group
    // taken beforehand may: a refused block must not use up the group it named.
    const struct {
        std::string nom;
        std::string groupe;
        Json remplacements;
        Octets envoye;
        int status;
        std::optional<CodeErreur> code;
        bool groupeReste;
    } cas[] = {
        {"condensat différent d'un caractère", "g-cond", {{"cBloc", condensatFaux}}, bloc, 403, std::nullopt, false},
        {"jeton d'un autre bloc", "g-autre", {{"cBloc", CondensatDonnees.condensatTxt(premier)}}, bloc, 403, std::nullopt, false},
        {"un octet de plus que tBloc", "g-taille", {{"cBloc", CondensatDonnees.condensatTxt(plusLong)}}, plusLong,
         403, CodeErreur::cibleTailleBlocInvalide, false},
        {"groupe déjà utilisé", "grp-pris", Json::object(), bloc, 500, CodeErreur::cibleGroupeAllocDejaUtilise, true},
        {"sans tBloc", "g-sans-t", {{"tBloc", nullptr}}, bloc, 500, std::nullopt, false},
        {"sans grpAlloc", "g-sans-g", {{"grpAlloc", nullptr}}, bloc, 500, std::nullopt, false},
        {"sans prn", "g-sans-p", {{"prn", nullptr}}, bloc, 500, std::nullopt, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // The token of the "un octet de plus" case announces the shorter block's size.
        Json remplacements = c.remplacements;
        if (c.envoye == plusLong) remplacements["tBloc"] = bloc.size();
        // The token is first built from the bytes really sent, then altered by the case's
        // replacements.
        const auto [status, type] = refus(A::stockerBloc, jeton(A::stockerBloc, c.envoye, c.groupe, remplacements),
                                          VueOctets(c.envoye));
        EXPECT_EQ(status, c.status);
        // Cases without a code are checked by status alone; the others also by the end of the
        // problem type.
        if (c.code) {
            EXPECT_TRUE(type.ends_with(valeur(*c.code))) << type;
        }
        EXPECT_EQ(groupeEnregistre(c.groupe), c.groupeReste);
    }
    // Every refused call is over: the block must not be readable under its true digest.
    EXPECT_THROW(sStockage->obtenirBloc(CondensatDonnees.condensatTxt(bloc)), Probleme);

    // Tokens that are not the authority's order for this target.
    EXPECT_EQ(refus(A::stockerBloc, jeton(A::stockerBloc, bloc, "g-role", {}, Role::cibleStockage), VueOctets(bloc))
                  .first,
              403);
    EXPECT_EQ(refus(A::stockerBloc, jeton(A::stockerBloc, bloc, "g-dest", {}, Role::authoriteStockage, "autre-cible"),
                    VueOctets(bloc))
                  .first,
              403);
    // A valid token in all but its service: an order to read does not allow storing.
    EXPECT_EQ(refus(A::stockerBloc, jeton(A::obtenirBloc, bloc, "g-res"), VueOctets(bloc)).first, 403);
    for (const auto* groupe : {"g-role", "g-dest", "g-res"}) EXPECT_FALSE(groupeEnregistre(groupe));

    // Here the token is correct and the block absent, since all its storings were refused; the
    // failure comes from the read, hence 500 and not 403.
    const auto [statusLecture, typeLecture] = refus(A::obtenirBloc, jeton(A::obtenirBloc, bloc, ""));
    EXPECT_EQ(statusLecture, 500);
    EXPECT_TRUE(typeLecture.ends_with(valeur(CodeErreur::errLectureBloc))) << typeLecture;
}

TEST_F(ServicesBlocsHttp, QuotaEtPartageInactif) {
    using A = AccesServeurStockage;
    const auto bloc = octetsDe("bloc au-delà du quota");
    // Kept so that the shared store gets its limit back.
    const auto limite = sStockage->accLimiteUtilisateur();
    // Leaves 5 bytes of room for a block of 22.
    sStockage->redimensionner(sStockage->tailleEstimee() + 5);
    const auto [status, type] = refus(A::stockerBloc, jeton(A::stockerBloc, bloc, "g-quota"), VueOctets(bloc));
    // Restored before the checks, so their outcome cannot affect later tests.
    sStockage->redimensionner(limite);
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(type.ends_with(valeur(CodeErreur::persistanceCibleLimite))) << type;
    EXPECT_FALSE(groupeEnregistre("g-quota"));

    // Taken away while the server runs: the call gets a coded answer, not a broken connection.
    sServeur->definirInterfaceStockage(nullptr);
    const auto [statusInactif, typeInactif] = refus(A::listerBlocs, jeton(A::listerBlocs, {}, ""));
    sServeur->definirInterfaceStockage(sStockage);
    EXPECT_EQ(statusInactif, 500);
    EXPECT_TRUE(typeInactif.ends_with(valeur(CodeErreur::partageNonActive))) << typeInactif;
}

TEST_F(ServicesBlocsHttp, StockagesConcurrentsSansPerteEtGroupesRespectes) {
    using A = AccesServeurStockage;
    // 32 calls over 16 groups, as i / 2 gives calls 0 and 1 group 0, calls 2 and 3 group 1, and so
    // on.
    constexpr int kAppels = 32;
    std::vector<Octets> blocs;
    // Contents all differ, so the two calls of a pair compete for the group and not for the same
    // block.
    for (int i = 0; i < kAppels; ++i) blocs.push_back(octetsDe("bloc concurrent http " + std::to_string(i)));
    // Two calls per group: one of each pair wins.
    std::vector<std::pair<int, std::string>> resultats(kAppels);
    {
        // The threads are joined when this scope closes, so the results are complete before they
        // are read. Each thread writes only its own element of a vector that is already full size,
        // so no lock is needed.
        std::vector<std::jthread> fils;
        for (int i = 0; i < kAppels; ++i)
            fils.emplace_back([&, i] {
                const auto ordre = jeton(A::stockerBloc, blocs[i], "g-conc-" + std::to_string(i / 2));
                try {
                    appeler(A::stockerBloc, TypeReponse::dictionnaire, ordre, VueOctets(blocs[i]));
                    resultats[i] = {200, ""};
                } catch (const ErreurAppelExterne& e) {
                    // Recorded here because an exception leaving a thread's function would end the
                    // whole process.
                    resultats[i] = {e.accReponse() ? e.accReponse()->status : 0,
                                    e.accReponse() ? Json::parse(e.accReponse()->corps).value("type", "") : ""};
                }
            });
    }
    for (int groupe = 0; groupe < kAppels / 2; ++groupe) {
        SCOPED_TRACE(groupe);
        // For group 3 the calls are 6 and 7: if 6 did not succeed, 7 is taken as the winner and
        // the next check proves it. Two successes fail on the loser's status, two refusals on the
        // winner's.
        const int gagnant = resultats[2 * groupe].first == 200 ? 2 * groupe : 2 * groupe + 1;
        const auto& perdant = resultats[gagnant == 2 * groupe ? gagnant + 1 : gagnant - 1];
        EXPECT_EQ(resultats[gagnant].first, 200);
        EXPECT_EQ(perdant.first, 500);
        EXPECT_TRUE(perdant.second.ends_with(valeur(CodeErreur::cibleGroupeAllocDejaUtilise))) << perdant.second;
        // Read from the store itself: the winner's bytes must be whole despite the simultaneous
        // writes.
        EXPECT_EQ(sStockage->obtenirBloc(CondensatDonnees.condensatTxt(blocs[gagnant])), blocs[gagnant]);
    }
}

}  // namespace
}  // namespace olvex
