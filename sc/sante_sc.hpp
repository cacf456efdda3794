#pragma once
// `olvex-sc sante`: the state of the stored segments as the audits and repairs left it in the
// records, per volume and in all; read from the store, no running server needed.
#include <optional>
#include <string>

#include "commun/codec.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

// {"total": report, "volumes": [{"compte", "nom_volume", "id_volume"} + report]}, for one account
// when `iCompte` is given (identifier or name). A report: {"segments", "sains": {"h/n": segments
// with h healthy blocks of n, from n down to the k a rebuild needs}, "irrecuperables" (fewer than k
// healthy), "blocs_perdus", "blocs_jamais_audites", "plus_ancien_audit" (the oldest last audit of
// a block, UTC, or null), "reparations_reussies", "reparations_echouees"}. Segments no version
// uses count in the total only.
Json santeStockage(MagasinSC& ioMagasin, const std::optional<std::string>& iCompte);

// The report as lines of text.
std::string texteSante(const Json& iSante);

}  // namespace olvex::sc
