#include "liaison/utf16.hpp"

#include <optional>
#include <utility>

#include "commun/probleme.hpp"

namespace olvex {
namespace {

[[noreturn]] void texteInvalide() {
    throw ErreurEntree({.titre = "Texte UTF-8 invalide",
                        .details = "Le texte ne peut être converti en UTF-16.",
                        .specialisation = CodeErreur::argumentInvalide});
}

void ajouterUtf8(std::string& ioTexte, char32_t iPoint) {
    if (iPoint < 0x80) {
        ioTexte += static_cast<char>(iPoint);
    } else if (iPoint < 0x800) {
        ioTexte += static_cast<char>(0xC0 | (iPoint >> 6));
        ioTexte += static_cast<char>(0x80 | (iPoint & 0x3F));
    } else if (iPoint < 0x10000) {
        ioTexte += static_cast<char>(0xE0 | (iPoint >> 12));
        ioTexte += static_cast<char>(0x80 | ((iPoint >> 6) & 0x3F));
        ioTexte += static_cast<char>(0x80 | (iPoint & 0x3F));
    } else {
        ioTexte += static_cast<char>(0xF0 | (iPoint >> 18));
        ioTexte += static_cast<char>(0x80 | ((iPoint >> 12) & 0x3F));
        ioTexte += static_cast<char>(0x80 | ((iPoint >> 6) & 0x3F));
        ioTexte += static_cast<char>(0x80 | (iPoint & 0x3F));
    }
}

// The code point at `iPosition` and its length in bytes; nothing for a byte sequence that is not
// UTF-8 (overlong forms and surrogates included).
std::optional<std::pair<char32_t, std::size_t>> lirePoint(std::string_view iUtf8, std::size_t iPosition) {
    const auto octet = static_cast<unsigned char>(iUtf8[iPosition]);
    std::size_t suite = 0;
    char32_t point = 0;
    char32_t minimum = 0;
    if (octet < 0x80) return std::pair<char32_t, std::size_t>{octet, 1};
    if ((octet & 0xE0) == 0xC0)
        suite = 1, point = octet & 0x1F, minimum = 0x80;
    else if ((octet & 0xF0) == 0xE0)
        suite = 2, point = octet & 0x0F, minimum = 0x800;
    else if ((octet & 0xF8) == 0xF0)
        suite = 3, point = octet & 0x07, minimum = 0x10000;
    else
        return std::nullopt;
    if (iPosition + suite >= iUtf8.size()) return std::nullopt;
    for (std::size_t k = 1; k <= suite; ++k) {
        const auto c = static_cast<unsigned char>(iUtf8[iPosition + k]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        point = (point << 6) | (c & 0x3F);
    }
    if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
    return std::pair<char32_t, std::size_t>{point, suite + 1};
}

}  // namespace

std::u16string versUtf16(std::string_view iUtf8) {
    std::u16string oTexte;
    oTexte.reserve(iUtf8.size());
    for (std::size_t i = 0; i < iUtf8.size();) {
        const auto point = lirePoint(iUtf8, i);
        if (!point) texteInvalide();
        auto [valeur, longueur] = *point;
        if (valeur >= 0x10000) {
            valeur -= 0x10000;
            oTexte += static_cast<char16_t>(0xD800 + (valeur >> 10));
            oTexte += static_cast<char16_t>(0xDC00 + (valeur & 0x3FF));
        } else {
            oTexte += static_cast<char16_t>(valeur);
        }
        i += longueur;
    }
    return oTexte;
}

std::string utf8Lisible(std::string_view iOctets) {
    std::string oTexte;
    oTexte.reserve(iOctets.size());
    for (std::size_t i = 0; i < iOctets.size();) {
        const auto point = lirePoint(iOctets, i);
        if (!point) {
            ajouterUtf8(oTexte, 0xFFFD);
            ++i;
            continue;
        }
        oTexte.append(iOctets.substr(i, point->second));
        i += point->second;
    }
    return oTexte;
}

std::string depuisUtf16(std::u16string_view iUtf16) {
    std::string oTexte;
    oTexte.reserve(iUtf16.size());
    for (std::size_t i = 0; i < iUtf16.size(); ++i) {
        const char32_t unite = iUtf16[i];
        if (unite >= 0xD800 && unite <= 0xDBFF && i + 1 < iUtf16.size() && iUtf16[i + 1] >= 0xDC00 &&
            iUtf16[i + 1] <= 0xDFFF) {
            ajouterUtf8(oTexte, 0x10000 + ((unite - 0xD800) << 10) + (iUtf16[i + 1] - 0xDC00));
            ++i;
        } else if (unite >= 0xD800 && unite <= 0xDFFF) {
            ajouterUtf8(oTexte, 0xFFFD);
        } else {
            ajouterUtf8(oTexte, unite);
        }
    }
    return oTexte;
}

std::string octetsUtf16Le(std::u16string_view iTexte, bool iMarqueOrdre) {
    std::string oOctets;
    oOctets.reserve(iTexte.size() * 2 + 2);
    if (iMarqueOrdre) oOctets += "\xFF\xFE";
    for (char16_t unite : iTexte) {
        oOctets += static_cast<char>(unite & 0xFF);
        oOctets += static_cast<char>(unite >> 8);
    }
    return oOctets;
}

}  // namespace olvex
