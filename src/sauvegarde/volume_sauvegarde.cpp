/*
 * Guards run on the central server's JSON description of a volume before a new version is added to
 * it. One refuses a backup mode that differs from the recorded one, the other derives the last
 * version's number from the length of the version list. Both treat a value that is not an object
 * as an absent volume, so a first backup passes without an error.
 */
#include "sauvegarde/volume_sauvegarde.hpp"

#include <fmt/format.h>

#include "commun/probleme.hpp"

namespace olvex {

void assertModeSauvegardeCompatible(const Json& iVolume, ModeSauvegarde iMode) {
    if (!iVolume.is_object()) {
        return;
    }
    const auto mode = iVolume.find("mode_sauvegarde");
    if (mode == iVolume.end() || mode->is_null()) {
        return;
    }
    // A mode that is not a string is compared and shown by its JSON text, so a number 3 becomes
    // "3".
    const std::string ancien = mode->is_string() ? mode->get<std::string>() : mode->dump();
    if (ancien == valeur(iMode)) {
        return;
    }
    const std::string details = fmt::format(
        "Le mode de sauvegarde de la nouvelle version ({}) est incompatible avec le mode de sauvegarde des versions "
        "précédentes ({}).\n"
        "Si cette sauvegarde a été réalisée avec une ancienne version de Olvex, il est possible qu'il ne s'agisse pas "
        "d'une sauvegarde incrémentale, qui le nouveau mode de sauvegarde par défaut.\n"
        "Dans ce cas nous vous recommandons de réaliser une nouvelle sauvegarde incrémentale en choisissant un nouveau "
        "nom.\n"
        "Notez qu'il sera toujours possible de restaurer votre ancienne sauvegarde.",
        affichage(iMode), affichageTypeSav(ancien));
    throw ErreurEntree({.titre = "Mode de sauvegarde incompatible avec ce volume",
                        .details = details,
                        .publiques = Json{{"volume", iVolume.contains("nom") ? iVolume.at("nom") : Json(nullptr)}, {"mode_sauvegarde", ancien}},
                        .specialisation = CodeErreur::telModeSauvegardeIncompatible});
}

std::int64_t calculNumDernierInstantanee(const Json& iVolume) {
    if (!iVolume.is_object()) {
        return -1;
    }
    const auto versions = iVolume.find("detail_versions");
    if (versions == iVolume.end() || !versions->is_array() || versions->empty()) {
        return -1;
    }
    // Versions count from zero: three entries give 2.
    return static_cast<std::int64_t>(versions->size()) - 1;
}

}  // namespace olvex
