// The maintenance actions against a fake Windows: the task registered again with either trigger
// kind, the switch to a start-up shortcut; on this system, the platform error.
#include <gtest/gtest.h>

#include "commun/base_etat.hpp"
#include "commun/dossiers.hpp"
#include "commun/probleme.hpp"
#include "liaison/integration_demarrage.hpp"
#include "liaison/raccourci_windows.hpp"
#include "outils/outils_test.hpp"
#include "outils/plateforme_windows_factice.hpp"
#include "systeme/commande_maintenance.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

class CanalMessages : public CanalLog {
public:
    void msg(std::string_view iLigne) override { messages.emplace_back(iLigne); }
    std::vector<std::string> messages;
};

TEST(Maintenance, ReplanifierAvecLesDeuxTypesDeTriggers) {
    test::initialiserDossiers();
    test::DossierTemp dossier;
    BaseEtat base(dossier / "vorlane.sqlite");
    base.enregistrerCV("nomPoste", "PC-1");
    std::vector<std::string> definitions;
    for (const auto triggers : {kTriggersBase, kTriggersMultiples2024}) {
        test::PlateformeWindowsFactice windows;
        CanalMessages canal;
        replanifierTache(base, triggers, canal, windows);
        ASSERT_EQ(windows.appelsShell.size(), 3u);
        EXPECT_EQ(windows.appelsShell.front().parametres, "/End /TN Olvex\\Stockage\\LancementAuto-PC-1");
        definitions.push_back(windows.appelsShell[1].xml);
        const auto& m = canal.messages;
        const bool multiples = triggers == kTriggersMultiples2024;
        ASSERT_EQ(m.size(), multiples ? 7u : 6u);
        if (multiples) {
            EXPECT_EQ(m.front(), "Les déchencheurs multiples (démarrage + périodique) seront utilisés.");
        }
        EXPECT_EQ(m[multiples ? 1 : 0], "Démarrage de la planification. Une configuration par un admin sera demandée.");
        EXPECT_EQ(m.back(), "Fin de la mise à jour de la tâche planifiée.");
    }
    EXPECT_FALSE(definitions.front().empty());
    EXPECT_EQ(definitions.front(), definitions.back());
}

TEST(Maintenance, ReplanifierSansNomDePoste) {
    test::initialiserDossiers();
    test::DossierTemp dossier;
    BaseEtat base(dossier / "vorlane.sqlite");
    test::PlateformeWindowsFactice windows;
    CanalMessages canal;
    EXPECT_THROW(replanifierTache(base, kTriggersBase, canal, windows), ErreurConfiguration);
    EXPECT_TRUE(windows.appelsShell.empty());
}

TEST(Maintenance, DemarrageParRaccourci) {
    test::DossierTemp dossier;
    const auto console = dossier / "InstallationOlvexConsole.lnk";
    creerRaccourci("C:/Olvex/olvex.exe", console);
    const auto demarrage = (dossier / "Startup" / "Vorlane Cloud.lnk").generic_string();
    fs::create_directories(dossier / "Startup");
    for (const bool demarrerEnsuite : {false, true}) {
        test::PlateformeWindowsFactice windows;
        CanalMessages canal;
        demarrageParRaccourci(demarrerEnsuite, console, dossier / "Startup", canal, windows);
        EXPECT_EQ(canal.messages, (std::vector<std::string>{"Un raccourci va être créé dans le dossier de démarrage l'ordinateur.",
                                                           "Un raccourci va être créé : '" + demarrage + "'."}));
        EXPECT_EQ(extraireCheminLnk(demarrage), "C:\\Olvex\\olvex.exe");
        EXPECT_EQ(windows.raccourcisOuverts, demarrerEnsuite ? std::vector<fs::path>{demarrage} : std::vector<fs::path>{});
        EXPECT_TRUE(windows.lancements.empty());
    }
}

TEST(Maintenance, AutresSystemesRefuses) {
    test::initialiserDossiers();
    test::DossierTemp dossier;
    BaseEtat base(dossier / "vorlane.sqlite");
    base.enregistrerCV("nomPoste", "PC-1");
    CanalMessages canal;
    for (const auto& action : std::vector<std::function<void()>>{
             [&] { replanifierTache(base, kTriggersBase, canal); },
             [&] { demarrageParRaccourci(true, dossier / "a.lnk", dossier.chemin(), canal); }}) {
        const auto erreur = test::capturer<ErreurTraitement>(action);
        EXPECT_TRUE(erreur.correspondAuCode(CodeErreur::fonctionaliteNonSupporteeParLaPlateforme));
        EXPECT_EQ(erreur.accPubliques()["systeme_detecte"], "Linux");
    }
    EXPECT_TRUE(canal.messages.empty());
}

}  // namespace
}  // namespace olvex
