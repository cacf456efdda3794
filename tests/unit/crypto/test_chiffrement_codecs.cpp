#include <gtest/gtest.h>

#include <ctime>

#include "commun/base_etat.hpp"
#include "commun/probleme.hpp"
#include "crypto/codec_box_nacl.hpp"
#include "crypto/codec_fernet.hpp"
#include "crypto/condensat.hpp"
#include "crypto/derivation_cle.hpp"
#include "crypto/serialisation.hpp"
#include "outils/outils_test.hpp"
#include "test_chiffrement_outils.hpp"

using namespace olvex;

namespace {

using test::attendreErreur;
using test::octetsVaries;
using test::verifierDecodage;
CleSecrete cle(unsigned iGraine) { return test::cleFixe(iGraine); }

// Alterations of a ciphertext, each of which must be refused.
std::vector<std::pair<std::string, Octets>> alterations(const Octets& iChiffre) {
    std::vector<std::pair<std::string, Octets>> oCas;
    for (std::size_t position : {std::size_t{0}, std::size_t{5}, std::size_t{12}, std::size_t{30}, iChiffre.size() / 2,
                                 iChiffre.size() - 20, iChiffre.size() - 1}) {
        auto altere = iChiffre;
        altere[position] ^= std::byte{0x01};
        oCas.emplace_back("octet " + std::to_string(position), std::move(altere));
    }
    for (std::size_t taille : {std::size_t{0}, std::size_t{1}, std::size_t{39}, std::size_t{40}, std::size_t{72},
                               iChiffre.size() - 16, iChiffre.size() - 1}) {
        if (taille >= iChiffre.size()) continue;
        oCas.emplace_back("tronqué à " + std::to_string(taille), Octets(iChiffre.begin(), iChiffre.begin() + taille));
    }
    auto allonge = iChiffre;
    allonge.resize(iChiffre.size() + 16);
    oCas.emplace_back("allongé", std::move(allonge));
    return oCas;
}

}  // namespace

TEST(CodecFernet, AllerRetourEtDisposition) {
    const CodecFernet codec(cle(1));
    for (std::size_t taille : {0, 1, 15, 16, 17, 65535, 65536, 65537, 1048576 + 3}) {
        const auto message = octetsVaries(taille);
        const auto avant = static_cast<std::uint64_t>(std::time(nullptr));
        const auto chiffre = codec.chiffrer(message);
        ASSERT_EQ(chiffre.size(), 57 + 16 * (taille / 16 + 1)) << taille;
        EXPECT_EQ(chiffre[0], std::byte{0x80});
        std::uint64_t horodatage = 0;
        for (int i = 1; i <= 8; ++i) horodatage = horodatage << 8 | std::to_integer<std::uint64_t>(chiffre[i]);
        EXPECT_GE(horodatage, avant);
        EXPECT_LE(horodatage, avant + 5);
        EXPECT_EQ(codec.dechiffrer(chiffre, "seg"), message) << taille;
    }
    EXPECT_EQ(codec.chiffrer({}).size(), 73u);
    // A fresh IV each time.
    EXPECT_NE(codec.chiffrer(octetsVaries(10)), codec.chiffrer(octetsVaries(10)));
}

TEST(CodecFernet, TamponsFournisParLAppelant) {
    const CodecFernet codec(cle(1));
    const auto message = octetsVaries(1000);
    // Room around the ciphertext stays untouched: the caller may encrypt into a larger buffer.
    Octets tampon(CodecFernet::tailleChiffre(message.size()) + 8, std::byte{0xee});
    codec.chiffrerDans(message, std::span(tampon).subspan(4, CodecFernet::tailleChiffre(message.size())));
    EXPECT_EQ(tampon.front(), std::byte{0xee});
    EXPECT_EQ(tampon.back(), std::byte{0xee});
    const VueOctets chiffre = std::span(tampon).subspan(4, tampon.size() - 8);
    Octets clair(CodecFernet::tailleMaxMessage(chiffre.size()));
    EXPECT_EQ(codec.dechiffrerDans(chiffre, clair, "seg"), message.size());
    EXPECT_TRUE(std::equal(message.begin(), message.end(), clair.begin()));

    EXPECT_THROW(codec.chiffrerDans(message, std::span(tampon).first(100)), ErreurTraitement);
    Octets tropPetit(10);
    EXPECT_THROW(codec.dechiffrerDans(chiffre, tropPetit, "seg"), ErreurTraitement);
}

TEST(CodecFernet, JetonAltereOuAutreCleRefuse) {
    const CodecFernet codec(cle(1));
    const auto chiffre = codec.chiffrer(octetsVaries(100));
    for (const auto& [cas, altere] : alterations(chiffre)) {
        SCOPED_TRACE(cas);
        verifierDecodage(attendreErreur<ErreurTraitement>([&] { codec.dechiffrer(altere, "abc"); }), "abc",
                         "Cryptography.Fernet.Bin");
    }
    verifierDecodage(attendreErreur<ErreurTraitement>([&] { CodecFernet(cle(2)).dechiffrer(chiffre, "x"); }), "x",
                     "Cryptography.Fernet.Bin");
}

TEST(CodecFernet, SansCleToutUsageEchoue) {
    const CodecFernet codec(std::nullopt, std::string("t"), std::string("7.10.0"));
    for (auto appel : {std::function<void()>([&] { codec.chiffrer(octetsVaries(3)); }),
                       std::function<void()>([&] { codec.dechiffrer(octetsVaries(89), "x"); })}) {
        auto e = attendreErreur<ErreurTraitement>(appel);
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::trousseauPasDeCle));
        EXPECT_EQ(e.accTitre(), "La clé binaire du trousseau est non définie.");
    }
}

TEST(CodecFernet, DerivationSelonLaVersion) {
    const auto racine = cle(7);
    const std::string tag = "2024-03-05T14:07:09.123456+01:00";
    const CodecFernet ancien(racine, tag, std::string("6.18.49"));
    const CodecFernet recent(racine, tag, std::string("6.18.50"));
    const auto message = octetsVaries(50);
    // Before 6.18.50 the root key is the Fernet key itself.
    EXPECT_EQ(CodecFernet(racine).dechiffrer(ancien.chiffrer(message), "m"), message);
    EXPECT_EQ(CodecFernet(derivationCle(racine.vue(), "Cryptography.Fernet.Bin_" + tag)).dechiffrer(
                  recent.chiffrer(message), "m"),
              message);
    EXPECT_THROW(CodecFernet(racine).dechiffrer(recent.chiffrer(message), "m"), ErreurTraitement);
    EXPECT_THROW(CodecFernet(racine, tag, std::string("6.18")), ErreurEntree);
}

TEST(CodecBoxNaCl, AllerRetourEtDisposition) {
    const auto expediteur = CodecBoxNaCl::genCleExpediteur();
    const auto destinataire = CodecBoxNaCl::chargerSignExpediteur(cle(3).vue());
    const auto public_ = CodecBoxNaCl::depuisClePub(destinataire.clePub());
    EXPECT_FALSE(public_.clePrv().has_value());
    EXPECT_EQ(expediteur.formatChiffrement(), "NaCl.Box.Bin");
    for (std::size_t taille : {0, 1, 100, 1048576 + 5}) {
        const auto message = octetsVaries(taille);
        const auto chiffre = public_.chiffrer(message, expediteur.clePrv()->vue());
        ASSERT_EQ(chiffre.size(), taille + 40);
        EXPECT_EQ(destinataire.dechiffrer(chiffre, expediteur.clePub(), "b"), message);
    }
    // The box is a libsodium crypto_box: nonce, then crypto_box_easy's output.
    const auto message = octetsVaries(33);
    const auto chiffre = public_.chiffrer(message, expediteur.clePrv()->vue());
    Octets ouvert(message.size());
    ASSERT_EQ(crypto_box_open_easy(reinterpret_cast<unsigned char*>(ouvert.data()),
                                   reinterpret_cast<const unsigned char*>(chiffre.data()) + 24, chiffre.size() - 24,
                                   reinterpret_cast<const unsigned char*>(chiffre.data()),
                                   reinterpret_cast<const unsigned char*>(expediteur.clePub().data()),
                                   destinataire.clePrv()->brut()),
              0);
    EXPECT_EQ(ouvert, message);
}

TEST(CodecBoxNaCl, BoiteAltereeOuMauvaisesClesRefusees) {
    const auto expediteur = CodecBoxNaCl::genCleExpediteur();
    const auto autreExpediteur = CodecBoxNaCl::genCleExpediteur();
    const auto destinataire = CodecBoxNaCl::depuisClePrv(cle(4).vue(), FormatsChiffrement::naclBoxBinIndirect, "t");
    const auto chiffre = destinataire.chiffrer(octetsVaries(200), expediteur.clePrv()->vue());
    for (const auto& [cas, altere] : alterations(chiffre)) {
        SCOPED_TRACE(cas);
        verifierDecodage(attendreErreur<ErreurTraitement>(
                             [&] { destinataire.dechiffrer(altere, expediteur.clePub(), "blk"); }),
                         "blk", "NaCl.Box.Bin.Indirect");
    }
    // Wrong sender, sender key of the wrong size, wrong recipient.
    verifierDecodage(attendreErreur<ErreurTraitement>(
                         [&] { destinataire.dechiffrer(chiffre, autreExpediteur.clePub(), "blk"); }),
                     "blk", "NaCl.Box.Bin.Indirect");
    verifierDecodage(attendreErreur<ErreurTraitement>(
                         [&] { destinataire.dechiffrer(chiffre, octetsVaries(31), "blk"); }),
                     "blk", "NaCl.Box.Bin.Indirect");
    verifierDecodage(attendreErreur<ErreurTraitement>([&] { expediteur.dechiffrer(chiffre, expediteur.clePub(), "blk"); }),
                     "blk", "NaCl.Box.Bin");

    auto e = attendreErreur<ErreurTraitement>([&] {
        CodecBoxNaCl::depuisClePub(destinataire.clePub()).dechiffrer(chiffre, expediteur.clePub(), "blk");
    });
    EXPECT_EQ(e.accTitre(), "Une clé privée est nécessaire pour le déchiffrement");
    EXPECT_EQ(e.accPrivees().at("type_chiffrement"), "NaCl.Box.Bin");
    EXPECT_TRUE(e.correspondAuCode(CodeErreur::erreurDechiffrement));

    auto f = attendreErreur<ErreurEntree>([&] { destinataire.chiffrer(octetsVaries(3), octetsVaries(16)); });
    EXPECT_TRUE(f.correspondAuCode(CodeErreur::chiffrementNaClSignatureMalFormee));
    EXPECT_THROW(CodecBoxNaCl::depuisClePub(destinataire.clePub(), FormatsChiffrement::fernetBin), ErreurTraitement);
}

TEST(CodecBoxNaCl, FormesDeLaClePublique) {
    const auto codec = CodecBoxNaCl::chargerSignExpediteur(cle(5).vue());
    const auto simple = codec.clePubSerSimple();
    EXPECT_EQ(simple.size(), 44u);
    EXPECT_EQ(simple.back(), '=');
    const auto export_ = codec.clePubExport();
    EXPECT_EQ(export_.size(), 57u);
    EXPECT_EQ(export_.find('='), std::string::npos);
    EXPECT_EQ(export_.substr(0, 5), "mpub.");
    const auto b = export_.substr(5, 43);
    EXPECT_EQ(export_.substr(49), CondensatClePub.condensatTxt(b));

    const auto relu = CodecBoxNaCl::depuisClePubExport(export_);
    EXPECT_EQ(relu.clePub(), codec.clePub());
    EXPECT_FALSE(relu.clePrv().has_value());
    EXPECT_EQ(relu.formatChiffrement(), "NaCl.Box.Bin");

    struct Cas {
        std::string texte;
        std::string details;
    };
    auto milieuAltere = export_;
    milieuAltere[20] = milieuAltere[20] == 'A' ? 'B' : 'A';
    const std::vector<Cas> cas{
        {export_ + ".x", "Trop de parties différentes."},
        {"mpub." + b, "Trop de parties différentes."},
        {"", "Trop de parties différentes."},
        {"mpubx." + export_.substr(5), "Préfixe invalide."},
        {milieuAltere, "Somme de contrôle invalide."},
        {export_.substr(0, 48) + ".AAAAAAAA", "Somme de contrôle invalide."},
        {"mpub.AAAA." + CondensatClePub.condensatTxt("AAAA"), "Une clé publique fait 32 octets."},
        {"mpub.A+A." + CondensatClePub.condensatTxt("A+A"), "Une clé publique fait 32 octets."},
    };
    for (const auto& [texte, details] : cas) {
        SCOPED_TRACE(texte);
        auto e = attendreErreur<ErreurTraitement>([&] { CodecBoxNaCl::depuisClePubExport(texte); });
        EXPECT_EQ(e.accTitre(), "Cle publique invalide.");
        EXPECT_EQ(e.accDetails(), details);
    }
    auto e = attendreErreur<ErreurTraitement>([&] { CodecBoxNaCl::depuisClePubExport("a.b.c.d"); });
    EXPECT_EQ(e.accPrivees().at("nb_parties"), 4);
}

TEST(CodecBoxNaCl, SignatureExpediteurEnBase) {
    test::DossierTemp dossier;
    BaseEtat base(dossier / "vorlane.sqlite");
    EXPECT_FALSE(CodecBoxNaCl::chargerSignExpediteurDepuisBase(base).has_value());

    const auto expediteur = CodecBoxNaCl::genCleExpediteur();
    expediteur.enregistrerSignExpediteurDansBase(base);
    const auto ligne = base.lireCV("NaCl.Expediteur").value();
    EXPECT_EQ(ligne, "NaCl.Box.Bin " + base64AvecRemplissage(expediteur.clePrv()->vue()));
    auto relu = CodecBoxNaCl::chargerSignExpediteurDepuisBase(base);
    ASSERT_TRUE(relu.has_value());
    EXPECT_EQ(relu->clePub(), expediteur.clePub());
    EXPECT_TRUE(*relu->clePrv() == *expediteur.clePrv());

    // A second key replaces the first.
    const auto autre = CodecBoxNaCl::genCleExpediteur();
    autre.enregistrerSignExpediteurDansBase(base);
    EXPECT_EQ(CodecBoxNaCl::chargerSignExpediteurDepuisBase(base)->clePub(), autre.clePub());

    auto indirect = CodecBoxNaCl::chargerSignExpediteur(cle(6).vue(), FormatsChiffrement::naclBoxBinIndirect);
    auto e = attendreErreur<ErreurTraitement>([&] { indirect.enregistrerSignExpediteurDansBase(base); });
    EXPECT_EQ(e.accTitre(), "Les codecs indirects ne doivent pas être enregistrés en base.");
    EXPECT_THROW(CodecBoxNaCl::depuisClePub(autre.clePub()).enregistrerSignExpediteurDansBase(base), ErreurTraitement);

    const auto cleTexte = base64AvecRemplissage(cle(6).vue());
    for (const std::string& ligneMalFormee :
         {std::string("NaCl.Box.Bin"), "NaCl.Box.Bin " + cleTexte + " x", "NaCl.Box.Bin  " + cleTexte,
          "Cryptography.Fernet.Bin " + cleTexte, "Autre " + cleTexte, cleTexte, std::string("NaCl.Box.Bin !!!!"),
          "NaCl.Box.Bin " + base64AvecRemplissage(octetsVaries(16)), std::string()}) {
        SCOPED_TRACE(ligneMalFormee);
        base.enregistrerCV("NaCl.Expediteur", ligneMalFormee);
        auto e = attendreErreur<ErreurEntree>([&] { CodecBoxNaCl::chargerSignExpediteurDepuisBase(base); });
        EXPECT_EQ(e.accTitre(), "La Signature expéditeur n'est pas correctement formatée.");
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::chiffrementNaClSignatureMalFormee));
        EXPECT_EQ(e.versJson().find(cleTexte.substr(0, 20)), std::string::npos);
    }
    base.enregistrerCV("NaCl.Expediteur", "NaCl.Box.Bin.Indirect " + cleTexte);
    EXPECT_EQ(CodecBoxNaCl::chargerSignExpediteurDepuisBase(base)->formatChiffrement(), "NaCl.Box.Bin.Indirect");
}
