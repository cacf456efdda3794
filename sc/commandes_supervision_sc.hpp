#pragma once
// `olvex-sc auditer` and `olvex-sc reparer`: the running server runs one audit or repair round
// at once (audit_sc, reparation_sc), through its administration service, and the command prints
// the round's report, as text or JSON with --json. A repair round that leaves lost blocks
// unrebuilt makes the command fail after its report.
#include <CLI/CLI.hpp>

#include <filesystem>

namespace olvex::sc {

class CommandesSupervision {
public:
    // Adds the two sub-commands to `ioApp`.
    explicit CommandesSupervision(CLI::App& ioApp);

    bool choisie() const;
    // Runs the one that was parsed, against the server of `iDossier`.
    void executer(const std::filesystem::path& iDossier) const;

private:
    CLI::App* mAuditer = nullptr;
    CLI::App* mReparer = nullptr;
    bool mJson = false;
    // A round of many repairs may take long.
    double mDelai = 3600;
};

}  // namespace olvex::sc
