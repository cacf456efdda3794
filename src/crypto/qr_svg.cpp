/*
 * Turns a text into a QR code and writes it out as a standalone SVG string. libqrencode computes
 * the module matrix, which is then scanned row by row, each run of dark modules becoming a closed
 * rectangle in a single path. Sizes are scaled from modules to pixels, with the quiet zone added
 * on every side.
 */
#include "crypto/qr_svg.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "commun/probleme.hpp"

namespace olvex {
namespace {

// The matrix is allocated by the C library and must go back through QRcode_free, including when an
// exception interrupts the drawing.
struct LibererQr {
    void operator()(QRcode* iQr) const { QRcode_free(iQr); }
};

}  // namespace

std::string qrCodeSvg(std::string_view iTexte) {
    // Version 0 lets libqrencode pick the smallest version that holds the data.
    std::unique_ptr<QRcode, LibererQr> qr(QRcode_encodeData(static_cast<int>(iTexte.size()),
                                                            reinterpret_cast<const unsigned char*>(iTexte.data()), 0,
                                                            QR_ECLEVEL_H));
    if (!qr) {
        // Saved at once, because building the error below may allocate and change errno.
        const int code = errno;
        throw ErreurTraitement({.titre = "Le QR code du trousseau n'a pas pu être généré.",
                                .details = code == ERANGE ? "Le texte est trop long pour un QR code." : "",
                                .privees = Json{{"longueur", iTexte.size()}, {"errno", code}}});
    }

    const int largeur = qr->width;
    // The margin counts on both sides: a 21-module code gives (21 + 2 * 4) * 10 = 290 pixels.
    const int cote = (largeur + 2 * kMargeQr) * kTailleModuleQr;
    const std::string texteCote = std::to_string(cote);
    std::string oSvg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + texteCote +
                       "\" height=\"" + texteCote + "\" viewBox=\"0 0 " + texteCote + " " + texteCote +
                       "\" shape-rendering=\"crispEdges\">\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
                       "<path fill=\"#000000\" d=\"";
    // One rectangle per horizontal run of dark modules keeps the path short.
    for (int y = 0; y < largeur; ++y) {
        // The matrix is stored row after row, one byte per module.
        const unsigned char* ligne = qr->data + static_cast<std::ptrdiff_t>(y) * largeur;
        for (int x = 0; x < largeur;) {
            // Only the lowest bit tells dark from light; libqrencode uses the others to describe
            // the module's function.
            if (!(ligne[x] & 1)) {
                ++x;
                continue;
            }
            // A run covering modules 0 to 6 of row 0 gives "M40,40h70v10h-70z".
            const int debut = x;
            while (x < largeur && (ligne[x] & 1)) ++x;
            const int longueur = (x - debut) * kTailleModuleQr;
            oSvg += "M" + std::to_string((debut + kMargeQr) * kTailleModuleQr) + "," +
                    std::to_string((y + kMargeQr) * kTailleModuleQr) + "h" + std::to_string(longueur) + "v" +
                    std::to_string(kTailleModuleQr) + "h-" + std::to_string(longueur) + "z";
        }
    }
    oSvg += "\"/>\n</svg>\n";
    return oSvg;
}

}  // namespace olvex
