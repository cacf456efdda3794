#pragma once
// The kinds of backup. A volume keeps one kind for all its versions.
#include <array>
#include <string_view>
#include <utility>

namespace olvex {

enum class ModeSauvegarde { fichier_entier, tar_entier, tar_incremental, defini_utilisateur };

// Names shown to users, keyed by the modes' values.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kAffichageTypeSav{{
    {"Fichier_Entier", "Fichier"},
    {"Tar_Entier", "Dossier entier"},
    {"Tar_Incremental", "Dossier par incrément"},
    {"Défini_Utilisateur", "Défini par l'utilisateur"},
}};

// "Fichier_Entier", "Tar_Entier", "Tar_Incremental", "Défini_Utilisateur".
std::string_view valeur(ModeSauvegarde iMode);
// Raises `ErreurEntree` for a text that names no mode.
ModeSauvegarde modeSauvegardeDepuisValeur(std::string_view iValeur);
// The display name of a mode's value; a value from elsewhere that names no mode is shown as is.
std::string_view affichageTypeSav(std::string_view iValeur);
std::string_view affichage(ModeSauvegarde iMode);

}  // namespace olvex
