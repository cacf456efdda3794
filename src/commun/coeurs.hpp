#pragma once
#include <cstddef>

namespace olvex {

// Processors this process may run on (its affinity mask, which taskset and containers narrow),
// at least 1. Thread pools size themselves on it rather than on the machine's processor count.
std::size_t coeursDisponibles();

}  // namespace olvex
