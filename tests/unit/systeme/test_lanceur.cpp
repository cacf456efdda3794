// The Windows supervisor's turns, against a fake Windows and real files: installers applied one
// per turn, the start-up shortcut following the installed executable, the target restarted.
#include <gtest/gtest.h>

#include "commun/probleme.hpp"
#include "liaison/integration_demarrage.hpp"
#include "liaison/raccourci_windows.hpp"
#include "outils/outils_test.hpp"
#include "outils/plateforme_windows_factice.hpp"
#include "systeme/lanceur.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

struct Poste {
    test::DossierTemp dossier{"olvex-lanceur"};
    EmplacementsLanceur emplacements{.installateurs = dossier / "maj",
                                     .raccourciConsole = dossier / "Liens" / "InstallationOlvexConsole.lnk",
                                     .dossierDemarrage = dossier / "Startup"};
    test::PlateformeWindowsFactice windows;

    Poste() {
        for (const auto& d : {emplacements.installateurs, emplacements.raccourciConsole.parent_path(), emplacements.dossierDemarrage})
            fs::create_directories(d);
        creerRaccourci("C:/Olvex/7.10.0/olvex.exe", emplacements.raccourciConsole);
    }
    std::vector<std::string> cible(const std::string& iExecutable) const { return {iExecutable, "--silencieux", "on", "cible"}; }
    std::vector<std::string> installation(const fs::path& iInstallateur) const {
        return {iInstallateur.string(), "/VERYSILENT", "/SP-", "/SUPPRESSMSGBOXES", "/NORESTART"};
    }
};

TEST(Lanceur, UnInstallateurParTourPuisLaCible) {
    Poste poste;
    const auto a = poste.emplacements.installateurs / "maj_a.exe";
    const auto b = poste.emplacements.installateurs / "maj_b.exe";
    test::ecrireFichier(a, "A");
    test::ecrireFichier(b, "B");
    test::ecrireFichier(poste.emplacements.installateurs / "notes.txt", "pas un installeur");
    // The start-up shortcut is in use, and each installer points the console shortcut at its version.
    configurerRaccourciPourDemarrage(poste.emplacements.raccourciConsole, poste.emplacements.dossierDemarrage, poste.windows);
    poste.windows.surLancement = [&](const std::vector<std::string>& iCommande) -> ExecutionProcessus {
        if (iCommande.front() == a.string()) creerRaccourci("C:/Olvex/7.11.0/olvex.exe", poste.emplacements.raccourciConsole);
        if (iCommande.front() == b.string()) creerRaccourci("C:/Olvex/7.12.0/olvex.exe", poste.emplacements.raccourciConsole);
        return {.code = 0, .sorties = "sortie"};
    };
    Superviseur superviseur(poste.emplacements, poste.windows);

    superviseur.iteration();
    EXPECT_EQ(poste.windows.lancements, (std::vector<std::vector<std::string>>{poste.installation(a), poste.cible("C:\\Olvex\\7.11.0\\olvex.exe")}));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    const auto demarrage = poste.emplacements.dossierDemarrage / kNomRaccourciDemarrage;
    EXPECT_EQ(extraireCheminLnk(demarrage), "C:\\Olvex\\7.11.0\\olvex.exe");

    superviseur.iteration();
    superviseur.iteration();
    ASSERT_EQ(poste.windows.lancements.size(), 5u);
    EXPECT_EQ(poste.windows.lancements[2], poste.installation(b));
    EXPECT_EQ(poste.windows.lancements[3], poste.cible("C:\\Olvex\\7.12.0\\olvex.exe"));
    EXPECT_EQ(poste.windows.lancements[4], poste.cible("C:\\Olvex\\7.12.0\\olvex.exe"));
    EXPECT_EQ(extraireCheminLnk(demarrage), "C:\\Olvex\\7.12.0\\olvex.exe");
    EXPECT_TRUE(fs::exists(poste.emplacements.installateurs / "notes.txt"));
    EXPECT_TRUE(poste.windows.attentes.empty());
}

TEST(Lanceur, SansRaccourciDeDemarrageRienNEstCree) {
    Poste poste;
    test::ecrireFichier(poste.emplacements.installateurs / "maj_latest.exe", "A");
    Superviseur(poste.emplacements, poste.windows).iteration();
    EXPECT_EQ(poste.windows.lancements.size(), 2u);
    EXPECT_FALSE(fs::exists(poste.emplacements.dossierDemarrage / kNomRaccourciDemarrage));
}

TEST(Lanceur, LesEchecsNArretentPasLaBoucle) {
    Poste poste;
    const auto installateur = poste.emplacements.installateurs / "maj_latest.exe";
    test::ecrireFichier(installateur, "A");
    // The installer does not start: the target still runs, the installer waits for the next turn.
    poste.windows.surLancement = [&](const std::vector<std::string>& iCommande) -> ExecutionProcessus {
        if (iCommande.front() == installateur.string()) throw std::system_error(std::make_error_code(std::errc::permission_denied));
        return {.code = 3, .sorties = ""};
    };
    Superviseur superviseur(poste.emplacements, poste.windows);
    superviseur.iteration();
    EXPECT_TRUE(fs::exists(installateur));
    EXPECT_EQ(poste.windows.lancements.back(), poste.cible("C:\\Olvex\\7.10.0\\olvex.exe"));
    EXPECT_TRUE(poste.windows.attentes.empty());

    // The target cannot start (its shortcut is gone): 10 seconds before the next turn, which
    // starts it once the shortcut is back.
    fs::remove(installateur);
    fs::remove(poste.emplacements.raccourciConsole);
    const auto lancementsAvant = poste.windows.lancements.size();
    superviseur.iteration();
    EXPECT_EQ(poste.windows.lancements.size(), lancementsAvant);
    EXPECT_EQ(poste.windows.attentes, (std::vector<std::chrono::seconds>{std::chrono::seconds(10)}));
    creerRaccourci("C:/Olvex/7.10.0/olvex.exe", poste.emplacements.raccourciConsole);
    superviseur.iteration();
    EXPECT_EQ(poste.windows.lancements.back(), poste.cible("C:\\Olvex\\7.10.0\\olvex.exe"));
    EXPECT_EQ(poste.windows.attentes.size(), 1u);
}

}  // namespace
}  // namespace olvex
