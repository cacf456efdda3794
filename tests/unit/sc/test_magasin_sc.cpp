// The central server's store on both engines: SQLite files and a real PostgreSQL cluster.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "allocation_sc.hpp"
#include "base_postgres_sc.hpp"
#include "commun/probleme.hpp"
#include "crypto/registre_signatures.hpp"
#include "frontaux_sc.hpp"
#include "identite_sc.hpp"
#include "magasin_sc.hpp"
#include "outils/outils_test.hpp"
#include "outils/postgres_test.hpp"
#include "reparation_sc.hpp"
#include "reseau/serveur_requete.hpp"

namespace olvex::sc {
namespace {

namespace fs = std::filesystem;

class MagasinSCTest : public ::testing::TestWithParam<std::string> {
protected:
    static void TearDownTestSuite() { sCluster.reset(); }

    void SetUp() override {
        if (GetParam() != "postgresql") return;
        // Started by the first test that needs it: a process running SQLite cases only has none.
        if (!sCluster) sCluster = std::make_unique<test::ClusterPostgresTest>();
        if (!sCluster->disponible()) GTEST_SKIP() << sCluster->absence();
        // A database of its own for each test: each starts from an empty store.
        const auto nom = "t" + std::to_string(++sNumero);
        BasePostgres(sCluster->adresse()).executerScript("CREATE DATABASE " + nom);
        MagasinSC::choisirMoteur(mDossier.chemin(), sCluster->adresseBase(nom));
    }

    std::unique_ptr<MagasinSC> ouvrir() const { return std::make_unique<MagasinSC>(mDossier.chemin()); }

    static inline std::unique_ptr<test::ClusterPostgresTest> sCluster;
    static inline int sNumero = 0;
    test::DossierTemp mDossier{"olvex-magasin"};
};

std::int64_t compter(BaseSQL& ioBase, const std::string& iRequete, const std::vector<ValeurSQL>& iParametres = {}) {
    return ioBase.executeEtCharge(iRequete, iParametres).front().entier("n");
}

TEST_P(MagasinSCTest, LesMigrationsPartentDUneBaseVideEtReprennentSansRienRefaire) {
    {
        // Two processes starting together on an empty store: one migrates, the other finds it done.
        std::unique_ptr<MagasinSC> a, b;
        std::thread autre([&] { b = ouvrir(); });
        a = ouvrir();
        autre.join();
        EXPECT_EQ(a->versionTables(), b->versionTables());
    }
    auto magasin = ouvrir();
    const auto version = magasin->versionTables();
    EXPECT_GE(version, 9);
    EXPECT_EQ(compter(magasin->base(), "SELECT COUNT(*) AS n FROM sc_migration"), version);

    // Sizes and times beyond 32 bits, and byte strings with NUL bytes, come back unchanged.
    const std::int64_t grand = (std::int64_t{1} << 62) + 7;
    const auto compte = magasin->creerCompte("grand", grand);
    EXPECT_EQ(magasin->assertCompte("grand").quota, grand);
    magasin->base().executeEtCharge(
        "INSERT INTO sc_allocation (grp_alloc, rang, compte, condensat, taille, expiration) VALUES (?, ?, ?, ?, ?, ?)",
        {std::string("g"), std::int64_t{0}, compte.id, std::string("c"), grand, grand});
    EXPECT_EQ(magasin->base().executeEtCharge("SELECT SUM(taille) AS n FROM sc_allocation").front().entier("n"), grand);
    const std::string binaire("\0\x01\xff'?\0", 6);
    RegistreSignatures(magasin->base()).enregistrerCert("ac", TexteJeton(Role::authoriteStockage), binaire);
    EXPECT_EQ(RegistreSignatures(magasin->base()).accCert("ac", TexteJeton(Role::authoriteStockage)), binaire);
    RegistreSignatures(magasin->base()).enregistrerCert("ac", TexteJeton(Role::authoriteStockage), "autre");
    EXPECT_EQ(RegistreSignatures(magasin->base()).accCert("ac", TexteJeton(Role::authoriteStockage)), "autre");
}

TEST_P(MagasinSCTest, DeuxConnexionsQuiAllouentEnMemeTempsNeDepassentPasLeQuota) {
    constexpr std::int64_t kTaille = 1000, kPlaces = 12;
    const auto compte = ouvrir()->creerCompte("course", kTaille * kPlaces);
    std::atomic<int> acceptees = 0, refusees = 0;
    auto allouer = [&] {
        // A connection of its own, as a second server process has.
        auto magasin = ouvrir();
        for (int i = 0; i < kPlaces; ++i) {
            try {
                dansQuota(*magasin, compte.id, kTaille, [&] {
                    // Widens the window between the check and the record.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    magasin->base().executeEtCharge(
                        "INSERT INTO sc_allocation (grp_alloc, rang, compte, condensat, taille, expiration) "
                        "VALUES (?, 0, ?, ?, ?, ?)",
                        {ValeurSQL(uuidAleatoire()), ValeurSQL(compte.id), ValeurSQL(std::string("c")),
                         ValeurSQL(kTaille), ValeurSQL(maintenant() + 3600)});
                });
                ++acceptees;
            } catch (const ErreurTraitement& e) {
                EXPECT_EQ(e.accTitre(), "Dépassement du quota de stockage");
                ++refusees;
            }
        }
    };
    std::thread autre(allouer);
    allouer();
    autre.join();
    EXPECT_EQ(acceptees, kPlaces);
    EXPECT_EQ(refusees, kPlaces);
    EXPECT_EQ(consommationCompte(*ouvrir(), compte.id), kTaille * kPlaces);
}

TEST_P(MagasinSCTest, LesLecturesDesAppelsNAttendentPasLaTransactionDUnEcrivain) {
    auto magasin = ouvrir();
    const auto compte = magasin->creerCompte("lecteurs", 1);
    const TexteJeton role(Role::cibleStockage);
    for (const std::string id : {"neuf", "connu"}) {
        magasin->enregistrerCodeLiaison(id, compte.id, maintenant() + 600, std::nullopt);
        magasin->base().executeEtCharge(
            "INSERT INTO sc_agent (id, compte, nom_appareil, date_liaison) VALUES (?, ?, 'poste', ?)",
            {id, compte.id, dateTexte()});
        RegistreSignatures(magasin->base()).enregisterCoupleSignature(id, role, std::nullopt, "cle-" + id);
    }
    const auto codesOuverts = [&] {
        return compter(magasin->base(), "SELECT COUNT(*) AS n FROM sc_code_liaison WHERE date_utilisation IS NULL");
    };
    // The first call of an agent spends its linking code.
    ASSERT_TRUE(magasin->agentAppelant("connu"));
    EXPECT_EQ(codesOuverts(), 1);

    // A writer holds its transaction, as a version registration does while it flushes, until the
    // reads below are done or far longer than they take.
    std::mutex mutex;
    std::condition_variable reveil;
    bool ouverte = false, lu = false, luAvantValidation = false;
    std::thread ecrivain([&] {
        magasin->base().enTransaction([&] {
            magasin->base().executeEtCharge("UPDATE sc_compte SET quota = 2 WHERE id = ?", {compte.id});
            std::unique_lock verrou(mutex);
            ouverte = true;
            reveil.notify_all();
            luAvantValidation = reveil.wait_for(verrou, std::chrono::seconds(10), [&] { return lu; });
        });
    });
    {
        std::unique_lock verrou(mutex);
        reveil.wait(verrou, [&] { return ouverte; });
    }
    // What every call reads (its token's key, its agent) answers meanwhile, from what was
    // committed.
    const RegistreSignatures registre(magasin->baseLecture(), magasin->basePrivee());
    EXPECT_EQ(registre.accClePublique("connu", role), "cle-connu");
    const auto agent = magasin->agentAppelant("connu");
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->compte, compte.id);
    EXPECT_FALSE(magasin->agentAppelant("inconnu"));
    const auto quota = [&] {
        return magasin->baseLecture().executeEtCharge("SELECT quota FROM sc_compte WHERE id = ?", {compte.id}).front().entier("quota");
    };
    EXPECT_EQ(quota(), 1);
    {
        std::lock_guard verrou(mutex);
        lu = true;
    }
    reveil.notify_all();
    ecrivain.join();
    EXPECT_TRUE(luAvantValidation) << "les lectures ont attendu la validation de l'écrivain";
    EXPECT_EQ(quota(), 2);

    EXPECT_TRUE(magasin->agentAppelant("neuf"));
    EXPECT_EQ(codesOuverts(), 0);
}

TEST_P(MagasinSCTest, ChaqueFrontalEstJugeSurSaPropreExpiration) {
    // A heartbeat must fit more than twice in the expiry.
    const std::vector<std::pair<ReglagesFrontal, bool>> reglages{
        {{.battement = 2, .expiration = 10}, true}, {{.battement = 2, .expiration = 5}, true},
        {{.battement = 2, .expiration = 4}, false}, {{.battement = 0, .expiration = 10}, false},
        {{.battement = -1, .expiration = 10}, false}, {{.battement = 0.5, .expiration = 2}, true}};
    for (const auto& [r, valide] : reglages) {
        if (valide) {
            EXPECT_NO_THROW(assertReglagesFrontal(r)) << r.battement << " / " << r.expiration;
        } else {
            EXPECT_THROW(assertReglagesFrontal(r), ErreurEntree) << r.battement << " / " << r.expiration;
        }
    }
    auto magasin = ouvrir();
    EXPECT_THROW(RegistreFrontaux(*magasin, "refuse", {}, {.battement = 5, .expiration = 10}), ErreurEntree);

    // A patient front end and a hasty one: the hasty one's short expiry does not sweep the other.
    auto autre = ouvrir();
    RegistreFrontaux patient(*magasin, "patient", {}, {.battement = 2, .expiration = 1000});
    RegistreFrontaux presse(*autre, "presse", {}, {.battement = 1, .expiration = 3});
    patient.enregistrerConnexion("agent-tenu");
    const auto dernierBattement = [&](const std::string& iId, std::int64_t iAge) {
        magasin->base().executeEtCharge("UPDATE sc_frontal SET battement = ? WHERE id = ?", {maintenant() - iAge, iId});
    };
    dernierBattement("patient", 100);
    presse.battre();
    ASSERT_TRUE(presse.tenant("agent-tenu"));
    EXPECT_EQ(presse.tenant("agent-tenu")->id, "patient");
    EXPECT_EQ(presse.connectees(), std::vector<std::string>{"agent-tenu"});
    dernierBattement("patient", 2000);
    EXPECT_FALSE(presse.tenant("agent-tenu"));
    presse.battre();
    EXPECT_EQ(compter(magasin->base(), "SELECT COUNT(*) AS n FROM sc_frontal WHERE id = 'patient'"), 0);
    // And the patient one sweeps the hasty one by the hasty one's own expiry.
    dernierBattement("presse", 10);
    patient.battre();
    EXPECT_EQ(compter(magasin->base(), "SELECT COUNT(*) AS n FROM sc_frontal"), 1);
}

TEST_P(MagasinSCTest, UnTexteHostileResteUneValeur) {
    auto magasin = ouvrir();
    const std::vector<std::string> noms{"x'); DROP TABLE sc_compte; --", "?", "$1", "a ? b '?' \"?\" $2",
                                        "O'Brien \\' \\\\", "é€😀", "' OR '1'='1"};
    for (const auto& nom : noms) magasin->creerCompte(nom, 1);
    for (const auto& nom : noms) EXPECT_EQ(magasin->assertCompte(nom).nom, nom);
    EXPECT_EQ(magasin->comptes().size(), noms.size());
    // A `?` inside a quoted text is no placeholder.
    const auto lignes =
        magasin->base().executeEtCharge("SELECT 'a?b' AS t, nom FROM sc_compte WHERE nom = ?", {std::string("?")});
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes.front().texte("t"), "a?b");
}

TEST_P(MagasinSCTest, UneCopieDuDossierDeDonneesPorteLIdentiteDuServeur) {
    IdentiteSC creee;
    {
        auto magasin = ouvrir();
        creee = creerIdentite(*magasin, mDossier.chemin(), "localhost", 8443);
        if (GetParam() == "postgresql")
            // The private keys stay in the data folder, never in the shared database.
            EXPECT_EQ(compter(magasin->base(), "SELECT COUNT(*) AS n FROM Signature_Privee"), 0);
        EXPECT_EQ(compter(magasin->basePrivee(), "SELECT COUNT(*) AS n FROM Signature_Privee"), 1);
    }
    if (GetParam() == "postgresql") {
        struct stat etat {};
        ASSERT_EQ(::stat((mDossier.chemin() / kFichierReglageMagasin).c_str(), &etat), 0);
        EXPECT_EQ(etat.st_mode & 0777, 0600u);
    }
    test::DossierTemp copie("olvex-magasin-copie");
    fs::copy(mDossier.chemin(), copie.chemin(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    MagasinSC second(copie.chemin());
    const auto chargee = chargerIdentite(second, copie.chemin());
    EXPECT_EQ(chargee.idSC, creee.idSC);
    EXPECT_EQ(chargee.clePrivee, creee.clePrivee);
    EXPECT_EQ(chargee.clePublique, creee.clePublique);
}

TEST_P(MagasinSCTest, LHistoriqueDesReparationsResteBorneParBlocEtDansLeTemps) {
    auto magasin = ouvrir();
    auto& base = magasin->base();
    const std::int64_t instant = 2'000'000'000;
    const std::int64_t jour = 24 * 3600;
    const auto tentative = [&](const std::string& iSegment, std::int64_t iRang, std::int64_t iHorodatage,
                               bool iReussie) {
        base.executeEtCharge("INSERT INTO sc_reparation (horodatage, id_segment, rang, condensat, ancienne_cible, "
                             "reussie, erreur) VALUES (?, ?, ?, 'c', 'ancienne', ?, ?)",
                             {iHorodatage, iSegment, iRang, std::int64_t{iReussie}, iReussie ? ValeurSQL(nullptr) : ValeurSQL("échec")});
    };
    // A block that fails at every round, more often than the history keeps, some of them in the
    // same second; a block repaired long ago, with old failures and a recent one; a block of
    // another segment under the bound, kept whole.
    for (std::int64_t i = 0; i < kReparationsGardeesParBloc + 6; ++i) tentative("s1", 0, instant - 100 + i / 2, false);
    tentative("s1", 1, instant - 40 * jour, true);
    tentative("s1", 1, instant - 41 * jour, false);
    tentative("s1", 1, instant - 31 * jour, false);
    tentative("s1", 1, instant - 29 * jour, false);
    for (std::int64_t i = 0; i < 3; ++i) tentative("s2", 0, instant - i, i == 0);

    EXPECT_EQ(elaguerHistoriqueReparations(*magasin, instant), 6 + 2);
    const auto restantes = [&](const std::string& iSegment, std::int64_t iRang) {
        return base.executeEtCharge("SELECT id, horodatage, reussie FROM sc_reparation WHERE id_segment = ? AND "
                                    "rang = ? ORDER BY id",
                                    {iSegment, iRang});
    };
    // The latest ones, counted by insertion where the second is the same.
    const auto bloc0 = restantes("s1", 0);
    ASSERT_EQ(bloc0.size(), static_cast<std::size_t>(kReparationsGardeesParBloc));
    EXPECT_EQ(bloc0.front().entier("horodatage"), instant - 100 + 3);
    EXPECT_EQ(bloc0.back().entier("horodatage"), instant - 100 + (kReparationsGardeesParBloc + 5) / 2);
    const auto bloc1 = restantes("s1", 1);
    ASSERT_EQ(bloc1.size(), 2u);
    EXPECT_EQ(bloc1[0].entier("reussie"), 1);
    EXPECT_EQ(bloc1[1].entier("horodatage"), instant - 29 * jour);
    EXPECT_EQ(restantes("s2", 0).size(), 3u);
    // Nothing more to remove at once.
    EXPECT_EQ(elaguerHistoriqueReparations(*magasin, instant), 0);
}

INSTANTIATE_TEST_SUITE_P(Moteurs, MagasinSCTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& iInfo) { return iInfo.param; });

TEST(AdresseMagasin, LeMotDePasseNApparaitJamais) {
    for (const auto& adresse : {"postgresql://olvex:secret@db.example:5433/olvex",
                                "postgresql://olvex@db.example:5433/olvex?password=secret&sslmode=require",
                                "postgres://olvex:secret@db.example/olvex?passfile=/x/pgpass"}) {
        const auto masquee = adresseMasquee(adresse);
        EXPECT_EQ(masquee.find("secret"), std::string::npos) << masquee;
        EXPECT_NE(masquee.find("olvex@db.example"), std::string::npos) << masquee;
    }
    test::DossierTemp dossier;
    try {
        MagasinSC::choisirMoteur(dossier.chemin(), "mysql://olvex:secret@h/b");
        ADD_FAILURE() << "moteur inconnu accepté";
    } catch (const ErreurEntree& e) {
        EXPECT_EQ(e.accTitre(), "Magasin inconnu");
        EXPECT_EQ(e.versJson(true).find("secret"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(dossier.chemin() / kFichierReglageMagasin));
}

TEST(AdresseMagasin, ParametresNumerotesEtSchema) {
    const std::vector<std::pair<std::string, std::string>> cas{
        {"SELECT a FROM t WHERE b = ? AND c = ?", "SELECT a FROM t WHERE b = $1 AND c = $2"},
        {"SELECT '?' AS \"q?\" FROM t WHERE x = ? AND y = 'it''s ?'", "SELECT '?' AS \"q?\" FROM t WHERE x = $1 AND y = 'it''s ?'"},
        {"SELECT 1", "SELECT 1"}};
    for (const auto& [entree, attendu] : cas) EXPECT_EQ(versParametresNumerotes(entree), attendu);
    EXPECT_EQ(versSchemaPostgres("id INTEGER PRIMARY KEY, taille INTEGER NOT NULL, contenu BLOB, entiers TEXT"),
              "id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, taille BIGINT NOT NULL, contenu BYTEA, entiers TEXT");
}

}  // namespace
}  // namespace olvex::sc
