// The folder listing under each system's rules, with a fake system: drive letters and
// junctions of Windows, a system the program does not know.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cible/services_partage_ws.hpp"
#include "commun/dossiers_plateforme.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

class PlateformeFactice : public PlateformeExploration {
public:
    std::string_view systeme() const override { return nomSysteme; }
    fs::path dossierPersonnel() const override { return personnel; }
    Lecteur sonderLecteur(char iLettre) const override {
        if (iLettre == 'E') throw std::runtime_error("périphérique en panne");
        const auto lecteur = lecteurs.find(iLettre);
        return lecteur == lecteurs.end() ? Lecteur{} : lecteur->second;
    }
    bool estJonction(const fs::path& iChemin) const override { return jonctions.contains(iChemin.filename().string()); }

    std::string nomSysteme = std::string(kSystemeWindows);
    fs::path personnel;
    std::map<char, Lecteur> lecteurs;
    std::set<std::string> jonctions;
};

std::vector<std::string> noms(const Json& iListe) {
    std::vector<std::string> oNoms;
    for (const auto& e : iListe) oNoms.push_back(e.at("nom"));
    return oNoms;
}

TEST(ExplorationPlateformes, LecteursEtJonctionsDeWindows) {
    test::DossierTemp dossier;
    for (const auto* nom : {"Documents", "Bureau", "Jonction"}) fs::create_directory(dossier / nom);
    PlateformeFactice windows;
    windows.personnel = dossier.chemin();
    windows.lecteurs = {{'C', {.present = true, .chemin = "C:/"}}, {'D', {.present = true}}, {'F', {}}};
    windows.jonctions = {"Jonction"};

    // The home folder: drives first (one whose resolution is refused has no path, one that fails
    // is skipped), then its folders without the junction.
    const auto personnel = explorerDossier("", windows);
    EXPECT_EQ(noms(personnel.at("dossiers")), (std::vector<std::string>{"C:/ (Lecteur)", "D:/ (Lecteur)", "Bureau", "Documents"}));
    EXPECT_EQ(personnel.at("dossiers")[0].at("chemin"), "C:/");
    EXPECT_TRUE(personnel.at("dossiers")[1].at("chemin").is_null());
    EXPECT_EQ(personnel.at("nb_dossiers"), 4);

    // A folder named explicitly: no drives, junctions still left out.
    EXPECT_EQ(noms(explorerDossier(dossier.chemin().string(), windows).at("dossiers")),
              (std::vector<std::string>{"Bureau", "Documents"}));

    // Elsewhere neither rule applies.
    PlateformeFactice autre = windows;
    autre.nomSysteme = std::string(kSystemeLinux);
    EXPECT_EQ(noms(explorerDossier("", autre).at("dossiers")), (std::vector<std::string>{"Bureau", "Documents", "Jonction"}));

    PlateformeFactice inconnue = windows;
    inconnue.nomSysteme = "Plan9";
    const auto erreur = test::capturer<ErreurTraitement>([&] { explorerDossier("", inconnue); });
    EXPECT_TRUE(erreur.correspondAuCode(CodeErreur::fonctionaliteNonSupporteeParLaPlateforme));
}

}  // namespace
}  // namespace olvex
