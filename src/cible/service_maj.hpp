#pragma once
// "ws.jrpc.miseAJour": the central server orders the target to update itself. The update runs
// in automatic mode, then the target stops (exit status 0) and its start-up integration starts
// the version now active.
#include <functional>

#include "cible/service_ws_cible.hpp"
#include "commun/affichage.hpp"
#include "commun/configuration.hpp"

namespace olvex {

// The self-update command's run (configuration, state database, display channel); the entry
// point gives it, since the command lives above the target.
using OperationMaj = std::function<void(const Configuration&, BaseEtat&, Canal&)>;

class ServiceWsMaj : public ServiceWsCible {
public:
    ServiceWsMaj(ServeurStockage& ioServeur, OperationMaj iOperation);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;

private:
    OperationMaj mOperation;
};

}  // namespace olvex
