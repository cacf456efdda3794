/*
 * Compares, lower-cases, cleans, splits and joins text, filters dictionaries by key, and decides
 * whether a file name is excluded. The functions keep no changing state between calls and return
 * new values, leaving their inputs untouched. Case conversion depends on the process's C locale,
 * while `sanitiserCh` decodes UTF-8 by itself. `fichierEstExclu` relies on `enMinuscules` for its
 * name test.
 */
#include "commun/texte.hpp"

#include <algorithm>
#include <cctype>

namespace olvex {

bool egalSansCasse(std::string_view iA, std::string_view iB) {
    // The sizes are compared first because `std::equal` would otherwise read past the end of a
    // shorter `iB`. The casts matter too: `std::tolower` is undefined for negative values.
    return iA.size() == iB.size() && std::equal(iA.begin(), iA.end(), iB.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

std::string enMinuscules(std::string_view iTexte) {
    // Full Unicode lower-casing through the C.UTF-8 locale's wide conversion.
    std::mbstate_t etat{};
    std::wstring large;
    const char* src = iTexte.data();
    std::size_t reste = iTexte.size();
    while (reste > 0) {
        wchar_t wc;
        std::size_t n = std::mbrtowc(&wc, src, reste, &etat);
        // -1 means an invalid sequence and -2 one cut off at the end of the text. Either way the
        // partial result is dropped and the whole input is converted again byte by byte.
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            // Not valid UTF-8 in this locale: fall back to ASCII lower-casing.
            std::string oTexte(iTexte);
            std::transform(oTexte.begin(), oTexte.end(), oTexte.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            return oTexte;
        }
        // `mbrtowc` returns 0 for a NUL character; without this step the loop would never advance
        // past it.
        if (n == 0) n = 1;
        large.push_back(static_cast<wchar_t>(std::towlower(static_cast<wint_t>(wc))));
        src += n;
        reste -= n;
    }
    std::string oTexte;
    std::mbstate_t etatSortie{};
    char tampon[MB_LEN_MAX];
    for (wchar_t wc : large) {
        std::size_t n = std::wcrtomb(tampon, wc, &etatSortie);
        // A character the locale can't encode is left out of the result.
        if (n == static_cast<std::size_t>(-1)) continue;
        oTexte.append(tampon, n);
    }
    return oTexte;
}

// Keeps only the listed keys; one missing from `iDict` is skipped, not added as null.
Json reduireDict(const Json& iDict, const std::vector<std::string>& iCles) {
    Json oDict = Json::object();
    for (const auto& cle : iCles)
        if (auto it = iDict.find(cle); it != iDict.end()) oDict[cle] = *it;
    return oDict;
}

// The complement of `reduireDict`: listed keys are dropped and the others are copied.
Json filtrerDict(const Json& iDict, const std::vector<std::string>& iCles) {
    Json oDict = Json::object();
    for (const auto& [cle, valeur] : iDict.items())
        if (std::find(iCles.begin(), iCles.end(), cle) == iCles.end()) oDict[cle] = valeur;
    return oDict;
}

std::string removesuffix(std::string_view iTexte, std::string_view iSuffixe) {
    // Removes the suffix once at most: "a.gz.gz" without ".gz" gives "a.gz".
    if (!iSuffixe.empty() && iTexte.ends_with(iSuffixe)) iTexte.remove_suffix(iSuffixe.size());
    return std::string(iTexte);
}

// Keeps a character when at least one test accepts it, and replaces each rejected character once,
// however many bytes it has. With the default tests ASCII stays, and "é", two bytes long, becomes
// a single replacement.
std::string sanitiserCh(std::string_view iTexte, const std::vector<TestCaractere>& iTests,
                        std::string_view iRemplacement) {
    static const std::vector<TestCaractere> kTestsDefaut{
        [](char32_t c) { return c >= U'0' && c <= U'9'; },
        [](char32_t c) { return c < 0x80; },
    };
    const auto& tests = iTests.empty() ? kTestsDefaut : iTests;
    std::string oTexte;
    for (std::size_t i = 0; i < iTexte.size();) {
        auto octet = static_cast<unsigned char>(iTexte[i]);
        std::size_t longueur = octet < 0x80 ? 1 : octet < 0xE0 ? 2 : octet < 0xF0 ? 3 : 4;
        // A sequence cut short by the end of the text must not be read beyond it.
        longueur = std::min(longueur, iTexte.size() - i);
        char32_t point = octet;
        if (longueur > 1) {
            // Strips the length bits from the lead byte, then adds six bits per following byte.
            // For "é" (C3 A9), C3 & 1F is 3, and 3 << 6 | 29 gives E9.
            point = octet & (0xFF >> (longueur + 1));
            for (std::size_t k = 1; k < longueur; ++k) point = (point << 6) | (iTexte[i + k] & 0x3F);
        }
        bool garde = std::any_of(tests.begin(), tests.end(), [&](const auto& test) { return test(point); });
        if (garde)
            oTexte.append(iTexte.substr(i, longueur));
        else
            oTexte.append(iRemplacement);
        i += longueur;
    }
    return oTexte;
}

bool fichierEstExclu(const std::filesystem::path& iChemin, const std::vector<std::string>& iNomsExclus,
                     const std::vector<std::string>& iExtensionsExclues) {
    const std::string nom = iChemin.filename().string();
    const std::string nomMinuscule = enMinuscules(nom);
    // The name is lower-cased before the search, so the entries of `iNomsExclus` must be in lower
    // case to match.
    if (std::find(iNomsExclus.begin(), iNomsExclus.end(), nomMinuscule) != iNomsExclus.end()) return true;
    // The suffixes of a name: every ".part" after the first character that is not a dot
    // ("a.tar.gz" gives ".tar.gz"; ".bashrc" has none).
    auto debut = nom.find_first_not_of('.');
    if (debut == std::string::npos) return false;
    auto point = nom.find('.', debut);
    if (point == std::string::npos) return false;
    const std::string suffixes = nom.substr(point);
    if (suffixes.ends_with('.')) return false;
    // Extensions are given without their leading dot and must equal the whole chain of suffixes,
    // with case respected: "a.tar.gz" matches "tar.gz" but not "gz".
    return std::any_of(iExtensionsExclues.begin(), iExtensionsExclues.end(),
                       [&](const std::string& ext) { return suffixes == "." + ext; });
}

// Gives one part more than there are separators, keeping empty ones: "a,,b" yields "a", "" and
// "b", and an empty text yields one empty part.
std::vector<std::string> decouper(std::string_view iTexte, char iSeparateur) {
    std::vector<std::string> oParties;
    std::size_t debut = 0;
    while (true) {
        auto fin = iTexte.find(iSeparateur, debut);
        // Without a further separator `fin` is `npos`, and `substr` cuts the oversized length at
        // the end of the text.
        oParties.emplace_back(iTexte.substr(debut, fin - debut));
        if (fin == std::string_view::npos) break;
        debut = fin + 1;
    }
    return oParties;
}

// Undoes `decouper` when given the same separator; an empty list gives an empty text.
std::string joindre(const std::vector<std::string>& iParties, std::string_view iSeparateur) {
    std::string oTexte;
    for (std::size_t i = 0; i < iParties.size(); ++i) {
        if (i) oTexte += iSeparateur;
        oTexte += iParties[i];
    }
    return oTexte;
}

}  // namespace olvex
