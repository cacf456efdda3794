/*
 * Exercises the SQLite state store against real files in temporary folders. Calls go through its
 * own methods, and raw SQL sent with executeEtCharge then checks what the tables really hold.
 * Schema creation, repair and upgrade are triggered by constructing a BaseEtat on a path, so
 * several tests end one object in an inner block and open the same file again. A second BaseEtat
 * on one path plays the competing connection in the locking and kept-statement tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "commun/base_etat.hpp"
#include "commun/role.hpp"
#include "outils/outils_test.hpp"

using namespace olvex;

namespace {
// The table name is concatenated because SQLite cannot bind an identifier. count(*) yields one row
// even for an empty table, so at(0) holds; an absent table makes the query throw.
std::int64_t compter(BaseEtat& b, const std::string& table) {
    return b.executeEtCharge("SELECT count(*) AS n FROM " + table).at(0).entier("n");
}
}  // namespace

TEST(BaseEtat, CreationComplete) {
    test::DossierTemp d;
    auto chemin = d / "vorlane.sqlite";
    {
        BaseEtat base(chemin);
        EXPECT_EQ(base.versionSchema(), versVersionEntiere(kIdVersion()));
        EXPECT_EQ(compter(base, "Role"), 8);
        EXPECT_EQ(compter(base, "Migration"), 1);
        for (auto table : {"CleValeurTXT", "Fanion", "Signature_Privee", "Signature_Publique", "Certificat"})
            EXPECT_EQ(compter(base, table), 0) << table;
    }
    struct stat s {};
    ASSERT_EQ(stat(chemin.c_str(), &s), 0);
    // The mask drops the file type bits of st_mode; what remains must give access to the owner
    // alone.
    EXPECT_EQ(s.st_mode & 0777, 0600);

    // Same version again: roles deleted by hand come back, nothing else moves.
    {
        BaseEtat base(chemin);
        base.executeEtCharge("DELETE FROM Role WHERE nom = ?", {std::string("Client")});
    }
    BaseEtat base(chemin);
    EXPECT_EQ(compter(base, "Role"), 8);
    EXPECT_EQ(compter(base, "Migration"), 1);
}

TEST(BaseEtat, SchemaPlusRecentIntouche) {
    test::DossierTemp d;
    auto chemin = d / "vorlane.sqlite";
    {
        // With false the schema is not created; otherwise Role would already exist and the last
        // check would prove nothing.
        BaseEtat base(chemin, false);
        base.executeEtCharge("PRAGMA user_version = 999999");
    }
    BaseEtat base(chemin);
    EXPECT_EQ(base.versionSchema(), 999999);
    EXPECT_TRUE(base.executeEtCharge("SELECT name FROM sqlite_master WHERE name = 'Role'").empty());
}

TEST(BaseEtat, MiseAJourDepuisAncienneVersion) {
    test::DossierTemp d;
    auto chemin = d / "vorlane.sqlite";
    {
        BaseEtat base(chemin);
        base.enregistrerCV("compte", "u1");
        // Puts the file in the state of 6.14.0, so the next opening has an upgrade to do instead
        // of a same-version start.
        base.migration({6, 14, 0});
    }
    BaseEtat base(chemin);
    EXPECT_EQ(base.versionSchema(), versVersionEntiere(kIdVersion()));
    EXPECT_EQ(compter(base, "Migration"), 2);
    EXPECT_EQ(base.lireCV("compte"), "u1");
}

TEST(BaseEtat, FanionsEtEntrees) {
    test::DossierTemp d;
    BaseEtat base(d / "vorlane.sqlite");
    EXPECT_FALSE(base.fanionActif(Fanion::agentLie));
    base.activerFanion(Fanion::agentLie);
    // Backdating the row exposes a second activation that rewrites the date: the check would then
    // read something other than 2000-01-01.
    base.executeEtCharge("UPDATE Fanion SET date_activation = '2000-01-01'");
    base.activerFanion(Fanion::agentLie);
    EXPECT_EQ(base.executeEtCharge("SELECT date_activation FROM Fanion WHERE nom = 'AgentLie'").at(0).texte(
                  "date_activation"),
              "2000-01-01");
    EXPECT_TRUE(base.fanionActif(Fanion::agentLie));
    base.enleverFanion(Fanion::agentLie);
    EXPECT_FALSE(base.fanionActif(Fanion::agentLie));

    EXPECT_EQ(base.lireCV("jamais"), std::nullopt);
    // Writes by text key and reads by EntreesCV, then the reverse: both must reach the same row,
    // and the second write replaces a with b instead of failing on the duplicate.
    base.enregistrerCV("clePubMaster", "a");
    EXPECT_EQ(base.lireCV(EntreesCV::clePubMaster), "a");
    base.enregistrerCV(EntreesCV::clePubMaster, "b");
    EXPECT_EQ(base.lireCV("clePubMaster"), "b");
    base.supprimerCV(EntreesCV::clePubMaster);
    EXPECT_EQ(base.lireCV("clePubMaster"), std::nullopt);
}

TEST(BaseEtat, ThreadsEtProcessusPartagentLeFichier) {
    test::DossierTemp d;
    BaseEtat base(d / "vorlane.sqlite");
    BaseEtat autre(d / "vorlane.sqlite");
    std::vector<std::thread> threads;
    // Threads 0 and 2 write through autre, 1 and 3 through base, so each object is shared by two
    // threads while both compete for the file.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Key ranges never overlap: thread 1 writes k100 to k149. A lost write therefore shows
            // as a total below 4 * 50 = 200.
            for (int i = 0; i < 50; ++i) (t % 2 ? base : autre).enregistrerCV("k" + std::to_string(t * 100 + i), "v");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(compter(base, "CleValeurTxt"), 200);
}

TEST(BaseEtat, OuvrirUneDeuxiemeConnexionGardeLesVerrousDeLaPremiere) {
    test::DossierTemp d;
    BaseEtat base(d / "vorlane.sqlite");
    // The write lock held by one connection while another of the same process opens the file.
    auto connexion = base.connexion();
    base.executeEtCharge("BEGIN IMMEDIATE");
    // The fcntl locks SQLite uses on Unix belong to the process, and closing any descriptor of the
    // file drops them. An opening that opened and closed the file on its own would silently
    // release the lock base holds.
    BaseEtat autre(d / "vorlane.sqlite", false);
    // A separate process is needed, since these locks do not conflict within one. timeout=0 makes
    // the attempt fail at once instead of waiting, and "ecrit" would mean that the lock was lost.
    const auto ecrivain = test::python(R"(
import sqlite3, sys
try:
    sqlite3.connect(sys.argv[1], timeout=0).execute("BEGIN IMMEDIATE")
    print("ecrit")
except sqlite3.OperationalError as e:
    print(e)
)",
                                       {(d / "vorlane.sqlite").string()});
    EXPECT_EQ(ecrivain.sortie, "database is locked\n");
    base.executeEtCharge("ROLLBACK");
}

TEST(BaseEtat, ErreursSQLiteTransmises) {
    test::DossierTemp d;
    BaseEtat base(d / "vorlane.sqlite");
    EXPECT_THROW(base.executeEtCharge("SELECT * FROM TableAbsente"), ErreurSQLite);
    // The parent folder is missing: the constructor does not create it and reports the failure as
    // an SQLite error.
    EXPECT_THROW(BaseEtat(d / "absent" / "x.sqlite"), ErreurSQLite);
}

TEST(BaseEtat, TransactionNonDurableSeulementAvecLeJournalEnEcritureAnticipee) {
    const auto synchro = [](BaseEtat& b) { return b.executeEtCharge("PRAGMA synchronous").at(0).entier("synchronous"); };
    constexpr std::int64_t kNormal = 1, kComplet = 2;
    for (const bool wal : {true, false}) {
        SCOPED_TRACE(wal ? "journal en écriture anticipée" : "journal d'annulation");
        test::DossierTemp d;
        BaseEtat base(d / "vorlane.sqlite");
        if (wal) base.executeEtCharge("PRAGMA journal_mode = WAL");
        ASSERT_EQ(synchro(base), kComplet);

        std::int64_t pendant = 0;
        base.enTransactionNonDurable([&] {
            pendant = synchro(base);
            base.executeEtCharge("INSERT INTO CleValeurTxt (cle, valeur) VALUES ('a', '1')");
        });
        // Under WAL, NORMAL may lose the latest commits in a power cut but keeps the file
        // consistent. A rollback journal does not give that assurance, so the level must stay at
        // FULL there.
        EXPECT_EQ(pendant, wal ? kNormal : kComplet);
        EXPECT_EQ(synchro(base), kComplet);
        EXPECT_EQ(compter(base, "CleValeurTxt"), 1);

        // A failing body is rolled back, its error goes through, and commits are durable again.
        EXPECT_THROW(base.enTransactionNonDurable([&] {
            base.executeEtCharge("INSERT INTO CleValeurTxt (cle, valeur) VALUES ('b', '2')");
            base.executeEtCharge("SELECT * FROM TableAbsente");
        }),
                     ErreurSQLite);
        EXPECT_EQ(synchro(base), kComplet);
        EXPECT_EQ(compter(base, "CleValeurTxt"), 1);
    }
}

// Statements are kept between executions: one that was read, or that failed, must leave the file
// free for another connection, keep no earlier parameters, and follow a change of schema.
TEST(BaseEtat, InstructionsGardeesSansEffetDeBord) {
    test::DossierTemp d;
    BaseEtat base(d / "vorlane.sqlite");
    BaseEtat autre(d / "vorlane.sqlite");
    base.executeEtCharge("CREATE TABLE T (cle TEXT PRIMARY KEY, valeur INTEGER)");
    const std::string inserer = "INSERT INTO T (cle, valeur) VALUES (?, ?)";
    const std::string lire = "SELECT cle, valeur FROM T ORDER BY cle";
    base.executeEtCharge(inserer, {std::string("a"), std::int64_t{1}});
    base.executeEtCharge(inserer, {std::string("b"), std::int64_t{2}});
    // The duplicate key makes a kept statement fail; the same text runs again below with d, so the
    // failure must not stick to it.
    EXPECT_THROW(base.executeEtCharge(inserer, {std::string("a"), std::int64_t{3}}), ErreurSQLite);
    ASSERT_EQ(base.executeEtCharge(lire).size(), 2u);

    // No read left open by the kept statements: the other connection writes at once.
    autre.enTransaction([&] { autre.executeEtCharge(inserer, {std::string("c"), std::int64_t{3}}); });
    // Fewer parameters than the statement's: the missing ones are null, not the last values.
    base.executeEtCharge(inserer, {std::string("d")});
    const auto lignes = base.executeEtCharge(lire);
    ASSERT_EQ(lignes.size(), 4u);
    EXPECT_TRUE(lignes[3].estNul("valeur"));

    const std::string tout = "SELECT * FROM T WHERE cle = 'a'";
    // The first run sees two columns, so note is unknown. After the other connection adds it, the
    // same text must return it, with the default for a row older than the column.
    EXPECT_THROW(base.executeEtCharge(tout).at(0).texte("note"), std::exception);
    autre.executeEtCharge("ALTER TABLE T ADD COLUMN note TEXT DEFAULT 'n'");
    EXPECT_EQ(base.executeEtCharge(tout).at(0).texte("note"), "n");
}
