#pragma once
// The "Authorization" header of requests received by the servers of the system.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "commun/reponse_http.hpp"

namespace olvex {

// 2048 characters of token plus "Bearer ".
inline constexpr std::size_t kLimiteEntete = 2055;

// The bearer token of the header. An absent (empty or blank), over-long or malformed header
// raises ErreurSecurite; the scheme word is compared without case.
std::string parserEnteteAuthorisation(std::string_view iEntete);

// The value of the "Authorization" field among raw head lines, as far as it was received. The
// request line, when there, never matches: its method is followed by a blank.
std::optional<std::string_view> autorisationBrute(std::string_view iTete);

// For a head refused for its size: when its "Authorization" field is already longer than a
// service accepts, the answer the service would give (the error model's, not the parser's
// status); none otherwise.
std::optional<ReponseHttp> refusAutorisationTropLongue(std::optional<std::string_view> iAutorisation);

}  // namespace olvex
