/*
 * Holds the block store behind a mutex, so that sharing can be switched on while services are
 * already reading the pointer. Services convert their generic server with serveurAvecStockage(),
 * then ask for the store on each use.
 */
#include "cible/serveur_avec_stockage.hpp"

namespace olvex {

void leverExpPartageNonActive() {
    throw ErreurTraitement({.titre = "Impossible d'appeler ce service sur un agent dont ne stockage n'est pas activé",
                            .specialisation = CodeErreur::partageNonActive});
}

std::shared_ptr<BasePersistance> ServeurAvecStockage::accInterfaceStockage() const {
    std::lock_guard verrou(mMutexStockage);
    // The caller gets its own shared pointer, so the store it works on outlives a later
    // replacement.
    return mStockage;
}

void ServeurAvecStockage::definirInterfaceStockage(std::shared_ptr<BasePersistance> iStockage) {
    std::lock_guard verrou(mMutexStockage);
    mStockage = std::move(iStockage);
}

std::shared_ptr<BasePersistance> ServeurAvecStockage::assertInterfaceStockage() const {
    // The test is made on a local copy, so what is returned is what was checked.
    auto oStockage = accInterfaceStockage();
    if (!oStockage) leverExpPartageNonActive();
    return oStockage;
}

ServeurAvecStockage& serveurAvecStockage(ServeurGenerique& ioServeur) {
    auto* serveur = dynamic_cast<ServeurAvecStockage*>(&ioServeur);
    if (serveur == nullptr)
        throw ErreurFatale({.titre = "Un service de blocs ne peut être servi que par une cible de stockage."});
    return *serveur;
}

}  // namespace olvex
