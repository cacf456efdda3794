#include "cible/commande_cible.hpp"
#include "commun/point_entree.hpp"
#include "liaison/commande_lier_agent.hpp"
#include "liaison/commande_srv_liaison.hpp"
#include "liaison/commande_trousseau.hpp"
#include "liaison/recuperation_master.hpp"
#include "restauration/carte_precedente.hpp"
#include "restauration/commande_restauration.hpp"
#include "sauvegarde/televersement.hpp"
#include "systeme/commande_lister_volumes.hpp"
#include "systeme/commande_maintenance.hpp"
#include "systeme/commande_maj.hpp"
#include "systeme/lanceur.hpp"

namespace {

// The sub-commands, in the order of the help. Each module registers here as it lands.
olvex::RegistreCommandes registreCommandes() {
    olvex::RegistreCommandes oRegistre;
    oRegistre.push_back(std::make_unique<olvex::CommandeListerVolumes>());
    oRegistre.push_back(std::make_unique<olvex::CommandeTeleversement>(olvex::chargerCartePrecedente));
    oRegistre.push_back(std::make_unique<olvex::CommandeRestauration>(olvex::lireInteractivementTrousseauMaster));
    oRegistre.push_back(std::make_unique<olvex::CommandeMaj>());
    oRegistre.push_back(std::make_unique<olvex::CommandeMaintenance>());
    oRegistre.push_back(std::make_unique<olvex::CommandeLierAgent>());
    oRegistre.push_back(std::make_unique<olvex::CommandeSrvLiaison>());
    oRegistre.push_back(std::make_unique<olvex::CommandeCible>(
        [](const olvex::Configuration& iConfiguration, olvex::BaseEtat& ioBase, olvex::Canal& ioCanal) {
            olvex::executerMaj(iConfiguration, ioBase, false, ioCanal);
        }));
    oRegistre.push_back(std::make_unique<olvex::CommandeLanceur>());
    oRegistre.push_back(std::make_unique<olvex::CommandeTrousseau>());
    return oRegistre;
}

}  // namespace

int main(int argc, char** argv) {
    return olvex::pointEntree(argc, argv, registreCommandes(), olvex::actionDefautAgentLie);
}
