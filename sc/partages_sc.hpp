#pragma once
// The storage shares this server granted: linking with share parameters gives the agent a target
// certificate for the key it receives. Only those agents become storage targets, and a proof of
// storage counts only when signed with that certificate's key.
#include <optional>
#include <string>

#include "magasin_sc.hpp"

namespace olvex::sc {

// The target certificate (PEM) issued with the agent's share; absent when none was granted.
std::optional<std::string> certificatPartage(MagasinSC& ioMagasin, const std::string& iIdAgent);

}  // namespace olvex::sc
