#pragma once
// `maj`: asks the central server for a newer version of the agent and, in automatic mode,
// downloads, verifies and installs it (on Windows the supervisor runs the installer).
#include "commun/affichage.hpp"
#include "commun/commande.hpp"

namespace olvex {

class CommandeMaj : public Commande {
public:
    std::string_view COMMANDE() const override { return "maj"; }
    std::string_view NOM_GUI() const override { return "Mettre à jour"; }
    std::string_view description() const override { return "Mise à jour du client Olvex."; }

    void executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase, bool iRedirectionTraces) override;

protected:
    void declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat& ioBase) override;
};

// The command's run, also ordered by the storage target's update service (with a log channel).
void executerMaj(const Configuration& iConfiguration, BaseEtat& ioBase, bool iRedirectionTraces, Canal& ioCanal);

}  // namespace olvex
