#pragma once
// The "Authorization" header of requests received by the servers of the system.
#include <cstddef>
#include <string>
#include <string_view>

namespace olvex {

// 2048 characters of token plus "Bearer ".
inline constexpr std::size_t kLimiteEntete = 2055;

// The bearer token of the header. An absent (empty or blank), over-long or malformed header
// raises ErreurSecurite; the scheme word is compared without case.
std::string parserEnteteAuthorisation(std::string_view iEntete);

}  // namespace olvex
