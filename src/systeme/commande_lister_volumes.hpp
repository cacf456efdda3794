#pragma once
// `lister_volumes`: the backups the account holds at the central server, with their versions.
#include <optional>
#include <string>

#include "commun/affichage.hpp"
#include "commun/commande.hpp"

namespace olvex {

class CommandeListerVolumes : public Commande {
public:
    std::string_view COMMANDE() const override { return "lister_volumes"; }
    std::string_view NOM_GUI() const override { return "Voir mes sauvegardes"; }
    std::string_view description() const override { return "Afficher toutes les sauvegardes de votre compte."; }

    void executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase, bool iRedirectionTraces) override;

protected:
    void declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat& ioBase) override;
};

// The version limit of an `nbVersions` choice: none for "Pas de limite".
std::optional<std::size_t> limiteVersions(const std::string& iChoix);
// The volume list with at most `iLimite` versions kept per volume.
Json limiterVersions(Json iVolumes, std::optional<std::size_t> iLimite);
// The text form of the list: a line per field, a paragraph per version.
void afficherVolumes(Canal& ioCanal, const Json& iVolumes);

}  // namespace olvex
