#pragma once
// Byte buffers and views shared by the cryptographic modules.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace olvex {

using Octets = std::vector<std::byte>;
using VueOctets = std::span<const std::byte>;

inline VueOctets vueOctets(std::string_view iTexte) {
    return std::as_bytes(std::span(iTexte.data(), iTexte.size()));
}

inline std::string_view vueTexte(VueOctets iOctets) {
    return {reinterpret_cast<const char*>(iOctets.data()), iOctets.size()};
}

}  // namespace olvex
