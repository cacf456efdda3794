#pragma once
// The two text forms of binary values (digests, keys) and their file-name mappings.
//
// Text that does not belong to a form's alphabet is refused with an `ErreurEntree`; the text
// itself never appears in the error, since keys travel in these forms too.
#include <string>
#include <string_view>

#include "crypto/octets.hpp"

namespace olvex {

// Lower-case base16; file names are the text itself.
struct SerializationHexadecimale {
    static std::string binaireVersTxt(VueOctets iOctets);
    // Upper- and lower-case digits alike.
    static Octets TxtVersBinaire(std::string_view iTexte);
    static std::string TxtVersNomFichier(std::string_view iTexte);
    static std::string nomFichierVersTxt(std::string_view iNom);
};

// URL-safe base64 (RFC 4648 section 5) without trailing "="; file names are the lower-case
// hexadecimal text of the same bytes.
struct SerializationBase64 {
    static std::string binaireVersTxt(VueOctets iOctets);
    // Padding is optional: it is re-added before decoding.
    static Octets TxtVersBinaire(std::string_view iTexte);
    static std::string TxtVersNomFichier(std::string_view iTexte);
    static std::string nomFichierVersTxt(std::string_view iNom);
};

// URL-safe base64 with its "=" padding: the form of stored keys.
std::string base64AvecRemplissage(VueOctets iOctets);

}  // namespace olvex
