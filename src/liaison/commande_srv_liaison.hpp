#pragma once
// `srv_liaison`: serves the local linking page until the agent is linked or the run is
// interrupted.
#include <cstdint>
#include <string>

#include "commun/commande.hpp"
#include "reseau/serveur_generique.hpp"

namespace olvex {

class CommandeSrvLiaison : public Commande {
public:
    std::string_view COMMANDE() const override { return "srv_liaison"; }
    std::string_view NOM_GUI() const override { return "Lier un agent via angular"; }
    std::string_view description() const override {
        return "Commande de configuration d'une installation à partir d'un jeton d'agent.";
    }

    void executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase, bool iRedirectionTraces) override;

protected:
    void declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat& ioBase) override;

private:
    int mPort = 0;
    OptionsPConf mOptionsPConf;
};

}  // namespace olvex
