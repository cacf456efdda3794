/*
 * Writes a systemd user unit for a script whose path needs quoting, first where no user manager is
 * visible and then where one is. The commands go to an injected lanceur that records them, so the
 * test can compare them instead of running systemctl. Both phases share one folder, one canal and
 * one commandes vector, and the second comparison relies on the first phase having left that
 * vector empty. VariablesTemporaires sets the environment that selects the phase and restores it
 * in between.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "commun/probleme.hpp"
#include "liaison/service_systemd.hpp"
#include "outils/outils_test.hpp"

using namespace olvex;
namespace fs = std::filesystem;

namespace {

// Sets environment variables for the scope, then puts the previous values back.
class VariablesTemporaires {
public:
    explicit VariablesTemporaires(std::map<std::string, std::optional<std::string>> iValeurs) {
        for (const auto& [nom, valeur] : iValeurs) {
            const char* precedente = std::getenv(nom.c_str());
            // The old value is copied at once, because the setenv below may invalidate the pointer
            // from getenv. A nullopt marks a variable that was not set, which the destructor has
            // to unset.
            mPrecedentes[nom] = precedente ? std::optional<std::string>(precedente) : std::nullopt;
            if (valeur) ::setenv(nom.c_str(), valeur->c_str(), 1);
            else ::unsetenv(nom.c_str());
        }
    }
    ~VariablesTemporaires() {
        for (const auto& [nom, valeur] : mPrecedentes) {
            if (valeur) ::setenv(nom.c_str(), valeur->c_str(), 1);
            else ::unsetenv(nom.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> mPrecedentes;
};

}  // namespace

TEST(ServiceSystemd, UniteVerifieeEtActivation) {
    test::DossierTemp dossier("olvex-systemd");
    // A script path a unit must quote and escape.
    const auto script = dossier / "Mes scripts %h" / "olvex.sh";
    fs::create_directories(script.parent_path());
    test::ecrireFichier(script, "#!/bin/sh\nexit 0\n");
    // systemd-analyze verify also checks that the ExecStart command can be executed, so the script
    // needs its execute bit.
    fs::permissions(script, fs::perms::owner_all);

    std::vector<std::vector<std::string>> commandes;
    const LanceurProgramme lanceur = [&](const std::vector<std::string>& iCommande) {
        commandes.push_back(iCommande);
        return 0;
    };
    std::ostringstream sortie, erreur;
    CanalAffichage canal(sortie, erreur);
    {
        VariablesTemporaires env({{"XDG_CONFIG_HOME", (dossier / "conf").string()}, {"XDG_RUNTIME_DIR", std::nullopt}});
        const auto unite = creerServiceSystemd(script, "agent-1", canal, lanceur);
        EXPECT_EQ(unite, dossier / "conf" / "systemd" / "user" / "olvex.service");
        const auto texte = test::lireFichier(unite);
        EXPECT_NE(texte.find("ExecStart=" + motSystemd(script.string()) + "\n"), std::string::npos) << texte;
        EXPECT_NE(texte.find("Restart=always\n"), std::string::npos);
        EXPECT_NE(texte.find("WantedBy=default.target\n"), std::string::npos);
        EXPECT_TRUE(commandes.empty());
        EXPECT_NE(sortie.str().find("systemctl --user enable --now olvex.service"), std::string::npos) << sortie.str();

        // systemd's own reading of the unit, the script's path included.
        const auto verification = test::executer({"/usr/bin/systemd-analyze", "verify", unite.string()});
        EXPECT_EQ(verification.statut, 0) << verification.sortie << verification.erreur;
    }
    EXPECT_EQ(motSystemd("/a b/c\"d\\e%f"), "\"/a b/c\\\"d\\\\e%%f\"");

    // With a running user manager the unit is enabled and started; a refusal is an error.
    fs::create_directories(dossier / "run" / "systemd");
    test::ecrireFichier(dossier / "run" / "systemd" / "private", "");
    VariablesTemporaires env({{"XDG_CONFIG_HOME", (dossier / "conf").string()}, {"XDG_RUNTIME_DIR", (dossier / "run").string()}});
    creerServiceSystemd(script, "agent-1", canal, lanceur);
    // The order matters: daemon-reload makes the manager read the new file before enable looks it
    // up.
    EXPECT_EQ(commandes, (std::vector<std::vector<std::string>>{{"systemctl", "--user", "daemon-reload"},
                                                                 {"systemctl", "--user", "enable", "--now", "olvex.service"}}));
    const LanceurProgramme refus = [](const std::vector<std::string>&) { return 1; };
    EXPECT_THROW(creerServiceSystemd(script, "agent-1", canal, refus), ErreurTraitement);
}
