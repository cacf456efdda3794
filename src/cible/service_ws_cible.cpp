/*
 * Passes the authority's role and the method's schemas to the WebSocket service base, fetches the
 * storage authority's certificate from the server's signature registry, and cuts UTF-8 text
 * without splitting a character.
 */
#include "cible/service_ws_cible.hpp"

namespace olvex {

ServiceWsCible::ServiceWsCible(ServeurStockage& ioServeur, AccesServeurStockage iMethode,
                               std::optional<std::string> iGrammaireRequete, GrammaireReponse iGrammaireReponse,
                               bool iRetourneBlobs)
    : InterfaceServiceWebSocket(ioServeur, std::string(valeur(iMethode)), std::move(iGrammaireRequete),
                                {TexteJeton(Role::authoriteStockage)}, std::move(iGrammaireReponse), iRetourneBlobs),
      mServeurStockage(ioServeur) {}

// A missing certificate is raised as a configuration error, so callers get either the text or an
// exception and need no empty check.
std::string ServiceWsCible::certificatAutorite() const {
    auto oCertificat = mServeurStockage.accRegistreSignatures().accCert(PSM::AC, Role::authoriteStockage);
    if (!oCertificat)
        throw ErreurConfiguration({.titre = "Certificat de l'autorité de stockage introuvable",
                                   .details = "Le certificat de l'autorité doit être enregistré pour joindre les "
                                              "autres cibles.",
                                   .specialisation = CodeErreur::parametreManquant});
    return std::move(*oCertificat);
}

// Each turn takes one lead byte and then its continuation bytes, so "été" (5 bytes) cut to 2 gives
// the 3 bytes of "ét". A shorter text comes back whole.
std::string debutTexte(std::string_view iTexte, std::size_t iNombre) {
    std::size_t position = 0;
    for (std::size_t compte = 0; position < iTexte.size() && compte < iNombre; ++compte) {
        ++position;
        // Continuation bytes belong to the character begun before them.
        while (position < iTexte.size() && (static_cast<unsigned char>(iTexte[position]) & 0xC0) == 0x80) ++position;
    }
    return std::string(iTexte.substr(0, position));
}

}  // namespace olvex
