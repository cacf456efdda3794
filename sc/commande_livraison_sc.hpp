#pragma once
// `olvex-sc publier-version --plateforme P --version V ARCHIVE`: records a release of the agent,
// signed with the server's delivery key, that the update service then offers to the agents.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <memory>

namespace olvex::sc {

class CommandePublication {
public:
    // Adds the "publier-version" sub-command to `ioApp`.
    explicit CommandePublication(CLI::App& ioApp);
    ~CommandePublication();
    CommandePublication(const CommandePublication&) = delete;
    CommandePublication& operator=(const CommandePublication&) = delete;

    bool choisie() const;
    void executer(const std::filesystem::path& iDossier) const;

private:
    struct Arguments;
    std::unique_ptr<Arguments> mArgs;
    CLI::App* mCommande = nullptr;
};

}  // namespace olvex::sc
