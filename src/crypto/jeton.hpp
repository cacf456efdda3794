#pragma once
// Building signed tokens and proofs of storage, and reading tokens without trusting them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commun/codec.hpp"
#include "crypto/jeton_modele.hpp"

namespace olvex {

// One receiving party, or several.
using DestinataireJeton = std::variant<TexteJeton, std::vector<TexteJeton>>;

inline constexpr std::int64_t kValiditeJetonDefaut = 3600;

// A token signed with `iClePrivee` (PEM). Extra claims may not replace the built ones unless
// `iSurchargeAutorisee`.
std::string construireJeton(std::string_view iClePrivee, const TexteJeton& iPerformateur, const TexteJeton& iRole,
                            const std::optional<DestinataireJeton>& iDestinataire,
                            const std::vector<TexteJeton>& iRessources,
                            std::int64_t iValidite = kValiditeJetonDefaut,
                            const Json& iSupplementaires = Json::object(),
                            std::string_view iAlgorithme = kDefautAlgoEnc, bool iSurchargeAutorisee = false);

// A storage target's proof that it keeps a block for `iDelegue`.
std::string construirePreuve(std::string_view iCondensatBloc, std::uint64_t iTailleBloc,
                             std::string_view iClePrivee, const TexteJeton& iPerformateur,
                             const TexteJeton& iDestinataire, const TexteJeton& iRessource,
                             std::string_view iDelegue, std::int64_t iValidite = kValiditeJetonDefaut,
                             std::string_view iAlgorithme = kDefautAlgoEnc);

// The claims, trusted for nothing: neither signature, expiry nor audience is checked.
// Raises ErreurValidationJeton when the text is not a well-formed token.
Json decodageSansVerification(std::string_view iJeton);

// An empty (absent) token or one longer than `iTailleMax` raises ErreurSecurite.
void assertPresenceEtTailleJeton(std::string_view iJeton, std::size_t iTailleMax = kTailleMaxJeton);

}  // namespace olvex
