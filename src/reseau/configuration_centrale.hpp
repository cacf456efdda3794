#pragma once
// The central configuration: the values the central server sets for its agents, merged over the
// local ones except the private entries, which always keep their local values. A long-running
// process merges each refresh over its local configuration, never over the previous merge: an
// entry the server no longer sets gets its local value back.
#include <string_view>

#include "commun/base_etat.hpp"
#include "commun/configuration.hpp"
#include "commun/role.hpp"

namespace olvex {

// The central configuration alone, without its private entries, values of known entries typed,
// fetched as `chargerConfiguration` does; a failed call raises.
Json valeursCentrales(const Configuration& iConfiguration, Role iRole, std::string_view iIdPerformateur,
                      std::string_view iClePrivee);

// A new Configuration with the central configuration merged in, fetched from the configuration's
// `serveurCentral` with a token signed by `iClePrivee` for `iIdPerformateur` in `iRole`, addressed
// to `idSC`. When the call fails and `iEchecAutorise`, the configuration comes back unchanged.
Configuration chargerConfiguration(const Configuration& iConfiguration, BaseEtat& ioBase, Role iRole,
                                   std::string_view iIdPerformateur, std::string_view iClePrivee,
                                   bool iEchecAutorise = false);

}  // namespace olvex
