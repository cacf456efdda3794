/*
 * Declares the options of the linking command and turns their values into one linking request.
 * `declarerOptions` has to run first, since it sets the keyring choice that
 * `executionAvecConfiguration` puts in the request. The execution step then loads the
 * auto-configuration, picks the code to use and hands everything to `traitementLiaisonAgent`,
 * which does the linking.
 */
#include "liaison/commande_lier_agent.hpp"

#include "commun/codec.hpp"
#include "commun/param_olvex.hpp"
#include "commun/traces.hpp"
#include "crypto/trousseau.hpp"
#include "liaison/auto_liaison.hpp"
#include "liaison/liaison_agent.hpp"

namespace olvex {

void CommandeLierAgent::declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat& ioBase) {
    ioConfiguration.ajouterParamEnum(ioSousParseur, P::jetonLiaison);
    ioConfiguration.ajouterParamEnum(ioSousParseur, P::autoLiaison);
    ioConfiguration.ajouterParamEnum(ioSousParseur, P::clePubMaster);
    // Only the presence of a stored keyring row is passed on; its content is not parsed here, so a
    // row with a malformed key counts as present too.
    mChoixTrousseau = ajouterOptionsTrousseau(ioSousParseur, Trousseau::extraireTxtBase(ioBase).has_value());
    auto* avances = ioSousParseur.add_option_group("Paramètres avancés de l'activation utilisateur",
                                                   "Configuration technique de l'activation destinée aux utilisateurs experts.");
    ioConfiguration.ajouterParamEnum(*avances, P::service, {.aide = "Lancer l'agent au démarrage"});
    ioConfiguration.ajouterParamEnum(*avances, P::json);
    ioConfiguration.ajouterParamEnum(*avances, P::confCentrale);
}

void CommandeLierAgent::executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase,
                                                   bool iRedirectionTraces) {
    TRACE_INFO("Configuration : {}", Codec::encoder(ioConfiguration.versTrace()));
    const auto autoconf = chargerAutoLiaison(ioConfiguration.texte(P::autoLiaison));
    // The document wins over the command line: when one is loaded, its code is used even if
    // `jetonLiaison` was also given. An absent, disabled or refused document falls back to that
    // parameter. The expected master key is read from the parameters in both cases.
    DemandeLiaison demande{.code = autoconf ? codeAutoLiaison(*autoconf) : ioConfiguration.texte(P::jetonLiaison),
                           .confCentrale = ioConfiguration.vrai(P::confCentrale),
                           .installerService = ioConfiguration.vrai(P::service),
                           .redirectionTraces = iRedirectionTraces,
                           .choixTrousseau = mChoixTrousseau,
                           .clePubMasterAttendue = ioConfiguration.texte(P::clePubMaster)};
    auto& canal = Afficher();
    traitementLiaisonAgent(demande, ioConfiguration, ioBase, canal);
}

}  // namespace olvex
