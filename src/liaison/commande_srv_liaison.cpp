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
    for (PConf p : membresPConf()) {
        const std::string cle(nom(p));
        const auto& entree = parametre(p);
        mValeursPConf[cle] = texteValeur(*entree.defaut);
        auto* option = techniques->add_option("--" + cle, mValeursPConf[cle], entree.titre);
        if (entree.choix) option->check(CLI::IsMember(*entree.choix));
        else option->check(CLI::PositiveNumber);
    }
}

void CommandeSrvLiaison::executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase, bool) {
    Configuration configuration = ioConfiguration;
    for (const auto& [cle, texte] : mValeursPConf) {
        const auto& entree = parametre(*std::find_if(membresPConf().begin(), membresPConf().end(),
                                                     [&cle](PConf p) { return nom(p) == cle; }));
        configuration.insererCleValeur(cle, entree.choix ? Json(texte) : Json(std::stoll(texte)));
    }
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
