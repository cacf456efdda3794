/*
 * Pins the digests down to their exact text, because these texts end up in file names and maps. A
 * table of predefined digests drives the checks of length, alphabet and round trip, and literal
 * values freeze some of the results. The same contents then go through whole-buffer, stream,
 * copied and piecewise hashing, which must agree. The codec tests cover both text forms and what
 * they refuse, and the last test runs the two BLAKE2b implementations side by side.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "commun/probleme.hpp"
#include "crypto/condensat.hpp"
#include "crypto/serialisation.hpp"

using namespace olvex;

namespace {

// longueurTxt counts characters, not bytes: n bytes give 2n hexadecimal digits, or 8n / 6 rounded
// up in unpadded base64. So 17 bytes give 23 characters and 32 bytes give 43.
struct Catalogue {
    const char* nom;
    const Condensat& condensat;
    std::size_t longueurTxt;
};

const Catalogue kCatalogue[] = {
    {"CondensatDonnees", CondensatDonnees, 23},
    {"CondensatFichiers", CondensatFichiers, 43},
    {"CondensatSaltCleChiffrement", CondensatSaltCleChiffrement, 22},
    {"CondensatSaltMdp", CondensatSaltMdp, 22},
    {"CondensatClePub", CondensatClePub, 8},
    {"CondensatBaseUUIDCible", CondensatBaseUUIDCible, 32},
    {"CondensatAnonCarteSav", CondensatAnonCarteSav, 22},
    {"CondensatAnonLogs", CondensatAnonLogs, 22},
    {"CondensatSHA256Hex", CondensatSHA256Hex, 64},
    {"CondensatBlake2b128Hex", CondensatBlake2b128Hex, 32},
    {"CondensatBlake2s128Hex", CondensatBlake2s128Hex, 32},
    {"CondensatSHA256B64", CondensatSHA256B64, 43},
    {"CondensatBlake2b128B64", CondensatBlake2b128B64, 22},
    {"CondensatBlake2b144B64", CondensatBlake2b144B64, 24},
    {"CondensatBlake2s128B64", CondensatBlake2s128B64, 22},
    {"CondensatBlake2b136B64", CondensatBlake2b136B64, 23},
    {"CondensatDonneesNaCl", CondensatDonneesNaCl, 43},
    {"CondensatFichiersNaCl", CondensatFichiersNaCl, 43},
};

// The i / 7 term breaks the 256-byte period that i * 131 alone would have, so neighbouring
// stretches of 256 bytes differ. Index 7 gives 917 + 1 = 918, which is 150 modulo 256.
std::string contenuVarie(std::size_t iTaille) {
    std::string oTexte(iTaille, '\0');
    for (std::size_t i = 0; i < iTaille; ++i) oTexte[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return oTexte;
}

}  // namespace

TEST(Condensat, LongueursEtAlphabetsDuCatalogue) {
    for (const auto& [nom, condensat, longueur] : kCatalogue) {
        // Empty, very short and many blocks long: the text length must not depend on the contents.
        for (const std::string& donnees : {std::string(), std::string("abc"), contenuVarie(5000)}) {
            auto txt = condensat.condensatTxt(donnees);
            EXPECT_EQ(txt.size(), longueur) << nom;
            EXPECT_EQ(txt.find_first_of("=+/"), std::string::npos) << nom;
            if (condensat.serialisation() == Serialisation::hexadecimale) {
                EXPECT_EQ(txt.find_first_not_of("0123456789abcdef"), std::string::npos) << nom;
            }
            // Decoding the text must give back the raw digest, computed separately here from the
            // same contents.
            EXPECT_EQ(condensat.TxtVersBinaire(txt), condensat.condensat(vueOctets(donnees))) << nom;
        }
    }
}

TEST(Condensat, ValeursConnues) {
    // Persistent formats: these texts are written into maps and block names on other machines.
    EXPECT_EQ(CondensatDonnees.condensatTxt(""), "ligRuEZG6fngjU1VRm5uBAs");
    EXPECT_EQ(CondensatFichiers.condensatTxt("abc"), "imPksH4OpG8pXNnqcxYuOj1YiOuXIV--V1WbNY6ZUG8");
    EXPECT_EQ(CondensatBlake2s128Hex.condensatTxt("abc"), "aa4938119b1dc7b87cbad0ffd200d0ae");
    EXPECT_EQ(CondensatClePub.condensatTxt("abc"), "9t70ygiy");
    EXPECT_EQ(CondensatSHA256Hex.condensatTxt("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Condensat, PersonnalisationEtLongueurDistinguentLesCondensats) {
    // Same personalization, other length: every byte differs, not a truncation.
    auto court = CondensatDonnees.condensat(vueOctets("x"));
    auto long_ = CondensatDonneesNaCl.condensat(vueOctets("x"));
    // std::equal reads as many bytes as the first range has, so the 17-byte digest comes first and
    // only a prefix of the 32-byte one is read.
    EXPECT_FALSE(std::equal(court.begin(), court.end(), long_.begin()));
    // The three digests compared here all have 22-character texts, so a difference cannot come
    // from their length.
    EXPECT_NE(CondensatSaltCleChiffrement.condensatTxt("x"), CondensatSaltMdp.condensatTxt("x"));
    EXPECT_NE(CondensatSaltCleChiffrement.condensatTxt("x"), CondensatBlake2b128B64.condensatTxt("x"));
}

TEST(Condensat, FluxEgalAuCondensatEntierQuelleQueSoitLaTailleDesMorceaux) {
    // 1048593 bytes is 7 × 149799, so pieces of 1 and 7 end exactly on the last byte and the end
    // shows only on one more read. Pieces of 65536 and 1048576 leave a tail of 17 bytes, and the 8
    // MiB piece is never filled.
    const auto contenu = contenuVarie(1048576 + 17);
    const auto attendu = CondensatFichiers.condensatTxt(contenu);
    for (std::size_t morceau : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, std::size_t{1048576},
                                std::size_t{8 * 1048576}}) {
        std::istringstream flux(contenu);
        EXPECT_EQ(CondensatFichiers.condFluxVersTxt(flux, morceau), attendu) << morceau;
        EXPECT_TRUE(flux.eof());
    }
    // Nothing to read, with the default piece size: the result is the digest of the empty text,
    // not an error.
    std::istringstream vide;
    EXPECT_EQ(CondensatDonnees.condFluxVersTxt(vide), CondensatDonnees.condensatTxt(""));
}

TEST(Condensat, CloneIndependantDuPrototype) {
    auto a = CondensatDonnees.cloneCondensateur();
    a.ajouter(std::string_view("morceau 1 "));
    auto b = a;  // a copy continues from the same state
    // The two are fed separately from here. If they shared state, each would see the second piece
    // twice or miss it, and the digests below would not match.
    a.ajouter(std::string_view("morceau 2"));
    b.ajouter(std::string_view("morceau 2"));
    auto ca = a.finaliser();
    EXPECT_EQ(ca, b.finaliser());
    EXPECT_EQ(ca, CondensatDonnees.condensat(vueOctets("morceau 1 morceau 2")));
    // The prototype was never fed.
    EXPECT_EQ(CondensatDonnees.condensatTxt(""), "ligRuEZG6fngjU1VRm5uBAs");
    // finaliser ends the use of the object: both more data and a second finaliser are refused.
    EXPECT_THROW(a.ajouter(std::string_view("après")), ErreurTraitement);
    EXPECT_THROW(a.finaliser(), ErreurTraitement);
}

TEST(Condensat, NomsDeFichiers) {
    auto id = CondensatDonnees.condensatTxt("bloc");
    auto nom = CondensatDonnees.TxtVersNomFichier(id);
    // 17 digest bytes at two hexadecimal digits each, against 23 characters in the text form.
    EXPECT_EQ(nom.size(), 34u);
    EXPECT_EQ(nom.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(CondensatDonnees.nomFichierVersTxt(nom), id);
    // An upper-case name still maps back.
    std::string majuscules = nom;
    // std::toupper needs a value that fits unsigned char, hence the inner cast.
    for (auto& c : majuscules) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(CondensatDonnees.nomFichierVersTxt(majuscules), id);
    // Hexadecimal digests name files by their own text.
    auto hex = CondensatBaseUUIDCible.condensatTxt("cible");
    EXPECT_EQ(CondensatBaseUUIDCible.TxtVersNomFichier(hex), hex);
    EXPECT_EQ(CondensatBaseUUIDCible.nomFichierVersTxt(hex), hex);
}

TEST(Serialisation, FormesTextuelles) {
    // The first three bytes split into the 6-bit values 62, 63, 62, 63, the two symbols on which
    // base64 alphabets differ: "-_-_" here, "+/+/" in the standard one. The fourth byte, 0xAB,
    // gives 42 and 48, so "qw" and room for two padding signs.
    const std::byte octets[] = {std::byte{0xfb}, std::byte{0xff}, std::byte{0xbf}, std::byte{0xAB}};
    EXPECT_EQ(SerializationHexadecimale::binaireVersTxt(octets), "fbffbfab");
    EXPECT_EQ(SerializationHexadecimale::TxtVersBinaire("FBffBFab"), Octets(std::begin(octets), std::end(octets)));
    EXPECT_EQ(SerializationBase64::binaireVersTxt(octets), "-_-_qw");
    EXPECT_EQ(base64AvecRemplissage(octets), "-_-_qw==");
    // Decoding takes missing, partial and full padding alike.
    for (auto texte : {"-_-_qw", "-_-_qw=", "-_-_qw=="})
        EXPECT_EQ(SerializationBase64::TxtVersBinaire(texte), Octets(std::begin(octets), std::end(octets))) << texte;
    EXPECT_TRUE(SerializationBase64::TxtVersBinaire("").empty());
    EXPECT_TRUE(SerializationHexadecimale::TxtVersBinaire("").empty());
}

TEST(Serialisation, TexteInvalideRefuse) {
    // Refused for an odd length, for a character that is no hexadecimal digit, or for both, as
    // with the five characters of "ab cd".
    for (auto texte : {"abc", "0g", "ab cd", "zz"}) {
        try {
            SerializationHexadecimale::TxtVersBinaire(texte);
            ADD_FAILURE() << texte;
        } catch (const ErreurEntree& e) {
            EXPECT_TRUE(e.correspondAuCode(CodeErreur::argumentInvalide));
            // The error must not quote the refused text, which could be key material.
            EXPECT_EQ(e.versJson().find(texte), std::string::npos);
        }
    }
    // A single leftover character, as in "a" or "abcde", carries 6 bits and cannot form a byte.
    // The others hold a character outside the URL-safe alphabet, a padding sign in the middle, or
    // one padding sign too many.
    for (auto texte : {"a", "ab+c", "ab/c", "ab=c", "abcde", "ab c", "-_-_qw==="})
        EXPECT_THROW(SerializationBase64::TxtVersBinaire(texte), ErreurEntree) << texte;
    // The conversions to and from file names apply the same refusals: here an odd number of
    // digits, then a plus sign.
    EXPECT_THROW(CondensatDonnees.nomFichierVersTxt("abc"), ErreurEntree);
    EXPECT_THROW(CondensatDonnees.TxtVersNomFichier("a+b"), ErreurEntree);
}

TEST(Condensat, LesDeuxImplementationsDeBlake2bDonnentLesMemesCondensats) {
    // Whichever one the process retained, names computed on another machine must match.
    const auto contenu = contenuVarie(3 * 1048576 + 129);
    // Lengths 128 and 129 sit on both sides of the block boundary. BLAKE2b treats its last block
    // differently, so a full block may be compressed only once more data is known to follow.
    for (std::size_t taille : {std::size_t{16}, std::size_t{17}, std::size_t{32}, std::size_t{64}})
        for (std::string_view perso : {std::string_view{}, std::string_view("Vorlane.Donnees"),
                                       std::string_view("Vorlane.Fichiers")})
            for (std::size_t longueur : {std::size_t{0}, std::size_t{1}, std::size_t{128}, std::size_t{129},
                                         contenu.size()}) {
                const auto donnees = vueOctets(std::string_view(contenu).substr(0, longueur));
                Condensateur sodium(taille, perso, ImplBlake2b::sodium);
                Condensateur portable(taille, perso, ImplBlake2b::portable);
                // Uneven pieces cross the 128-byte block boundary differently in each.
                for (std::size_t debut = 0; debut < donnees.size(); debut += 1000003) {
                    // 1000003 is 67 modulo 128, so a full piece ends inside a block. The whole
                    // 3145857 bytes take three such pieces and one of 145848, while length 0 skips
                    // the loop and finalises an object that was never fed.
                    sodium.ajouter(donnees.subspan(debut, std::min<std::size_t>(1000003, donnees.size() - debut)));
                    portable.ajouter(donnees.subspan(debut, std::min<std::size_t>(1000003, donnees.size() - debut)));
                }
                EXPECT_EQ(sodium.finaliser(), portable.finaliser()) << taille << " " << perso << " " << longueur;
            }
    // The lambda rebuilds the digest from its length and personalization on the portable
    // implementation. The predefined digest must give the same text whichever implementation it
    // runs on.
    EXPECT_EQ(CondensatDonnees.condensatTxt(contenu), CondensatDonnees.binaireVersTxt([&] {
        Condensateur portable(17, "Vorlane.Donnees", ImplBlake2b::portable);
        portable.ajouter(vueOctets(contenu));
        return portable.finaliser();
    }()));
    // libsodium has no digests shorter than 16 bytes: those always go through libb2.
    EXPECT_THROW(Condensateur(6, "Vorlane.clepub", ImplBlake2b::sodium), ErreurTraitement);
    EXPECT_EQ(CondensatClePub.condensatTxt("abc"), "9t70ygiy");
}
