/*
 * Maps each encryption format to its text and back; the reverse lookup goes through `valeur`, so
 * both directions share one set of texts.
 */
#include "crypto/formats_chiffrement.hpp"

namespace olvex {

std::string_view valeur(FormatsChiffrement iFormat) {
    switch (iFormat) {
        case FormatsChiffrement::naclBoxBin: return "NaCl.Box.Bin";
        case FormatsChiffrement::naclBoxBinIndirect: return "NaCl.Box.Bin.Indirect";
        case FormatsChiffrement::fernetBin: break;
    }
    return "Cryptography.Fernet.Bin";
}

// The match is exact and case-sensitive. A new enumerator must also join this list, or its text
// will not be recognised.
std::optional<FormatsChiffrement> formatDepuisTexte(std::string_view iTexte) {
    for (auto format :
         {FormatsChiffrement::fernetBin, FormatsChiffrement::naclBoxBin, FormatsChiffrement::naclBoxBinIndirect})
        if (valeur(format) == iTexte) return format;
    return std::nullopt;
}

bool formatSupporte(std::string_view iTexte) { return formatDepuisTexte(iTexte).has_value(); }

bool estAsymetrique(FormatsChiffrement iFormat) { return iFormat != FormatsChiffrement::fernetBin; }

}  // namespace olvex
