#pragma once
// The block store the configuration asks for ("categorie_stockage", "stockage", "limiteUtilisateur").
#include <memory>

#include "cible/base_persistance.hpp"
#include "cible/plateforme_stockage.hpp"
#include "commun/configuration.hpp"

namespace olvex {

// Only "Local" has a store (the Windows refinement on Windows); any other category is refused.
std::unique_ptr<BasePersistance> choisirCouchePersistance(const Configuration& iConfig,
                                                          std::shared_ptr<const Trousseau> iTrousseau,
                                                          PlateformeStockage& ioPlateforme = plateformeStockageSysteme());

}  // namespace olvex
