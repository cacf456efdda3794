/*
 * Reduces a backup map to numbers: for each category, how many entries it holds and how their
 * sizes and "ipr" values are spread. anonymiserCarteDict walks the categories,
 * statistiquesCategorie chooses the fields to measure in each, and traiterMetrique gathers one
 * field into a vector and runs the calculations on it. Sums stay in 128-bit integers and become
 * floating point as late as possible. No state is kept between calls.
 */
#include "sauvegarde/statistiques_carte.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "commun/probleme.hpp"
#include "sauvegarde/descripteur_fichier.hpp"

namespace olvex {
namespace {

// The statistics follow Python's `statistics` module, which the central server's other clients
// use: exact rational arithmetic, one rounding at the end. 128-bit integers keep that exactness
// for any realistic sizes.
using Entier128 = __int128;

constexpr int kNombreGroupes = 100;

// Integers up to 2^53 convert to double exactly, so one division rounds correctly.
double diviser(Entier128 iNumerateur, std::int64_t iDenominateur) {
    constexpr Entier128 kExact = Entier128{1} << 53;
    if (iNumerateur < kExact && iNumerateur > -kExact)
        return static_cast<double>(static_cast<std::int64_t>(iNumerateur)) / static_cast<double>(iDenominateur);
    // Larger numerators go through long double, which holds at least as many digits as double.
    return static_cast<double>(static_cast<long double>(iNumerateur) / static_cast<long double>(iDenominateur));
}

std::vector<std::int64_t> valeurs(const Json& iEntrees, std::string_view iCle) {
    std::vector<std::int64_t> oValeurs;
    for (const auto& entree : iEntrees) {
        // An entry that is not an object yields its own end(), so the next test covers both that
        // case and a missing field.
        auto it = entree.is_object() ? entree.find(iCle) : entree.end();
        if (it == entree.end() || !it->is_number_integer())
            throw ErreurEntree({.titre = "Statistiques de carte impossibles",
                                .details = "Une entrée de la carte n'a pas de champ entier " + std::string(iCle) + "."});
        oValeurs.push_back(it->get<std::int64_t>());
    }
    return oValeurs;
}

// Needs at least one value, since it divides by n; traiterMetrique checks this. {2, 4} gives the
// integer 3, {1, 2} gives the double 1.5.
Json moyenne(const std::vector<std::int64_t>& iValeurs) {
    Entier128 somme = 0;
    for (auto valeur : iValeurs) somme += valeur;
    const auto n = static_cast<std::int64_t>(iValeurs.size());
    if (somme % n == 0) return static_cast<std::int64_t>(somme / n);
    return diviser(somme, n);
}

// n·Σx² − (Σx)² over n(n − 1), exactly while it fits in 128 bits.
std::optional<long double> varianceExacte(const std::vector<std::int64_t>& iValeurs) {
    Entier128 somme = 0;
    Entier128 sommeCarres = 0;
    for (auto valeur : iValeurs) {
        Entier128 carre = 0;
        if (__builtin_add_overflow(somme, Entier128{valeur}, &somme) ||
            __builtin_mul_overflow(Entier128{valeur}, Entier128{valeur}, &carre) ||
            __builtin_add_overflow(sommeCarres, carre, &sommeCarres))
            return std::nullopt;
    }
    const Entier128 n = static_cast<Entier128>(iValeurs.size());
    Entier128 produit = 0;
    Entier128 carreSomme = 0;
    if (__builtin_mul_overflow(n, sommeCarres, &produit) || __builtin_mul_overflow(somme, somme, &carreSomme))
        return std::nullopt;
    // The subtraction is done on integers, so two large and nearly equal terms lose no digits. For
    // {1, 2, 3}: 3·14 − 6² = 6, over 3·2, gives 1. With a single value the divisor would be 0,
    // hence the minimum of two.
    return static_cast<long double>(produit - carreSomme) / (static_cast<long double>(n) * static_cast<long double>(n - 1));
}

double ecartType(const std::vector<std::int64_t>& iValeurs) {
    auto variance = varianceExacte(iValeurs);
    if (!variance) {
        // When 128 bits overflow, two passes in long double replace the exact formula: the mean
        // first, then the squared deviations from it.
        long double somme = 0;
        for (auto valeur : iValeurs) somme += valeur;
        const long double moyenne = somme / iValeurs.size();
        long double ecarts = 0;
        for (auto valeur : iValeurs) ecarts += (valeur - moyenne) * (valeur - moyenne);
        variance = ecarts / (iValeurs.size() - 1);
    }
    return static_cast<double>(std::sqrt(*variance));
}

// Cut point i at position i·(n − 1)/100 of the sorted values, interpolated linearly.
Json quantiles(std::vector<std::int64_t> iValeurs) {
    std::ranges::sort(iValeurs);
    const auto m = static_cast<std::int64_t>(iValeurs.size()) - 1;
    Json oQuantiles = Json::array();
    for (std::int64_t i = 1; i < kNombreGroupes; ++i) {
        // With five values m is 4; cut point 30 gives 120, so j = 1 and delta = 20: 80% of the
        // second value plus 20% of the third.
        const std::int64_t j = i * m / kNombreGroupes;
        const std::int64_t delta = i * m % kNombreGroupes;
        Entier128 numerateur = Entier128{iValeurs[j]} * (kNombreGroupes - delta);
        // i stays below 100, so j stays below m and j + 1 is a valid index.
        if (delta != 0) numerateur += Entier128{iValeurs[j + 1]} * delta;
        oQuantiles.push_back(diviser(numerateur, kNombreGroupes));
    }
    return oQuantiles;
}

Json statistiquesCategorie(const Json& iCarte, TransitionsSauvegarde iCategorie) {
    static const Json kVide = Json::array();
    const auto it = iCarte.find(valeur(iCategorie));
    // Both branches are lvalues, so the category's array is referenced without a copy. A category
    // absent from the map counts as empty: zero files and null statistics.
    const Json& entrees = it != iCarte.end() ? *it : kVide;
    Json oStats{{"nombre_fichiers", entrees.size()}};
    if (iCategorie == TSav::modifies) {
        oStats["stats_tailles_orig"] = traiterMetrique(entrees, "taille_orig");
        oStats["stats_tailles_act"] = traiterMetrique(entrees, "taille_act");
    } else {
        oStats["stats_tailles"] = traiterMetrique(entrees, "taille");
    }
    oStats["stats_ipr"] = traiterMetrique(entrees, "ipr");
    return oStats;
}

}  // namespace

Json traiterMetrique(const Json& iEntrees, std::string_view iCle) {
    const auto donnees = valeurs(iEntrees, iCle);
    // A single value 7 gives 7 for the mean, minimum and maximum, but null for the deviation and
    // quantiles, whose formulas need two values.
    const bool plusieurs = donnees.size() >= 2;
    return Json{
        {"stdev", plusieurs ? Json(ecartType(donnees)) : Json(nullptr)},
        {"quantiles", plusieurs ? quantiles(donnees) : Json(nullptr)},
        {"moyenne", donnees.empty() ? Json(nullptr) : moyenne(donnees)},
        {"min", donnees.empty() ? Json(nullptr) : Json(std::ranges::min(donnees))},
        {"max", donnees.empty() ? Json(nullptr) : Json(std::ranges::max(donnees))},
    };
}

Json anonymiserCarteDict(const Json& iCarte, const Json& iStatsErreurs) {
    Json oStats{
        {"version_stats", kVersionStats},
        {"erreurs", iStatsErreurs},
        {"increment", iCarte.value("increment", Json(nullptr))},
    };
    for (auto categorie : {TSav::deplaces, TSav::effaces, TSav::conserves, TSav::introduits, TSav::modifies})
        oStats[std::string(valeur(categorie))] = statistiquesCategorie(iCarte, categorie);
    return oStats;
}

}  // namespace olvex
