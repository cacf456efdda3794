#pragma once
// The anonymised statistics of a backup map sent with a version's metadata: counts and
// distributions of sizes and increments, never a path, a digest or a name.
#include <string_view>

#include "commun/codec.hpp"

namespace olvex {

inline constexpr std::string_view kVersionStats = "06.23.00";

// {"version_stats", "erreurs", "increment", then per category "nombre_fichiers" and the
// statistics of its sizes and increments}. `iStatsErreurs` is
// {"fichiers": {"nb": …}, "dossiers": {"nb": …}}.
Json anonymiserCarteDict(const Json& iCarte, const Json& iStatsErreurs);

// Statistics of one integer field over the entries: {"stdev" (sample), "quantiles" (99 cut
// points, inclusive method), "moyenne" (an integer when exact), "min", "max"}; what cannot be
// computed from so few values is null.
Json traiterMetrique(const Json& iEntrees, std::string_view iCle);

}  // namespace olvex
