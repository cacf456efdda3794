#pragma once
// Space reservation for a storage target's blocks. Only the placeholder exists: it reserves
// nothing on disk and only traces what it was asked.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "commun/dossiers_plateforme.hpp"

namespace olvex {

class InterfaceAllocateur {
public:
    virtual ~InterfaceAllocateur() = default;
    virtual void fixerAllocation(std::int64_t iTaille) = 0;
    virtual void liberer(std::int64_t iQuantite) = 0;
    // The size reserved at the moment.
    virtual std::int64_t tailleActuelle() const = 0;
};

class AllocateurLog : public InterfaceAllocateur {
public:
    void fixerAllocation(std::int64_t iTaille) override;
    void liberer(std::int64_t iQuantite) override;
    std::int64_t tailleActuelle() const override { return 0; }
};

// The allocator of the folder `iDossier`; on Windows a leftover reservation file is removed first.
std::unique_ptr<InterfaceAllocateur> fonderieAllocateur(const std::filesystem::path& iDossier,
                                                        std::string_view iSysteme = kSystemeCourant);

}  // namespace olvex
