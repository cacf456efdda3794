#pragma once
// What the fuzz targets share: a broken expectation stops the run where it happens, and the
// process's traces stay quiet (a warning per refused input would swamp the run).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commun/traces.hpp"

namespace olvex::fuzz {

inline void exiger(bool iCondition) {
    if (!iCondition) __builtin_trap();
}

inline void taireTraces() { traces::traceur()->set_level(spdlog::level::off); }

inline std::string_view texte(const std::uint8_t* iDonnees, std::size_t iTaille) {
    return {reinterpret_cast<const char*>(iDonnees), iTaille};
}

}  // namespace olvex::fuzz
