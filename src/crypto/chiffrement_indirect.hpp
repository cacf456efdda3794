#pragma once
// "NaCl.Box.Bin.Indirect": every segment of a backup run is boxed to a fresh one-time keyring,
// and that keyring's export form is itself boxed for the user's key and, when one is configured,
// for the master key. The boxed copies travel with every binary of the run as `meta_chiffrement`:
//   {"NaCl.Box.Bin.Indirect": {"cles_uu": {<recipient's simple public key>: <base64 of the box>}}}
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "commun/codec.hpp"
#include "crypto/adaptateur_chiffrement.hpp"
#include "crypto/trousseau.hpp"

namespace olvex {

struct ChiffrementIndirect {
    std::unique_ptr<AdaptateurChiffrement> adaptateur;
    Json metaChiffrement;
};

// Once per backup run: a new one-time keyring (one key derivation), the adapter that boxes to it
// from the sender's key, and its copies for the user (`iCodecUtilisateur`) and for the master key
// (export form, or empty when there is none).
ChiffrementIndirect genererChiffrementIndirect(const CodecBoxNaCl& iCodecUtilisateur, VueOctets iClePrvExpediteur,
                                               std::string_view iClePubMaster);

// (principal's simple public key, base64 with padding of the box of the one-time keyring's
// export form from the sender to the principal).
std::pair<std::string, std::string> chiffrerCleUsageUnique(const Trousseau& iUsageUnique,
                                                           const CodecBoxNaCl& iPrincipal,
                                                           VueOctets iClePrvExpediteur);

// The one-time keyring of a binary, from its metadata ("meta_chiffrement", "signature_exp"),
// opened with the principal keyring. `iInfosErreur` is added to the private data of the error
// raised when no entry is meant for that keyring.
Trousseau dechiffrerCleUsageUnique(const Json& iMetaBinaire, const Trousseau& iPrincipal,
                                   const Json& iInfosErreur = Json::object());

}  // namespace olvex
