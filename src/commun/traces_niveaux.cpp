/*
 * Maps severities between spdlog's levels and a numeric scale with names. A name is first turned
 * into its number and then goes through the same ladder as a bare number, so "WARN" and 30 give
 * the same threshold. The way back only names a level for display.
 */
#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace olvex::traces {

// spdlog has no level between its debug and info, so the scale sits one step lower: trace prints
// as DEBUG, leaving debug free for PERF.
const char* nomNiveau(spdlog::level::level_enum iNiveau) {
    switch (iNiveau) {
        case spdlog::level::trace: return "DEBUG";
        case spdlog::level::debug: return "PERF";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "FATAL";
        default: return "NOTSET";
    }
}

// A threshold lets through the records whose level is at least its value: it becomes the
// lowest rung of the ladder at or above it.
spdlog::level::level_enum niveauDepuisNombre(int iNombre) {
    // Tests run upwards and the first match wins: 15 gives kPerf, 16 gives kInfo, and 0 or a
    // negative number gives kDebug.
    if (iNombre <= 10) return kDebug;
    if (iNombre <= 15) return kPerf;
    if (iNombre <= 20) return kInfo;
    if (iNombre <= 30) return kAvertissement;
    if (iNombre <= 40) return kErreur;
    if (iNombre <= 50) return kFatal;
    // Above 50 no rung is left, so even fatal records are dropped.
    return spdlog::level::off;
}

spdlog::level::level_enum niveauDepuisNom(std::string_view iNom) {
    struct Nom {
        std::string_view nom;
        int valeur;
    };
    static constexpr Nom kNoms[] = {{"NOTSET", 0},   {"DEBUG", 10}, {"PERF", 15},     {"INFO", 20},
                                    {"WARNING", 30}, {"WARN", 30},  {"ERROR", 40},    {"CRITICAL", 50},
                                    {"FATAL", 50}};
    // The match is exact and case-sensitive: "info" throws.
    for (const auto& n : kNoms)
        if (n.nom == iNom) return niveauDepuisNombre(n.valeur);
    throw ErreurConfiguration({.titre = "Niveau de trace inconnu",
                               .details = "Le niveau de trace '" + std::string(iNom) + "' n'existe pas.",
                               .publiques = Json{{"niveau", iNom}},
                               .specialisation = CodeErreur::configurationInvalide});
}

}  // namespace olvex::traces
