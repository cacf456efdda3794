#include "cible/allocateur.hpp"

#include "commun/traces.hpp"

namespace olvex {

void AllocateurLog::fixerAllocation(std::int64_t iTaille) {
    TRACE_DEBUG("Utilisation du faux Allocateur pour ajuster le buffer à {}", iTaille);
}

void AllocateurLog::liberer(std::int64_t iQuantite) {
    TRACE_DEBUG("Utilisation du faux Allocateur pour libérer {} octets.", iQuantite);
}

std::unique_ptr<InterfaceAllocateur> fonderieAllocateur(const std::filesystem::path& iDossier, std::string_view iSysteme) {
    if (iSysteme == kSystemeWindows) {
        // A missing file is the usual case; any other failure leaves a file the placeholder ignores.
        std::error_code erreur;
        std::filesystem::remove(iDossier / "Reservation", erreur);
        if (erreur) TRACE_AVERTISSEMENT("Réservation {} non effacée : {}", (iDossier / "Reservation").string(), erreur.message());
    }
    return std::make_unique<AllocateurLog>();
}

}  // namespace olvex
