/*
 * Writes JSON documents as text in two layouts, reads them back from text or raw bytes, and
 * escapes text for markup. Both writers walk the document recursively and append to one string,
 * handling plain strings and integers directly and leaving escapes and floating-point numbers to
 * the JSON library. The byte decoder first works out the encoding, converts UTF-16 and UTF-32 to
 * UTF-8, then parses. Malformed input is reported by exceptions.
 */
#include "commun/codec.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include <stdexcept>

namespace olvex {
namespace {

// Text that JSON writes as it stands between quotes: printable ASCII without quote or backslash.
// Anything else goes through the library's escaping.
bool texteSansEchappement(std::string_view iTexte) {
    // Bytes of 0x80 and above fail this test whether char is signed (negative, below 0x20) or
    // unsigned (not below 0x7F), so non-ASCII text reaches the library, which checks its UTF-8.
    return std::ranges::all_of(iTexte, [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

void ecrireTexte(const std::string& iTexte, bool iAscii, std::string& ioSortie) {
    if (texteSansEchappement(iTexte)) {
        ioSortie += '"';
        ioSortie += iTexte;
        ioSortie += '"';
        return;
    }
    ioSortie += Json(iTexte).dump(-1, ' ', iAscii, Json::error_handler_t::strict);
}

void ecrireScalaire(const Json& iValeur, bool iAscii, std::string& ioSortie) {
    switch (iValeur.type()) {
        case Json::value_t::string:
            ecrireTexte(iValeur.get_ref<const std::string&>(), iAscii, ioSortie);
            return;
        case Json::value_t::number_integer:
            ioSortie += std::to_string(iValeur.get<std::int64_t>());
            return;
        // Unsigned values need their own case: read as a signed 64-bit integer,
        // 18446744073709551615 would come out as -1.
        case Json::value_t::number_unsigned:
            ioSortie += std::to_string(iValeur.get<std::uint64_t>());
            return;
        case Json::value_t::boolean:
            ioSortie += iValeur.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::null:
            ioSortie += "null";
            return;
        default:
            ioSortie += iValeur.dump(-1, ' ', iAscii, Json::error_handler_t::strict);
    }
}

// Puts a space after each comma and colon, which the library's own compact dump does not: {"a": 1,
// "b": [2, 3]}. Members keep the document's order, and an empty container gives {} or [].
void ecrireCompact(const Json& iValeur, bool iAscii, std::string& ioSortie) {
    switch (iValeur.type()) {
        case Json::value_t::object: {
            ioSortie += '{';
            bool premier = true;
            for (auto it = iValeur.begin(); it != iValeur.end(); ++it) {
                if (!premier) ioSortie += ", ";
                premier = false;
                ecrireTexte(it.key(), iAscii, ioSortie);
                ioSortie += ": ";
                ecrireCompact(it.value(), iAscii, ioSortie);
            }
            ioSortie += '}';
            break;
        }
        case Json::value_t::array: {
            ioSortie += '[';
            bool premier = true;
            for (const auto& element : iValeur) {
                if (!premier) ioSortie += ", ";
                premier = false;
                ecrireCompact(element, iAscii, ioSortie);
            }
            ioSortie += ']';
            break;
        }
        default:
            ecrireScalaire(iValeur, iAscii, ioSortie);
    }
}

// The layout of the library's four-space dump, keys sorted by their bytes (for UTF-8, code-point
// order), written straight from the ordered document.
void ecrireHumain(const Json& iValeur, std::size_t iRetrait, std::string& ioSortie) {
    // iRetrait is the indentation of the line where the container opens: its members sit four
    // spaces further in, and its closing bracket returns to iRetrait.
    constexpr std::size_t kPas = 4;
    switch (iValeur.type()) {
        case Json::value_t::object: {
            if (iValeur.empty()) {
                ioSortie += "{}";
                return;
            }
            // Pointers are sorted rather than members, so the document is neither copied nor
            // reordered.
            std::vector<std::pair<const std::string*, const Json*>> membres;
            membres.reserve(iValeur.size());
            for (auto it = iValeur.begin(); it != iValeur.end(); ++it) membres.emplace_back(&it.key(), &it.value());
            std::ranges::sort(membres, [](const auto& a, const auto& b) { return *a.first < *b.first; });
            ioSortie += "{\n";
            for (std::size_t i = 0; i < membres.size(); ++i) {
                if (i > 0) ioSortie += ",\n";
                ioSortie.append(iRetrait + kPas, ' ');
                ecrireTexte(*membres[i].first, false, ioSortie);
                ioSortie += ": ";
                ecrireHumain(*membres[i].second, iRetrait + kPas, ioSortie);
            }
            ioSortie += '\n';
            ioSortie.append(iRetrait, ' ');
            ioSortie += '}';
            return;
        }
        case Json::value_t::array: {
            if (iValeur.empty()) {
                ioSortie += "[]";
                return;
            }
            ioSortie += "[\n";
            bool premier = true;
            for (const auto& element : iValeur) {
                if (!premier) ioSortie += ",\n";
                premier = false;
                ioSortie.append(iRetrait + kPas, ' ');
                ecrireHumain(element, iRetrait + kPas, ioSortie);
            }
            ioSortie += '\n';
            ioSortie.append(iRetrait, ' ');
            ioSortie += ']';
            return;
        }
        case Json::value_t::binary:
            // Laid out as the library lays out the object it dumps for bytes.
            ecrireHumain(Json::parse(iValeur.dump()), iRetrait, ioSortie);
            return;
        default:
            ecrireScalaire(iValeur, false, ioSortie);
    }
}

// Surrogates and values above 0x10FFFF have no UTF-8 form and are refused. The lead byte takes the
// high bits and each following byte takes six more: 0x20AC gives 0x2 after the shift by 12, then
// 0x02 and 0x2C, hence E2 82 AC.
void ajouterUtf8(char32_t iPoint, std::string& ioSortie) {
    if (iPoint > 0x10FFFF || (iPoint >= 0xD800 && iPoint <= 0xDFFF))
        throw std::invalid_argument("point de code invalide dans le JSON");
    if (iPoint < 0x80) {
        ioSortie += static_cast<char>(iPoint);
    } else if (iPoint < 0x800) {
        ioSortie += static_cast<char>(0xC0 | (iPoint >> 6));
        ioSortie += static_cast<char>(0x80 | (iPoint & 0x3F));
    } else if (iPoint < 0x10000) {
        ioSortie += static_cast<char>(0xE0 | (iPoint >> 12));
        ioSortie += static_cast<char>(0x80 | ((iPoint >> 6) & 0x3F));
        ioSortie += static_cast<char>(0x80 | (iPoint & 0x3F));
    } else {
        ioSortie += static_cast<char>(0xF0 | (iPoint >> 18));
        ioSortie += static_cast<char>(0x80 | ((iPoint >> 12) & 0x3F));
        ioSortie += static_cast<char>(0x80 | ((iPoint >> 6) & 0x3F));
        ioSortie += static_cast<char>(0x80 | (iPoint & 0x3F));
    }
}

std::string depuisUtf16(std::span<const std::uint8_t> iOctets, bool iGrandBoutiste) {
    if (iOctets.size() % 2 != 0) throw std::invalid_argument("longueur UTF-16 impaire");
    std::string oTexte;
    auto unite = [&](std::size_t i) -> char16_t {
        return iGrandBoutiste ? static_cast<char16_t>((iOctets[i] << 8) | iOctets[i + 1])
                              : static_cast<char16_t>((iOctets[i + 1] << 8) | iOctets[i]);
    };
    for (std::size_t i = 0; i < iOctets.size(); i += 2) {
        char32_t point = unite(i);
        if (point >= 0xD800 && point <= 0xDBFF) {
            // The low half ends at byte i + 3, so that index must exist. A low half with no high
            // half before it skips this branch and is refused by ajouterUtf8.
            if (i + 3 >= iOctets.size())
                throw std::invalid_argument("paire de substitution UTF-16 tronquée");
            char32_t bas = unite(i + 2);
            if (bas < 0xDC00 || bas > 0xDFFF) throw std::invalid_argument("paire de substitution UTF-16 invalide");
            // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The extra step of i then passes over the low half.
            point = 0x10000 + ((point - 0xD800) << 10) + (bas - 0xDC00);
            i += 2;
        }
        ajouterUtf8(point, oTexte);
    }
    return oTexte;
}

std::string depuisUtf32(std::span<const std::uint8_t> iOctets, bool iGrandBoutiste) {
    if (iOctets.size() % 4 != 0) throw std::invalid_argument("longueur UTF-32 invalide");
    std::string oTexte;
    for (std::size_t i = 0; i < iOctets.size(); i += 4) {
        // The bytes are widened to char32_t before shifting, so a top byte of 0x80 or more does
        // not land in the sign bit of an int. Out-of-range results are refused by ajouterUtf8.
        char32_t point = iGrandBoutiste
            ? (char32_t(iOctets[i]) << 24) | (char32_t(iOctets[i + 1]) << 16) | (char32_t(iOctets[i + 2]) << 8) | iOctets[i + 3]
            : (char32_t(iOctets[i + 3]) << 24) | (char32_t(iOctets[i + 2]) << 16) | (char32_t(iOctets[i + 1]) << 8) | iOctets[i];
        ajouterUtf8(point, oTexte);
    }
    return oTexte;
}

}  // namespace

std::string Codec::encoder(const Json& iValeur, bool iAscii) {
    std::string oTexte;
    ecrireCompact(iValeur, iAscii, oTexte);
    return oTexte;
}

std::string Codec::encoder_humain(const Json& iValeur) {
    std::string oTexte;
    ecrireHumain(iValeur, 0, oTexte);
    return oTexte;
}

// Takes the text as UTF-8; bytes in an unknown encoding belong in the other overload. Empty or
// malformed text throws the library's parse error.
Json Codec::decoder(std::string_view iTexte) { return Json::parse(iTexte); }

Json Codec::decoder(std::span<const std::byte> iOctets) {
    std::span<const std::uint8_t> o(reinterpret_cast<const std::uint8_t*>(iOctets.data()), iOctets.size());
    auto commencePar = [&](std::initializer_list<std::uint8_t> iPrefixe) {
        return o.size() >= iPrefixe.size() && std::equal(iPrefixe.begin(), iPrefixe.end(), o.begin());
    };
    // Byte-order marks first, then the pattern of zero bytes in the first four octets.
    if (commencePar({0x00, 0x00, 0xFE, 0xFF})) return Json::parse(depuisUtf32(o.subspan(4), true));
    // Must come before the UTF-16 test below: this mark begins with FF FE, so the shorter test
    // would also match and read the text in two-byte units.
    if (commencePar({0xFF, 0xFE, 0x00, 0x00})) return Json::parse(depuisUtf32(o.subspan(4), false));
    if (commencePar({0xEF, 0xBB, 0xBF})) return Json::parse(o.subspan(3));
    if (commencePar({0xFE, 0xFF})) return Json::parse(depuisUtf16(o.subspan(2), true));
    if (commencePar({0xFF, 0xFE})) return Json::parse(depuisUtf16(o.subspan(2), false));
    if (o.size() >= 4) {
        // Without a mark, the zero bytes around a leading ASCII character show the width and byte
        // order: an opening brace is 00 00 00 7B or 7B 00 00 00 in UTF-32. These tests precede the
        // two-byte ones because 7B 00 00 00 also fits the little-endian UTF-16 pattern.
        if (!o[0] && !o[1] && !o[2] && o[3]) return Json::parse(depuisUtf32(o, true));
        if (o[0] && !o[1] && !o[2] && !o[3]) return Json::parse(depuisUtf32(o, false));
    }
    if (o.size() >= 2) {
        // Two bytes are enough here, so a one-digit document such as 37 00 is recognized as
        // little-endian UTF-16.
        if (!o[0] && o[1]) return Json::parse(depuisUtf16(o, true));
        if (o[0] && !o[1]) return Json::parse(depuisUtf16(o, false));
    }
    // Anything else is parsed as UTF-8, including empty input, which throws a parse error.
    return Json::parse(o);
}

// Works in a single pass over the input, so the ampersands it writes are not escaped again. Text
// that is already escaped gets a second layer, so it should be applied only once. Both kinds of
// quotes are replaced, which lets the result stand in a quoted attribute as well as in element
// text.
std::string echapperBalisage(std::string_view iTexte) {
    std::string oTexte;
    oTexte.reserve(iTexte.size());
    for (char c : iTexte) {
        switch (c) {
            case '&': oTexte += "&amp;"; break;
            case '<': oTexte += "&lt;"; break;
            case '>': oTexte += "&gt;"; break;
            case '"': oTexte += "&quot;"; break;
            case '\'': oTexte += "&#39;"; break;
            default: oTexte += c;
        }
    }
    return oTexte;
}

}  // namespace olvex
