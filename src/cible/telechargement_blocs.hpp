#pragma once
// Fetching blocks from their storage targets over HTTPS, all at once and one attempt each, for
// the lost-block correction and the storage challenge. A block counts only when its digest and
// size match its record.
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "commun/codec.hpp"
#include "commun/probleme.hpp"
#include "crypto/octets.hpp"

namespace olvex {

// The bytes of one block, or the failure that kept them away.
using ResultatTelechargement = std::variant<Octets, std::exception_ptr>;

// One entry per record of `iBlocs` ({"condensat", "taille", "id_cible", "adresse",
// "port_stockage", "autorisation"}), in order. `iCertAutorite` (PEM) is the only trust anchor;
// each target's certificate must carry its "id_cible".
std::vector<ResultatTelechargement> telechargerBlocs(const Json& iBlocs, const std::string& iCertAutorite);

// "https://<address>:<port>", an IPv6 address in brackets.
std::string urlCible(const std::string& iAdresse, const Json& iPort);

// Whether the failure of a fetch says the block itself is damaged or missing at its target.
bool echecBlocCompromis(const std::exception_ptr& iErreur);

}  // namespace olvex
