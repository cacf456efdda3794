#pragma once
// The local block store on Windows: its folder hidden and, with `protectionEffacement`, the
// blocks' folder refusing execution and deletion to the agent's own account (entries that apply
// to files created afterwards; block deletions then fail and are reported as such).
#include "cible/persistance_locale.hpp"
#include "cible/plateforme_stockage.hpp"

namespace olvex {

inline constexpr std::uint32_t kMasqueExecution = 32;                // FILE_EXECUTE
inline constexpr std::uint32_t kMasqueEffacement = 65600;            // DELETE | FILE_DELETE_CHILD
inline constexpr std::uint32_t kMasqueDossiersAutorise = 1442239;
inline constexpr std::uint32_t kMasqueFichiersAutorise = 1966495;

// The entries added to the blocks' folder, in order: execution protection, then deletion protection.
std::vector<EntreeAcl> entreesProtectionEffacement();

class StockageBlocsLocalWindows : public StockageBlocsLocal {
public:
    // Raises the platform error on another system.
    StockageBlocsLocalWindows(std::filesystem::path iDossier, std::shared_ptr<const Trousseau> iTrousseau,
                              std::int64_t iLimiteUtilisateur, bool iProtectionEffacement,
                              PlateformeStockage& ioPlateforme = plateformeStockageSysteme());
};

}  // namespace olvex
