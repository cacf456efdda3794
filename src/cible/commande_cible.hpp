#pragma once
// `cible`: runs this computer as a storage target until it is stopped.
#include <cstdint>
#include <string>
#include <vector>

#include "cible/serveur_stockage.hpp"
#include "cible/service_maj.hpp"
#include "commun/commande.hpp"

namespace olvex {

class CommandeCible : public Commande {
public:
    // Without an update operation the target does not serve "ws.jrpc.miseAJour".
    explicit CommandeCible(OperationMaj iMaj = {}) : mMaj(std::move(iMaj)) {}
    std::string_view COMMANDE() const override { return "cible"; }
    std::string_view NOM_GUI() const override { return "Lancer la cible"; }
    std::string_view description() const override { return "Lancement d'une cible de stockage sur cet ordinateur."; }

    void executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase, bool iRedirectionTraces) override;

protected:
    void declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat& ioBase) override;

private:
    // The server limits, which are not catalogue entries: their option texts, defaults included.
    OptionsPConf mOptionsPConf;
    OperationMaj mMaj;
};

// The services a storage target serves, in their registration order.
std::vector<ServeurGenerique::FabriqueService> servicesHttpCible();
std::vector<FabriqueServiceWs> servicesWsCible(const OperationMaj& iMaj = {});

}  // namespace olvex
