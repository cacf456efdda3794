#pragma once
// The central server as a real process for end-to-end tests: started on a data folder made by
// its administration commands, stopped with SIGTERM and expected to end cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "outils/outils_test.hpp"

extern char** environ;

namespace olvex::test {

inline std::string binaireSC() {
    return (std::filesystem::path(binaireOlvex()).parent_path() / "olvex-sc").string();
}

// Runs `olvex-sc --dossier DIR serveur OPTIONS…` and waits until it publishes its address
// ("serveur.json" in its folder). Use with ASSERT_NO_FATAL_FAILURE.
inline void lancerServeurSC(const std::filesystem::path& iDossier, pid_t& oPid,
                            const std::vector<std::string>& iOptions = {}) {
    std::vector<std::string> args{binaireSC(), "--dossier", iDossier.string(), "serveur"};
    args.insert(args.end(), iOptions.begin(), iOptions.end());
    oPid = lancerEnFond(args);
    for (int essai = 0; essai < 600 && !std::filesystem::exists(iDossier / "serveur.json"); ++essai)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(iDossier / "serveur.json"));
}

// Stops a server started by lancerServeurSC; a clean stop exits with status 0.
inline void arreterServeurSC(pid_t& ioPid) {
    if (ioPid <= 0) return;
    kill(ioPid, SIGTERM);
    int statut = 0;
    waitpid(ioPid, &statut, 0);
    ioPid = -1;
    EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << "arrêt non propre : " << statut;
}

}  // namespace olvex::test
