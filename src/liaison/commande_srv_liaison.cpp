#include "liaison/commande_srv_liaison.hpp"

#include <algorithm>

#include "commun/codec.hpp"
#include "commun/param_olvex.hpp"
#include "commun/traces.hpp"
#include "liaison/auto_liaison.hpp"
#include "liaison/serveur_liaison.hpp"
#include "liaison/services_liaison.hpp"

namespace olvex {

void CommandeSrvLiaison::declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat&) {
    ioSousParseur.add_option("--port", mPort, "Port d'écoute du serveur de liaison (0 : un port libre).")
        ->check(CLI::Range(0, 65535));
    for (auto p : {P::guiLiaison, P::autoLiaison, P::cheminWebGui}) ioConfiguration.ajouterParamEnum(ioSousParseur, p);
    auto* techniques =
        ioSousParseur.add_option_group("Paramètres techniques", "Configuration technique du serveur de liaison.");
    mOptionsPConf.declarer(*techniques);
}

void CommandeSrvLiaison::executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase, bool) {
    Configuration configuration = ioConfiguration;
    mOptionsPConf.appliquer(configuration);
    TRACE_INFO("Configuration : {}", Codec::encoder(configuration.versTrace()));
    auto autoconf = chargerAutoLiaison(configuration.texte(P::autoLiaison));
    ServeurLiaison serveur(std::move(configuration), ioBase,
                           {ServeurGenerique::fabrique<ServiceEtapesRequises>(),
                            ServeurGenerique::fabrique<ServiceLiaison>(),
                            ServeurGenerique::fabrique<ServiceDeclencherActionAgentLiaison>()},
                           std::move(autoconf));
    serveur.lancer(static_cast<std::uint16_t>(mPort));
}

}  // namespace olvex
