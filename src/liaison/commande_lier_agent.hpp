#pragma once
// `lier_agent`: links this installation to a user's account with a linking code given on the
// command line or carried by the auto-configuration file.
#include <memory>

#include "commun/commande.hpp"
#include "crypto/export_trousseau_options.hpp"

namespace olvex {

class CommandeLierAgent : public Commande {
public:
    std::string_view COMMANDE() const override { return "lier_agent"; }
    std::string_view NOM_GUI() const override { return "Lier un agent"; }
    std::string_view description() const override {
        return "Commande de configuration d'une installation à partir d'un jeton d'agent.";
    }

    void executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase, bool iRedirectionTraces) override;

protected:
    void declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat& ioBase) override;

private:
    std::shared_ptr<const ChoixTrousseau> mChoixTrousseau;
};

}  // namespace olvex
