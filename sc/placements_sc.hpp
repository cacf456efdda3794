#pragma once
// Where each block of an account may be stored: the targets its allocation named (the primary
// and the alternatives). A proof of storage counts only from one of them.
#include <cstdint>
#include <string>
#include <vector>

#include "magasin_sc.hpp"

namespace olvex::sc {

// A resumed backup registers blocks it stored days before: the targets of an allocation stay
// recorded that long.
inline constexpr std::int64_t kValiditePlacement = 30 * 24 * 3600;

// Records the targets allowed to take one block; inside the caller's transaction.
void enregistrerPlacement(MagasinSC& ioMagasin, const std::string& iCompte, const std::string& iCondensat,
                          const std::vector<std::string>& iCibles);

// Raises ErreurSecurite (telPreuveMauvaisPerf) unless block `iCondensat` of the account was
// allocated to `iCible`; `iRang` names the block in the error.
void assertPlacement(MagasinSC& ioMagasin, const std::string& iCompte, const std::string& iCondensat,
                     const std::string& iCible, std::size_t iRang);

// Forgets the placements past their validity.
void purgerPlacements(MagasinSC& ioMagasin);

}  // namespace olvex::sc
