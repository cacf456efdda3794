#pragma once
// A server whose services reach the block store once sharing has started.
#include <memory>
#include <mutex>

#include "cible/base_persistance.hpp"
#include "reseau/serveur_generique.hpp"

namespace olvex {

// Raises `partageNonActive`: the service needs a store and sharing is off.
[[noreturn]] void leverExpPartageNonActive();

class ServeurAvecStockage : public ServeurGenerique {
public:
    using ServeurGenerique::ServeurGenerique;

    // The store, or nothing while sharing is off.
    std::shared_ptr<BasePersistance> accInterfaceStockage() const;
    void definirInterfaceStockage(std::shared_ptr<BasePersistance> iStockage);
    // The store, or `leverExpPartageNonActive`.
    std::shared_ptr<BasePersistance> assertInterfaceStockage() const;

private:
    mutable std::mutex mMutexStockage;
    std::shared_ptr<BasePersistance> mStockage;
};

// The server of a service that works on blocks.
ServeurAvecStockage& serveurAvecStockage(ServeurGenerique& ioServeur);

}  // namespace olvex
