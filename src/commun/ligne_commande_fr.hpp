#pragma once
// French help and usage errors for the command lines of both programs, through CLI11's own
// customisation points (formatter, failure message).
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace olvex {

// Help in French: labels, group headings, requirement notes.
class FormateurAide : public CLI::Formatter {
public:
    FormateurAide();

    std::string make_description(const CLI::App* iApp) const override;
    std::string make_group(std::string iGroupe, bool iPositionnels,
                           std::vector<const CLI::Option*> iOptions) const override;
    std::string make_subcommands(const CLI::App* iApp, CLI::AppFormatMode iMode) const override;
    std::string make_expanded(const CLI::App* iSous) const override;
};

// Gives a parser the French help flag, formatter and usage errors. Called before its
// sub-commands and option groups are added: CLI11 copies all three into each of them, so that
// sub-commands added later get them too.
void configurerParseurFrancais(CLI::App& ioApp);

// The French text of a parse error: what is at fault, on one line.
std::string traduireErreurUsage(const CLI::Error& iErreur);

// The whole usage message: the program and sub-command concerned, the fault, then where to
// read the help.
std::string messageUsage(const CLI::App* iApp, const CLI::Error& iErreur);

}  // namespace olvex
