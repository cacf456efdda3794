/*
 * Gets the text of the last version's map, trying the copy on this machine before the network
 * fetch. A token signed with the agent's key first obtains the version's composition from the
 * central server. Its first companion tells whether the local copy still matches; if not,
 * ChargementCarteJson loads the map from the same composition with the user's keyring.
 */
#include "restauration/carte_precedente.hpp"

#include "commun/param_olvex.hpp"
#include "commun/traces.hpp"
#include "commun/role.hpp"
#include "crypto/jeton.hpp"
#include "crypto/registre_signatures.hpp"
#include "crypto/trousseau.hpp"
#include "reseau/routes.hpp"
#include "restauration/orchestrateur.hpp"
#include "sauvegarde/carte_locale.hpp"

namespace olvex {

std::string chargerCartePrecedente(const ContexteCartePrecedente& iContexte) {
    const Configuration& configuration = iContexte.configuration;
    RegistreSignatures registre(iContexte.base);
    const auto clePrivee = registre.assertClePrive(iContexte.idAgent, TexteJeton(Role::cibleStockage));
    std::vector<TexteJeton> ressources;
    for (const auto service : K_LISTE_RESSOURCES_RESTAURATION) ressources.emplace_back(valeur(service));
    const std::string jeton = construireJeton(clePrivee, TexteJeton(iContexte.idAgent), TexteJeton(Role::cibleStockage),
                                              DestinataireJeton(TexteJeton(configuration.texte(P::idSC))), ressources);
    const Json& volume = iContexte.volume;
    // An id that is not a string is passed as its JSON text, so 42 becomes "42"; a missing one
    // becomes an empty string.
    const Json id = volume.value("id", Json(""));
    const std::string serveurCentral = configuration.texte(P::serveurCentral);
    const std::string nomVolume = volume.at("nom").get<std::string>();
    // Versions count from 0: with nombre_fichiers at 5, the last version is number 4.
    auto composition = RecuperationMetadonnees::executer(nomVolume, id.is_string() ? id.get<std::string>() : id.dump(),
                                                         volume.at("nombre_fichiers").get<std::int64_t>() - 1,
                                                         serveurCentral, jeton);
    // No companion, or no matching local text, falls through to the fetch. The keyring is loaded
    // after this point, so a local hit does not need it.
    if (!composition.compagnons.empty())
        if (auto texte = CarteLocale::lireConforme(nomVolume, composition.compagnons.front().meta,
                                                   static_cast<std::size_t>(configuration.entier(P::tailleSegments)))) {
            TRACE_INFO("Carte de la version précédente lue sur ce poste : ses segments sont ceux du compagnon.");
            return std::move(*texte);
        }
    const Trousseau trousseau = chargerTrousseau(iContexte.base);
    CanalLog canal;
    // The parameters hold the addresses of registre and canal, which must therefore live until
    // chargerTexteCarte returns.
    ChargementCarteJson chargement({.serveurCentral = serveurCentral,
                                    .registre = &registre,
                                    .pivot = configuration.vrai(P::pivot),
                                    .canal = &canal,
                                    .nombreEssaisMax = static_cast<int>(configuration.get(P::nbEssaisRest, 10).get<std::int64_t>()),
                                    .jetonSc = jeton,
                                    .concurrenceSeg = static_cast<int>(configuration.entier(P::concurrenceSegments)),
                                    .indexationSegParBinaire = true},
                                   trousseau);
    return chargement.chargerTexteCarte(composition);
}

}  // namespace olvex
