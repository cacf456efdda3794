#include "cible/plateforme_exploration.hpp"

#include <cstdlib>

#include "commun/dossiers_fichiers.hpp"
#include "commun/dossiers_plateforme.hpp"
#include "commun/probleme.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

class PlateformeSysteme : public PlateformeExploration {
public:
    std::string_view systeme() const override { return kSystemeCourant; }

    fs::path dossierPersonnel() const override {
        const char* variable = std::getenv(estWindows() ? "USERPROFILE" : "HOME");
        if (variable == nullptr || *variable == '\0')
            throw ErreurTraitement({.titre = "Dossier personnel introuvable",
                                    .details = "La variable d'environnement du dossier personnel n'est pas définie."});
        return variable;
    }

    Lecteur sonderLecteur(char iLettre) const override {
        const fs::path racine(std::string(1, iLettre) + ":/");
        std::error_code erreur;
        if (!fs::is_directory(racine, erreur)) {
            if (erreur && erreur != std::errc::no_such_file_or_directory && erreur != std::errc::no_such_device)
                throw fs::filesystem_error("is_directory", racine, erreur);
            return {};
        }
        const auto resolu = fs::canonical(racine, erreur);
        if (!erreur) return {.present = true, .chemin = resolu.generic_string()};
        if (erreur == std::errc::permission_denied) return {.present = true};
        throw fs::filesystem_error("canonical", racine, erreur);
    }

    bool estJonction(const fs::path& iChemin) const override { return olvex::estJonction(iChemin); }
};

}  // namespace

const PlateformeExploration& plateformeExplorationSysteme() {
    static const PlateformeSysteme sPlateforme;
    return sPlateforme;
}

}  // namespace olvex
