#pragma once
// Settings of the build: the BLAKE2b personalizations of the two salt digests.
//
// Every derived encryption key depends on kPersoSaltCleChiffrement: builds that must read each
// other's data have to share its value. Each is exactly 16 ASCII characters and differs from the
// other and from every fixed personalization of the digest catalogue (checked in condensat.cpp).
#include <string_view>

namespace olvex::reglages {

inline constexpr std::string_view kPersoSaltCleChiffrement = "Vorlane.SelCleCh";
inline constexpr std::string_view kPersoSaltMdp = "Vorlane.SelMdpUt";

}  // namespace olvex::reglages
