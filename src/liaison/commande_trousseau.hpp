#pragma once
// `trousseau`: keyring management; `trousseau generer_master` generates an account's master
// keyring and writes its page, which an administrator keeps outside the system.
#include <filesystem>
#include <string>

#include "commun/affichage.hpp"
#include "commun/commande.hpp"

namespace olvex {

// Writes a new master keyring's page to the destination, which must not exist yet (missing
// folders are created). Returns the keyring's public key in its export form.
std::string genererTrousseauMaster(const std::filesystem::path& iDestination, std::string_view iUtilisateur);

class CommandeTrousseau : public Commande {
public:
    std::string_view COMMANDE() const override { return "trousseau"; }
    std::string_view NOM_GUI() const override { return "Gestion des trousseaux de chiffrement."; }
    std::string_view description() const override {
        return "Commande permettant de gérer les trousseaux de chiffrement.";
    }

    void executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase, bool iRedirectionTraces) override;

protected:
    void declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat& ioBase) override;

private:
    CLI::App* mGenererMaster = nullptr;
    std::string mDestination;
    std::string mUtilisateur;
};

}  // namespace olvex
