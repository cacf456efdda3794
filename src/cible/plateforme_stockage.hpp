#pragma once
// What the Windows block store asks of the system: the "hidden" attribute on its folder, and
// access-control entries on the blocks' folder for the account that runs the agent. The real
// layer does it on Windows and raises the platform error elsewhere; tests give a fake.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace olvex {

struct EntreeAcl {
    bool refus = false;  // access-denied, else access-allowed
    std::uint32_t masque = 0;
    std::uint32_t heritage = 0;  // inheritance flags

    bool operator==(const EntreeAcl&) const = default;
};

inline constexpr std::uint32_t kHeritageObjets = 0x1;
inline constexpr std::uint32_t kHeritageConteneurs = 0x2;
inline constexpr std::uint32_t kHeritageSeulement = 0x8;

class PlateformeStockage {
public:
    virtual ~PlateformeStockage() = default;

    virtual std::string_view systeme() const = 0;
    virtual void masquerDossier(const std::filesystem::path& iDossier) = 0;
    // Adds the entries, in this order, for the running account to the folder's discretionary
    // list (revision "DS"), and writes the list back.
    virtual void ajouterEntreesAcl(const std::filesystem::path& iDossier, const std::vector<EntreeAcl>& iEntrees) = 0;
};

PlateformeStockage& plateformeStockageSysteme();

}  // namespace olvex
