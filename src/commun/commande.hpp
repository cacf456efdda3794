#pragma once
// The contract of a sub-command module.
#include <memory>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "commun/base_etat.hpp"
#include "commun/configuration.hpp"

namespace olvex {

class Commande {
public:
    virtual ~Commande() = default;

    virtual std::string_view COMMANDE() const = 0;
    virtual std::string_view NOM_GUI() const = 0;
    // The sub-command's help text; may be empty.
    virtual std::string_view description() const { return {}; }

    // Adds exactly one sub-parser named COMMANDE and declares the command's options.
    virtual CLI::App* decorerSubParser(Configuration& ioConfiguration, CLI::App& ioSousParseurs, BaseEtat& ioBase);
    virtual void executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase,
                                            bool iRedirectionTraces) = 0;

protected:
    // Declares the command's own options on its sub-parser.
    virtual void declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat& ioBase) {}
};

using RegistreCommandes = std::vector<std::unique_ptr<Commande>>;

}  // namespace olvex
