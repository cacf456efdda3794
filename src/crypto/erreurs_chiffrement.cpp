/*
 * Builds and throws the exceptions shared by the encryption code, each with a fixed title and its
 * own error code, so that callers can tell the cases apart without reading the text.
 */
#include "crypto/erreurs_chiffrement.hpp"

#include "commun/probleme.hpp"

namespace olvex {

void erreurDecodageMessage(std::string_view iIdMessage, std::string_view iFormat) {
    // The identifier appears in the details, while the format goes into the private fields.
    throw ErreurTraitement({.titre = "Erreur de décodage du message",
                            .details = "Le décodage du message d'identifiant '" + std::string(iIdMessage) +
                                       "' a échoué.",
                            .privees = Json{{"type_chiffrement", iFormat}},
                            .specialisation = CodeErreur::erreurDechiffrement});
}

void erreurPasDeCle() {
    throw ErreurTraitement({.titre = "La clé binaire du trousseau est non définie.",
                            .specialisation = CodeErreur::trousseauPasDeCle});
}

// An ErreurEntree, unlike the two above: the input is at fault, not the processing.
void erreurSignatureMalFormee() {
    throw ErreurEntree({.titre = "La Signature expéditeur n'est pas correctement formatée.",
                        .specialisation = CodeErreur::chiffrementNaClSignatureMalFormee});
}

}  // namespace olvex
