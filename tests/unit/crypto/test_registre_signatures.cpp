/*
 * Exercises the store of signing keys and certificates against a real SQLite file in a temporary
 * directory. Entries are addressed by owner and role, and each test writes some, changes or
 * deletes part of them and reads the rest back. The cases fix what a partial write keeps, what a
 * deletion leaves alone and how absent keys or unknown roles are reported.
 */
#include <gtest/gtest.h>

#include "commun/probleme.hpp"
#include "crypto/registre_signatures.hpp"
#include "outils/outils_test.hpp"

using namespace olvex;

namespace {
// The table name is joined into the statement because SQL cannot bind identifiers, so pass only
// fixed names here.
std::int64_t lignes(BaseEtat& iBase, const std::string& iTable) {
    return iBase.executeEtCharge("SELECT count(*) AS n FROM " + iTable).at(0).entier("n");
}
}  // namespace

TEST(RegistreSignatures, EcritureRemplaceEtLecture) {
    test::DossierTemp dossier;
    BaseEtat base(dossier / "vorlane.sqlite");
    RegistreSignatures registre(base);

    registre.enregisterCoupleSignature("agent-1", Role::cibleStockage, "privée 1", "publique 1");
    // The role can be given as an enumerator or as its text, and both reach the same row. The
    // missing public key leaves "publique 1" in place while the private key is replaced.
    registre.enregisterCoupleSignature("agent-1", "Cible_Stockage", "privée 2", std::nullopt);
    EXPECT_EQ(registre.accClePrivee("agent-1", Role::cibleStockage), "privée 2");
    EXPECT_EQ(registre.accClePublique("agent-1", "Cible_Stockage"), "publique 1");
    // Two writes leave one row, so the second replaced the first instead of adding to it.
    EXPECT_EQ(lignes(base, "Signature_Privee"), 1);

    // Same performer, other role: another row.
    registre.enregisterCoupleSignature("agent-1", Role::authoriteStockage, std::nullopt, "publique SC");
    EXPECT_EQ(registre.accClePublique("agent-1", Role::authoriteStockage), "publique SC");
    EXPECT_EQ(registre.accClePublique("agent-1", Role::cibleStockage), "publique 1");
    // Only a public key was stored for this role, so the private one reads as absent and does not
    // fall back to the agent's other role.
    EXPECT_FALSE(registre.accClePrivee("agent-1", Role::authoriteStockage));

    // Empty keys are not written and do not erase the stored ones.
    registre.enregisterCoupleSignature("agent-1", Role::cibleStockage, "", "");
    EXPECT_EQ(registre.accClePrivee("agent-1", Role::cibleStockage), "privée 2");

    registre.enregistrerCert(PSM::AC, Role::authoriteStockage, "cert 1");
    registre.enregistrerCert(PSM::AC, Role::authoriteStockage, "cert 2");
    EXPECT_EQ(registre.accCert(PSM::AC, Role::authoriteStockage), "cert 2");
    EXPECT_EQ(lignes(base, "Certificat"), 1);
    EXPECT_FALSE(registre.accCert("agent-1", Role::cibleStockage));

    // Stored as bytes, whatever they hold.
    const std::string binaire("\x00\xff-----\n", 8);
    // The value holds a zero byte, which is why it was built with an explicit length of 8; a plain
    // C string would have ended before it.
    registre.enregistrerCert("agent-1", Role::cibleStockage, binaire);
    EXPECT_EQ(registre.accCert("agent-1", Role::cibleStockage), binaire);
    // typeof gives SQLite's storage class for the value, so this catches a certificate bound as
    // text even if it reads back equal.
    EXPECT_EQ(base.executeEtCharge("SELECT typeof(binaire) AS t FROM Certificat WHERE proprietaire = ?",
                                   {std::string("agent-1")})
                  .at(0)
                  .texte("t"),
              "blob");
}

TEST(RegistreSignatures, Suppression) {
    test::DossierTemp dossier;
    BaseEtat base(dossier / "vorlane.sqlite");
    RegistreSignatures registre(base);
    registre.enregisterCoupleSignature(PSM::SL, Role::serveur_liaison, "privée", "publique");
    registre.enregisterCoupleSignature("autre", Role::serveur_liaison, "privée autre", "publique autre");

    // The first flag removes the private key and the second the public one, independently of each
    // other.
    registre.supprimerCoupleSignature(PSM::SL, Role::serveur_liaison, true, false);
    EXPECT_FALSE(registre.accClePrivee(PSM::SL, Role::serveur_liaison));
    EXPECT_EQ(registre.accClePublique(PSM::SL, Role::serveur_liaison), "publique");
    // Missing keys: nothing happens.
    EXPECT_NO_THROW(registre.supprimerCoupleSignature(PSM::SL, Role::serveur_liaison, true, false));
    EXPECT_NO_THROW(registre.supprimerCoupleSignature("personne", Role::client, true, true));
    registre.supprimerCoupleSignature(PSM::SL, Role::serveur_liaison, true, true);
    EXPECT_FALSE(registre.accClePublique(PSM::SL, Role::serveur_liaison));
    // This row has the same role but another owner, so it shows that deletion filters on both.
    EXPECT_EQ(registre.accClePrivee("autre", Role::serveur_liaison), "privée autre");
}

TEST(RegistreSignatures, CleAbsenteEtEntreesInvalides) {
    test::DossierTemp dossier;
    auto registre = RegistreSignatures::depuisCheminBase(dossier / "vorlane.sqlite");
    try {
        // Where accClePrivee returns an empty result, this call throws, for callers that cannot go
        // on without the key.
        registre.assertClePrive("agent-1", Role::cibleStockage);
        ADD_FAILURE();
    } catch (const ErreurConfiguration& e) {
        EXPECT_EQ(e.accTitre(), "La clé de l'agent est introuvable");
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::configurationInvalide));
    }
    registre.enregisterCoupleSignature("agent-1", Role::cibleStockage, "privée", std::nullopt);
    EXPECT_EQ(registre.assertClePrive("agent-1", Role::cibleStockage), "privée");

    // Texts from outside are bound, never spliced into the statement.
    const std::string injection = "x' OR '1'='1";
    // A row for agent-1 exists by now, so a spliced condition that is always true would find it.
    // Bound, the text is just an owner name that nobody has.
    EXPECT_FALSE(registre.accClePrivee(injection, Role::cibleStockage));
    EXPECT_FALSE(registre.accClePrivee("agent-1", injection));
    // Reading with an unknown role finds nothing, as above, but writing with one is refused.
    EXPECT_THROW(registre.enregisterCoupleSignature("agent-1", "Inconnu", "privée", std::nullopt), ErreurEntree);

    // A second registry over the same file sees what the first wrote.
    auto autre = RegistreSignatures::depuisCheminBase(dossier / "vorlane.sqlite");
    EXPECT_EQ(autre.accClePrivee("agent-1", Role::cibleStockage), "privée");
}
