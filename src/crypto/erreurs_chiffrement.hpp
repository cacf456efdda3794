#pragma once
// Errors shared by the codecs and the keyring. They name messages and formats, never keys.
#include <string_view>

namespace olvex {

// "Erreur de décodage du message" for message `iIdMessage` of format `iFormat`.
[[noreturn]] void erreurDecodageMessage(std::string_view iIdMessage, std::string_view iFormat);
// "La clé binaire du trousseau est non définie."
[[noreturn]] void erreurPasDeCle();
// "La Signature expéditeur n'est pas correctement formatée." (a sender key of the wrong form).
[[noreturn]] void erreurSignatureMalFormee();

}  // namespace olvex
