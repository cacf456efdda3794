/*
 * Converts backup modes to and from their text and display name through the table
 * `kAffichageTypeSav`. Conversions from a mode use its enum value as the table index, so the table
 * must keep the enum's order.
 */
#include "sauvegarde/mode_sauvegarde.hpp"

#include <algorithm>
#include <string>

#include "commun/probleme.hpp"

namespace olvex {
namespace {

constexpr std::array<ModeSauvegarde, 4> kModes{ModeSauvegarde::fichier_entier, ModeSauvegarde::tar_entier,
                                               ModeSauvegarde::tar_incremental, ModeSauvegarde::defini_utilisateur};

}  // namespace

std::string_view valeur(ModeSauvegarde iMode) { return kAffichageTypeSav[static_cast<std::size_t>(iMode)].first; }

ModeSauvegarde modeSauvegardeDepuisValeur(std::string_view iValeur) {
    // A mode absent from `kModes` would be refused here even with an entry in the table. The match
    // is exact, case and accents included.
    for (auto mode : kModes)
        if (valeur(mode) == iValeur) return mode;
    throw ErreurEntree({.titre = "Mode de sauvegarde inconnu",
                        .details = "Mode de sauvegarde inconnu : " + std::string(iValeur),
                        .publiques = Json{{"mode_sauvegarde", std::string(iValeur)}}});
}

std::string_view affichageTypeSav(std::string_view iValeur) {
    auto it = std::ranges::find(kAffichageTypeSav, iValeur, &std::pair<std::string_view, std::string_view>::first);
    // For an unknown value the result views the caller's own text and lives no longer than it.
    return it == kAffichageTypeSav.end() ? iValeur : it->second;
}

std::string_view affichage(ModeSauvegarde iMode) { return kAffichageTypeSav[static_cast<std::size_t>(iMode)].second; }

}  // namespace olvex
