/*
 * Checks indirect encryption end to end: a segment encrypted under a one-time key must open again
 * through each keyring that key was boxed for, and unusable metadata must fail with a precise
 * error. genererChiffrementIndirect returns an adapter that encrypts and the metadata that carries
 * the boxed key; dechiffrerCleUsageUnique takes that metadata plus the sender's public key and
 * gives back a one-time keyring, whose NaCl codec opens the segment. Recipients come from fixed
 * seeds, senders are generated in each test. The last test drives the Fernet and NaCl adapters
 * directly, without metadata.
 */
#include <gtest/gtest.h>

#include "commun/probleme.hpp"
#include "crypto/adaptateur_chiffrement.hpp"
#include "crypto/chiffrement_indirect.hpp"
#include "crypto/serialisation.hpp"
#include "test_chiffrement_outils.hpp"

using namespace olvex;
using test::attendreErreur;
using test::octetsVaries;

namespace {

Trousseau trousseau(unsigned iGraine) {
    Trousseau oTrousseau;
    // The base text is one line of four fields separated by spaces: key type, key in base64,
    // version and date. The key depends on the seed alone, and the tests need seeds 1, 2 and 3 to
    // give different keys.
    oTrousseau.remplirDepuisBase("Random32.RootKey " + base64AvecRemplissage(test::cleFixe(iGraine).vue()) +
                                 " 7.10.0 2024-06-01T08:00:00+02:00");
    return oTrousseau;
}

// A binary's metadata as the restore side receives it.
Json metaBinaire(const Json& iMetaChiffrement, const CodecBoxNaCl& iExpediteur) {
    // The sender's public key travels as text beside the encryption metadata, since opening the
    // boxed one-time key needs both the recipient's private key and the sender's public key.
    return Json{{"meta_chiffrement", iMetaChiffrement}, {"signature_exp", iExpediteur.clePubSerSimple()}};
}

}  // namespace

TEST(ChiffrementIndirect, AllerRetourPourLUtilisateurEtLaCleMaitresse) {
    const auto utilisateur = trousseau(1);
    const auto maitre = trousseau(2);
    const auto expediteur = CodecBoxNaCl::genCleExpediteur();
    const auto segment = octetsVaries(5000);

    // An empty third argument means no master key, so cles_uu holds one entry, indexed by the
    // user's public key.
    const auto sansMaitre = genererChiffrementIndirect(utilisateur.nacl(), expediteur.clePrv()->vue(), "");
    const auto& clesUU = sansMaitre.metaChiffrement.at("NaCl.Box.Bin.Indirect").at("cles_uu");
    ASSERT_EQ(sansMaitre.metaChiffrement.size(), 1u);
    ASSERT_EQ(clesUU.size(), 1u);
    EXPECT_TRUE(clesUU.contains(utilisateur.nacl().clePubSerSimple()));
    EXPECT_EQ(sansMaitre.adaptateur->format(), "NaCl.Box.Bin.Indirect");
    const auto chiffre = sansMaitre.adaptateur->chiffrer(segment);
    // A NaCl box adds a 24-byte nonce and a 16-byte authentication tag, so 5000 bytes become 5040.
    EXPECT_EQ(chiffre.size(), segment.size() + 40);
    // Two steps are needed to read the segment: the user's keyring opens the one-time key, then
    // that key together with the sender's public key opens the ciphertext.
    const auto usageUnique = dechiffrerCleUsageUnique(metaBinaire(sansMaitre.metaChiffrement, expediteur), utilisateur);
    EXPECT_EQ(usageUnique.nacl().dechiffrer(chiffre, expediteur.clePub(), "seg"), segment);

    const auto avecMaitre =
        genererChiffrementIndirect(utilisateur.nacl(), expediteur.clePrv()->vue(), maitre.nacl().clePubExport());
    EXPECT_EQ(avecMaitre.metaChiffrement.at("NaCl.Box.Bin.Indirect").at("cles_uu").size(), 2u);
    const auto chiffre2 = avecMaitre.adaptateur->chiffrer(segment);
    // Either principal must be enough alone: both unbox the same one-time key from their own
    // entry, so both read the same ciphertext.
    for (const auto* principal : {&utilisateur, &maitre}) {
        const auto cle = dechiffrerCleUsageUnique(metaBinaire(avecMaitre.metaChiffrement, expediteur), *principal);
        EXPECT_EQ(cle.nacl().dechiffrer(chiffre2, expediteur.clePub(), "seg"), segment);
    }
    // Each run has its own one-time key.
    EXPECT_THROW(usageUnique.nacl().dechiffrer(chiffre2, expediteur.clePub(), "seg"), ErreurTraitement);

    // A master key text that cannot be read must throw. Falling back to the case without a master
    // key would produce data the master could not open.
    EXPECT_THROW(genererChiffrementIndirect(utilisateur.nacl(), expediteur.clePrv()->vue(), "mpub.abc"),
                 ErreurTraitement);
}

TEST(ChiffrementIndirect, MetadonneesInutilisablesRefusees) {
    const auto utilisateur = trousseau(1);
    const auto etranger = trousseau(3);
    const auto expediteur = CodecBoxNaCl::genCleExpediteur();
    const auto indirect = genererChiffrementIndirect(utilisateur.nacl(), expediteur.clePrv()->vue(), "");
    const auto meta = metaBinaire(indirect.metaChiffrement, expediteur);

    // Not meant for this keyring: refused before any decryption, even without a sender key.
    auto sansSignature = meta;
    sansSignature.erase("signature_exp");
    // The missing sender key does not show up in this error, which proves that the search for a
    // matching entry comes first. The third argument is context that must reappear among the
    // private details.
    auto fatale = attendreErreur<ErreurFatale>(
        [&] { dechiffrerCleUsageUnique(sansSignature, etranger, Json{{"id_binaire", "b1"}}); });
    EXPECT_EQ(fatale.accTitre(), "Aucune clé à usage unique n'est compatible avec la clé maîtresse dont on dispose.");
    EXPECT_EQ(fatale.accPrivees().at("cle_pub_meta"), Json::array({utilisateur.nacl().clePubSerSimple()}));
    EXPECT_EQ(fatale.accPrivees().at("id_binaire"), "b1");

    const auto cleUtilisateur = utilisateur.nacl().clePubSerSimple();
    struct Cas {
        std::string nom;
        Json meta;
    };
    // Works on a copy, so each case differs from the valid metadata by the one value placed at the
    // given JSON pointer.
    auto metaAvec = [&](const char* iChemin, Json iValeur) {
        auto oMeta = meta;
        oMeta[Json::json_pointer(iChemin)] = std::move(iValeur);
        return oMeta;
    };
    // These cases break the structure before any box can be opened, and they share one error code.
    // sansSignature comes back here with a keyring that does match, so this time the absent sender
    // key is what gets reported.
    const std::vector<Cas> incoherentes{
        {"sans meta_chiffrement", Json{{"signature_exp", expediteur.clePubSerSimple()}}},
        {"meta nulle", metaAvec("/meta_chiffrement", nullptr)},
        {"sans cles_uu", metaAvec("/meta_chiffrement", Json{{"NaCl.Box.Bin.Indirect", Json::object()}})},
        {"cles_uu liste", metaAvec("/meta_chiffrement/NaCl.Box.Bin.Indirect/cles_uu", Json::array())},
        {"sans signature", sansSignature},
        {"signature non texte", metaAvec("/signature_exp", 12)},
        {"signature hors base64", metaAvec("/signature_exp", "+++")},
    };
    for (const auto& [nom, metaIncoherente] : incoherentes) {
        SCOPED_TRACE(nom);
        auto e = attendreErreur<ErreurTraitement>([&] { dechiffrerCleUsageUnique(metaIncoherente, utilisateur); });
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::chiffrementMetadonneesIncoherentes));
    }

    // The key text is used as a single pointer token, so it must not contain a slash or a tilde.
    // The fixed seed keeps it the same from run to run.
    const auto chemin = "/meta_chiffrement/NaCl.Box.Bin.Indirect/cles_uu/" + cleUtilisateur;
    auto boite = SerializationBase64::TxtVersBinaire(meta[Json::json_pointer(chemin)].get<std::string>());
    // Flipping one bit leaves the length and the base64 valid, so only the box's authentication
    // can reject it.
    boite[30] ^= std::byte{1};
    // Here the structure is right but the entry cannot be opened. AAAA is valid base64 for 3
    // bytes, far too short for a nonce and a tag; a different sender's key makes an intact box
    // fail authentication.
    const std::vector<Cas> indechiffrables{
        {"boîte altérée", metaAvec(chemin.c_str(), base64AvecRemplissage(boite))},
        {"boîte tronquée", metaAvec(chemin.c_str(), "AAAA")},
        {"boîte hors base64", metaAvec(chemin.c_str(), "!!")},
        {"boîte non texte", metaAvec(chemin.c_str(), Json::object())},
        {"autre expéditeur", metaAvec("/signature_exp", CodecBoxNaCl::genCleExpediteur().clePubSerSimple())},
    };
    for (const auto& [nom, metaAlteree] : indechiffrables) {
        SCOPED_TRACE(nom);
        // The error must name the entry at fault and the format it was read with, whichever way
        // the decryption failed.
        test::verifierDecodage(
            attendreErreur<ErreurTraitement>([&] { dechiffrerCleUsageUnique(metaAlteree, utilisateur); }),
            "cles_uu/" + cleUtilisateur, "NaCl.Box.Bin");
    }
}

TEST(AdaptateurChiffrement, FormatsEtTampons) {
    const auto utilisateur = trousseau(1);
    const AdaptateurFernet fernet(utilisateur);
    EXPECT_EQ(fernet.format(), "Cryptography.Fernet.Bin");
    const auto segment = octetsVaries(1000);
    EXPECT_EQ(utilisateur.fernet().dechiffrer(fernet.chiffrer(segment), "s"), segment);
    // The caller owns the buffer and must size it with tailleChiffre. The whole buffer is
    // decrypted afterwards, so a size that differed from what is written would show up as a
    // failure.
    Octets tampon(fernet.tailleChiffre(segment.size()));
    fernet.chiffrerDans(segment, tampon);
    EXPECT_EQ(utilisateur.fernet().dechiffrer(tampon, "s"), segment);

    const auto expediteur = CodecBoxNaCl::genCleExpediteur();
    const AdaptateurNaCl nacl(utilisateur.nacl().clePub(), expediteur.clePrv()->vue());
    EXPECT_EQ(nacl.format(), "NaCl.Box.Bin");
    EXPECT_EQ(utilisateur.nacl().dechiffrer(nacl.chiffrer(segment), expediteur.clePub(), "s"), segment);

    // The NaCl adapter takes a format argument but must refuse one that belongs to another scheme,
    // at construction rather than at the first encryption.
    auto e = attendreErreur<ErreurTraitement>([&] {
        AdaptateurNaCl(utilisateur.nacl().clePub(), expediteur.clePrv()->vue(), FormatsChiffrement::fernetBin);
    });
    EXPECT_TRUE(e.correspondAuCode(CodeErreur::chiffrementFormatNonSupporte));
    // A NaCl private key is 32 bytes, so 31 is the nearest wrong length. A bad private key raises
    // ErreurEntree with its own code, while the bad public key below raises ErreurTraitement.
    auto f = attendreErreur<ErreurEntree>(
        [&] { AdaptateurNaCl(utilisateur.nacl().clePub(), octetsVaries(31)); });
    EXPECT_TRUE(f.correspondAuCode(CodeErreur::chiffrementNaClSignatureMalFormee));
    EXPECT_THROW(AdaptateurNaCl(octetsVaries(16), expediteur.clePrv()->vue()), ErreurTraitement);
}
