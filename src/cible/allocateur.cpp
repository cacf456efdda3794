/*
 * Traces the sizes it is asked to set or release and keeps no state, so the reported size stays 0.
 */
#include "cible/allocateur.hpp"

#include "commun/traces.hpp"

namespace olvex {

void AllocateurLog::fixerAllocation(std::int64_t iTaille) {
    TRACE_DEBUG("Utilisation du faux Allocateur pour ajuster le buffer à {}", iTaille);
}

void AllocateurLog::liberer(std::int64_t iQuantite) {
    TRACE_DEBUG("Utilisation du faux Allocateur pour libérer {} octets.", iQuantite);
}

std::unique_ptr<InterfaceAllocateur> fonderieAllocateur([[maybe_unused]] const std::filesystem::path& iDossier) {
#ifdef _WIN32
    // With an error code, a missing or locked file does not throw.
    std::error_code ignore;
    std::filesystem::remove(iDossier / "Reservation", ignore);
#endif
    return std::make_unique<AllocateurLog>();
}

}  // namespace olvex
