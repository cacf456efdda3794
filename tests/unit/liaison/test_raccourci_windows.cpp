// Windows shortcut files: those written here, and those Windows writes (built byte by byte from
// the file format, since no Windows is at hand).
#include <gtest/gtest.h>

#include "commun/probleme.hpp"
#include "liaison/raccourci_windows.hpp"
#include "liaison/utf16.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

// Builds Windows shortcut files byte by byte and checks that the decoder reads them, that files
// from the encoder read back with the same values, and that damaged ones are refused. Small
// helpers append little-endian numbers and counted UTF-16 strings to a growing buffer; a header
// and the target blocks are assembled from them. Offsets inside a block count from the start of
// that block, so they are computed from the sizes of the parts before them, and the parts must be
// appended in that same order.
void u32(std::string& ioOctets, std::uint32_t iValeur) {
    for (int k = 0; k < 4; ++k) ioOctets += static_cast<char>((iValeur >> (8 * k)) & 0xFF);
}
// Low byte first: 0x1234 is appended as 34 12.
void u16(std::string& ioOctets, std::uint16_t iValeur) {
    ioOctets += static_cast<char>(iValeur & 0xFF);
    ioOctets += static_cast<char>(iValeur >> 8);
}
// The prefix counts UTF-16 units, not bytes, and no terminator follows: ".\a.txt" is written as 7,
// then 14 bytes.
void chaineUnicode(std::string& ioOctets, const std::u16string& iTexte) {
    u16(ioOctets, static_cast<std::uint16_t>(iTexte.size()));
    ioOctets += octetsUtf16Le(iTexte, false);
}

// The parts add up to 4 + 16 + 4 + 4 + 32 + 4 + 12 = 76 bytes, the 0x4C written first. The block
// that follows starts at that offset, which the damaged-file test relies on.
std::string entete(std::uint32_t iDrapeaux) {
    std::string oOctets;
    u32(oOctets, 0x4C);
    oOctets += std::string("\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
    u32(oOctets, iDrapeaux);
    u32(oOctets, 0x20);  // archive attribute
    // Filler that is not zero, so a decoder that gave these fields a meaning would be noticed.
    oOctets.append(24 + 4 + 4, '\x11');
    u32(oOctets, 1);  // normal window
    oOctets.append(12, '\0');
    return oOctets;
}

// Header, a target ID list, code-page link information, then a relative path and a working folder.
std::string commeWindowsLocal(const std::string& iChemin, const std::string& iSuffixe) {
    // The flags announce which blocks follow, and the blocks must come in the fixed order used
    // below. 0x80 says that the strings are UTF-16.
    std::string oOctets = entete(0x1 | 0x2 | 0x8 | 0x10 | 0x80);
    // The size covers the list without itself: one item of 4 bytes and the 2-byte end mark.
    u16(oOctets, 6);
    oOctets += std::string("\x04\x00\x1F\x50\x00\x00", 6);
    std::string volume;
    u32(volume, 0x11);
    u32(volume, 3);
    u32(volume, 0x1234ABCD);
    u32(volume, 0x10);
    volume += '\0';
    // The volume part is 17 bytes, four numbers and an empty label, so the path starts at 28 + 17
    // = 45. With the 13 characters of "C:\test\a.txt" and a zero, the suffix starts at 59 and the
    // block ends at 60.
    const std::uint32_t offChemin = 0x1C + static_cast<std::uint32_t>(volume.size());
    const std::uint32_t offSuffixe = offChemin + static_cast<std::uint32_t>(iChemin.size() + 1);
    std::string infos;
    u32(infos, offSuffixe + static_cast<std::uint32_t>(iSuffixe.size() + 1));
    u32(infos, 0x1C);
    u32(infos, 0x1);
    u32(infos, 0x1C);
    u32(infos, offChemin);
    u32(infos, 0);
    u32(infos, offSuffixe);
    oOctets += infos + volume + iChemin + '\0' + iSuffixe + '\0';
    chaineUnicode(oOctets, u".\\a.txt");
    chaineUnicode(oOctets, u"C:\\test");
    u32(oOctets, 0);
    return oOctets;
}

// A target on a network share: its name, then the path below it.
std::string commeWindowsReseau() {
    // No ID list and no strings are announced, so the target can come from the network block
    // alone.
    std::string oOctets = entete(0x2 | 0x80);
    const std::string nom = "\\\\srv\\partage";
    std::string reseau;
    u32(reseau, 0x14 + static_cast<std::uint32_t>(nom.size() + 1));
    u32(reseau, 0x2);
    u32(reseau, 0x14);
    u32(reseau, 0);
    u32(reseau, 0x00020000);
    reseau += nom + '\0';
    const std::string suffixe = "Olvex\\olvex.exe";
    const std::uint32_t offReseau = 0x1C;
    // "\\srv\partage" has 13 characters, making the network part 20 + 14 = 34 bytes, and the
    // suffix starts at 28 + 34 = 62.
    const std::uint32_t offSuffixe = offReseau + static_cast<std::uint32_t>(reseau.size());
    std::string infos;
    u32(infos, offSuffixe + static_cast<std::uint32_t>(suffixe.size() + 1));
    u32(infos, 0x1C);
    u32(infos, 0x2);
    // The volume and local path offsets stay zero because the flag above announces a network
    // target instead.
    u32(infos, 0);
    u32(infos, 0);
    u32(infos, offReseau);
    u32(infos, offSuffixe);
    oOctets += infos + reseau + suffixe + '\0';
    u32(oOctets, 0);
    return oOctets;
}

TEST(RaccourciWindows, EcritPuisRelu) {
    test::DossierTemp dossier;
    const auto chemin = dossier / "Vorlane Cloud.lnk";
    // The accents check the Unicode path, and the forward slashes must come back as backslashes.
    creerRaccourci("C:/Program Files/Données Été/olvex.exe", chemin, "--silencieux on lanceur", "Agent Olvex");
    const auto lu = decoderRaccourci(test::lireFichier(chemin));
    EXPECT_EQ(lu.cible, "C:\\Program Files\\Données Été\\olvex.exe");
    EXPECT_EQ(lu.arguments, "--silencieux on lanceur");
    EXPECT_EQ(lu.description, "Agent Olvex");
    EXPECT_EQ(lu.styleFenetre, 0u);
    EXPECT_EQ(extraireCheminLnk(chemin), lu.cible);
    // Without arguments nor description the target is all there is.
    creerRaccourci("C:/olvex.exe", chemin);
    const auto nu = decoderRaccourci(test::lireFichier(chemin));
    EXPECT_EQ(nu.cible, "C:\\olvex.exe");
    EXPECT_EQ(nu.arguments, "");
}

TEST(RaccourciWindows, LuCommeWindowsLEcrit) {
    const auto local = decoderRaccourci(commeWindowsLocal("C:\\test\\a.txt", ""));
    EXPECT_EQ(local.cible, "C:\\test\\a.txt");
    EXPECT_EQ(local.styleFenetre, 1u);
    // A local path and its suffix are joined as they stand, the path bringing its own backslash.
    // The network case has to insert one, since the share name ends without it.
    EXPECT_EQ(decoderRaccourci(commeWindowsLocal("C:\\test\\", "a.txt")).cible, "C:\\test\\a.txt");
    EXPECT_EQ(decoderRaccourci(commeWindowsReseau()).cible, "\\\\srv\\partage\\Olvex\\olvex.exe");
}

TEST(RaccourciWindows, FichiersInvalidesRefuses) {
    std::string sansInfos = entete(0x80);
    u32(sansInfos, 0);
    std::string mauvaisClsid = commeWindowsLocal("C:\\a.exe", "");
    // Byte 5 lies inside the 16-byte identifier, which starts right after the 4-byte size.
    mauvaisClsid[5] = 'X';
    std::string horsLimites = commeWindowsLocal("C:\\a.exe", "");
    // 76 bytes of header and 8 of ID list lead to the link information, whose fifth number is the
    // path offset. Its low byte goes from 45 to 127, beyond the 55 bytes of that block.
    horsLimites[0x4C + 8 + 16] = '\x7F';  // local path offset far past the end
    for (const auto& octets : {std::string(), std::string("L\0\0\0", 4), sansInfos, mauvaisClsid, horsLimites})
        EXPECT_EQ(test::titreErreur([&] { decoderRaccourci(octets); }), "Raccourci Windows invalide");
    // Every truncation of a valid file is refused, never read past its end.
    for (const auto& complet : {commeWindowsLocal("C:\\test\\a.txt", ""), commeWindowsReseau(), encoderRaccourci({.cible = "C:\\x.exe", .arguments = "a"})})
        for (std::size_t n = 0; n < complet.size(); ++n) {
            try {
                // The view shares the memory of the complete file, so a read past n would find the
                // real bytes and succeed; the bound on n below is what exposes it.
                const auto lu = decoderRaccourci(std::string_view(complet).substr(0, n));
                // Only the closing extra-data block may be missing.
                EXPECT_GE(n, complet.size() - 4) << n;
                EXPECT_FALSE(lu.cible.empty());
            } catch (const ErreurTraitement& e) {
                EXPECT_EQ(e.accTitre(), "Raccourci Windows invalide") << n;
            }
        }

    test::DossierTemp dossier;
    test::ecrireFichier(dossier / "faux.lnk", "pas un raccourci");
    // The decoder sees only bytes, so the path in the error has to be added by the function that
    // opened the file. A missing file gives its own error code instead of the invalid-shortcut
    // one.
    const auto erreur = test::capturer<ErreurTraitement>([&] { extraireCheminLnk(dossier / "faux.lnk"); });
    EXPECT_EQ(erreur.accPubliques()["chemin"], (dossier / "faux.lnk").generic_string());
    EXPECT_TRUE(test::capturer<ErreurTraitement>([&] { extraireCheminLnk(dossier / "absent.lnk"); })
                    .correspondAuCode(CodeErreur::fichierInexistant));
}

}  // namespace
}  // namespace olvex
