#pragma once
// The operator's orders to a connected agent, through the running server's administration
// service: `olvex-sc agent <action> <agent> ...`. Each prints text, or JSON with --json, and
// fails with the error model's message when the agent is not connected or refuses.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace olvex::sc {

class CommandesAgent {
public:
    // Adds the "agent" sub-command and its actions to `ioApp`.
    explicit CommandesAgent(CLI::App& ioApp);
    ~CommandesAgent();
    CommandesAgent(const CommandesAgent&) = delete;
    CommandesAgent& operator=(const CommandesAgent&) = delete;

    bool choisie() const;
    // Runs the action that was parsed, against the server of `iDossier`.
    void executer(const std::filesystem::path& iDossier) const;

private:
    struct Arguments;
    std::unique_ptr<Arguments> mArgs;
    CLI::App* mCommande = nullptr;
    std::vector<std::pair<CLI::App*, std::function<void(const std::filesystem::path&)>>> mActions;
};

}  // namespace olvex::sc
