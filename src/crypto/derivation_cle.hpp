#pragma once
// Working keys derived from a keyring's root key.
#include <string_view>

#include "crypto/cle_secrete.hpp"

namespace olvex {

inline constexpr unsigned long long kDerivationOperations = 1;
inline constexpr std::size_t kDerivationMemoire = 268435456;

// Argon2id of the root key (the password) salted with `CondensatSaltCleChiffrement` of the salt
// tag: 1 pass, 256 MiB. Each (root key, tag) pair is derived once per process and remembered;
// derivations run one at a time, so at most 256 MiB is held for them at once.
CleSecrete derivationCle(VueOctets iCleRacine, std::string_view iTagSel);

}  // namespace olvex
