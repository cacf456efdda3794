#pragma once
// What the server signs as storage authority for the targets (orders to store and to hand out
// one block) and how it checks the proofs of storage the targets return.
#include <cstdint>
#include <string>
#include <vector>

#include "reseau/serveur_generique.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

// Long enough for the retries of one segment's upload.
inline constexpr std::int64_t kValiditeAutorisationStockage = 3600;
// One composition serves a whole restore.
inline constexpr std::int64_t kValiditeAutorisationLecture = 259200;

// The order to store one block, accepted by each of `iCibles` (its audience), in allocation
// group `iGroupe`, on behalf of account `iCompte`.
std::string autorisationStockage(const ServeurGenerique& iServeur, const std::string& iCondensat, std::int64_t iTaille,
                                 const std::string& iGroupe, const std::string& iCompte,
                                 const std::vector<std::string>& iCibles);

// The order to hand out one block to its bearer.
std::string autorisationLecture(const ServeurGenerique& iServeur, const std::string& iCondensat, std::int64_t iTaille,
                                const std::string& iCompte, const std::string& iCible);

struct PreuveVerifiee {
    std::string cible;
    std::string condensat;
    std::int64_t taille = 0;
};

// Signature of the issuing target with the key of the certificate its share was granted with
// (an agent without one proves nothing: telPreuveMauvaisPerf), audience, role, resource and
// delegate (`iCompte`). The expiry is not checked: a proof kept by a resumed backup for days
// still attests the storage it was issued for.
PreuveVerifiee verifierPreuve(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, const std::string& iPreuve,
                              const std::string& iCompte);

}  // namespace olvex::sc
