// QR codes of keyring pages read back by an independent decoder: the SVG is rasterised by
// rsvg-convert (librsvg) and decoded by zbarimg (zbar).
#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/export_trousseau.hpp"
#include "crypto/qr_svg.hpp"
#include "outils/outils_test.hpp"

using namespace olvex;

namespace {

// What zbarimg reads in the SVG image: QR symbols only, bytes as stored (no charset guess).
std::string decoderQr(const test::DossierTemp& iDossier, const std::string& iSvg) {
    // Both file names are fixed, so each call overwrites the images of the previous one. Calls
    // that share a folder must run one after the other.
    const auto svg = iDossier / "qr.svg";
    const auto png = iDossier / "qr.png";
    test::ecrireFichier(svg, iSvg);
    auto rendu = test::executer({"/usr/bin/rsvg-convert", "-o", png.string(), svg.string()});
    EXPECT_EQ(rendu.statut, 0) << rendu.erreur;
    // The order of the -S options matters: the first turns every symbology off, the next turns QR
    // back on. With --raw, the type prefix is left out of the output.
    auto lecture = test::executer({"/usr/bin/zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", "-Sbinary", png.string()});
    EXPECT_EQ(lecture.statut, 0) << lecture.erreur;
    // Removes at most one newline, the one that can follow a symbol in the output, so the result
    // can be compared with the encoded text byte for byte.
    if (!lecture.sortie.empty() && lecture.sortie.back() == '\n') lecture.sortie.pop_back();
    return lecture.sortie;
}

// The SVG images embedded in a page as base64 data URIs.
std::vector<std::string> imagesSvg(const std::string& iHtml) {
    constexpr std::string_view kPrefixe = "data:image/svg+xml;base64,";
    std::vector<std::string> oImages;
    // Each search restarts just after the previous prefix, which moves the loop forward even when
    // an image is empty.
    for (auto debut = iHtml.find(kPrefixe); debut != std::string::npos; debut = iHtml.find(kPrefixe, debut)) {
        debut += kPrefixe.size();
        const auto fin = iHtml.find('"', debut);
        const auto b64 = iHtml.substr(debut, fin - debut);
        // Base64 text is always longer than what it encodes (8 characters give at most 6 bytes),
        // so this buffer is large enough. It is cut to the real size after decoding.
        std::string image(b64.size(), '\0');
        std::size_t taille = 0;
        // No characters are skipped and no end pointer is given, so sodium accepts the text only
        // if all of it is valid, padded, standard base64. A stray space or line break is an error.
        EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(image.data()), image.size(), b64.data(), b64.size(),
                                    nullptr, &taille, nullptr, sodium_base64_VARIANT_ORIGINAL),
                  0);
        image.resize(taille);
        oImages.push_back(image);
    }
    return oImages;
}

}  // namespace

TEST(InteropQr, LeQrDeLaPageRedonneLeTrousseau) {
    test::DossierTemp dossier;
    for (bool master : {false, true}) {
        SCOPED_TRACE(master ? "master" : "utilisateur");
        Trousseau trousseau;
        trousseau.ajouterCleAleatoire();
        const auto texte = trousseau.serialiserExport();
        // One page is built from the keyring, the other from its exported text. Both must carry
        // the same export in their QR code.
        const auto html = master ? trousseauMasterVersHtml("compte", trousseau) : trousseauVersHtml("compte", texte);
        std::vector<std::string> lus;
        // A page may embed other SVG images, so only those with the black path of a QR code are
        // decoded. Comparing with a list of one then also requires exactly one code per page.
        for (const auto& svg : imagesSvg(html))
            if (svg.find("<path fill=\"#000000\"") != std::string::npos) lus.push_back(decoderQr(dossier, svg));
        EXPECT_EQ(lus, std::vector<std::string>{texte});
    }
}

TEST(InteropQr, TextesDeToutesTailles) {
    test::DossierTemp dossier;
    // From one byte to 903, so the codes differ greatly in size. The accented text has characters
    // of two and three bytes, which come back intact only if no step converts the character set.
    for (const std::string texte : {std::string("a"), std::string("UmFuZG9tMzIuUm9vdEtleSB4eXo"),
                                    std::string("mélange d'octets UTF-8 : ü €"), std::string(900, 'Q') + "fin"}) {
        SCOPED_TRACE(texte.substr(0, 40));
        EXPECT_EQ(decoderQr(dossier, qrCodeSvg(texte)), texte);
    }
}
