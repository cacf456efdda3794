/*
 * Converts bytes to hexadecimal or URL-safe base64 and back with libsodium. The encoders size a
 * string to include the NUL that libsodium writes, then drop it; the decoders fill a vector and
 * turn a refusal into an error through echecDecodage. File names reuse these conversions:
 * hexadecimal text is its own name, while base64 text is decoded and written again as hexadecimal.
 */
#include "crypto/serialisation.hpp"

#include <sodium.h>

#include "commun/probleme.hpp"

namespace olvex {
namespace {

[[noreturn]] void echecDecodage(std::string_view iForme, std::size_t iLongueur) {
    throw ErreurEntree({.titre = "Erreur de décodage du texte",
                        .details = "Le texte n'est pas " + std::string(iForme) + " valide.",
                        .privees = Json{{"longueur", iLongueur}},
                        .specialisation = CodeErreur::argumentInvalide});
}

const unsigned char* brut(VueOctets iOctets) { return reinterpret_cast<const unsigned char*>(iOctets.data()); }

std::string versBase64(VueOctets iOctets, int iVariante) {
    // The computed length counts the NUL and depends on the variant: 32 bytes need 44 unpadded or
    // 45 padded, so one pop_back leaves 43 or 44 characters.
    std::string oTexte(sodium_base64_ENCODED_LEN(iOctets.size(), iVariante), '\0');
    sodium_bin2base64(oTexte.data(), oTexte.size(), brut(iOctets), iOctets.size(), iVariante);
    oTexte.pop_back();  // the terminating NUL written by libsodium
    return oTexte;
}

}  // namespace

std::string SerializationHexadecimale::binaireVersTxt(VueOctets iOctets) {
    std::string oTexte(iOctets.size() * 2 + 1, '\0');
    sodium_bin2hex(oTexte.data(), oTexte.size(), brut(iOctets), iOctets.size());
    oTexte.pop_back();
    return oTexte;
}

Octets SerializationHexadecimale::TxtVersBinaire(std::string_view iTexte) {
    // libsodium takes no null buffer, which is what an empty vector gives.
    if (iTexte.empty()) return {};
    Octets oOctets(iTexte.size() / 2);
    std::size_t lus = 0;
    // Without an end pointer, libsodium refuses odd lengths and any character outside the digits.
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(oOctets.data()), oOctets.size(), iTexte.data(), iTexte.size(),
                       nullptr, &lus, nullptr) != 0 ||
        lus != oOctets.size())
        echecDecodage("de l'hexadécimal", iTexte.size());
    return oOctets;
}

std::string SerializationHexadecimale::TxtVersNomFichier(std::string_view iTexte) { return std::string(iTexte); }

std::string SerializationHexadecimale::nomFichierVersTxt(std::string_view iNom) { return std::string(iNom); }

std::string SerializationBase64::binaireVersTxt(VueOctets iOctets) {
    return versBase64(iOctets, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

Octets SerializationBase64::TxtVersBinaire(std::string_view iTexte) {
    // libsodium takes no null buffer, which is what an empty vector gives.
    if (iTexte.empty()) return {};
    std::string complet(iTexte);
    // Completes the length to a multiple of 4: 43 characters get one "=", 44 get none. A length of
    // 5 gets three, which no valid text has, so decoding refuses it.
    complet.append((4 - complet.size() % 4) % 4, '=');
    Octets oOctets(complet.size() / 4 * 3);
    std::size_t lus = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(oOctets.data()), oOctets.size(), complet.data(),
                          complet.size(), nullptr, &lus, nullptr, sodium_base64_VARIANT_URLSAFE) != 0)
        echecDecodage("de la base64 URL", iTexte.size());
    // The vector was sized for full groups, 33 bytes for 44 characters; with one "=" only 32 are
    // real, so the surplus is cut.
    oOctets.resize(lus);
    return oOctets;
}

std::string SerializationBase64::TxtVersNomFichier(std::string_view iTexte) {
    return SerializationHexadecimale::binaireVersTxt(TxtVersBinaire(iTexte));
}

std::string SerializationBase64::nomFichierVersTxt(std::string_view iNom) {
    // Padding does not survive the round trip: TQ== becomes the name 4d, which gives back TQ.
    return binaireVersTxt(SerializationHexadecimale::TxtVersBinaire(iNom));
}

std::string base64AvecRemplissage(VueOctets iOctets) { return versBase64(iOctets, sodium_base64_VARIANT_URLSAFE); }

}  // namespace olvex
