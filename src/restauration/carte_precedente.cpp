/*
 * Fetches the map of a volume's last version along the restore path. The agent's private key signs
 * a token, the token obtains that version's composition, and ChargementCarteJson turns the
 * composition into the map with the keyring.
 */
#include "restauration/carte_precedente.hpp"

#include "commun/param_olvex.hpp"
#include "commun/role.hpp"
#include "crypto/jeton.hpp"
#include "crypto/registre_signatures.hpp"
#include "crypto/trousseau.hpp"
#include "reseau/routes.hpp"
#include "restauration/orchestrateur.hpp"

namespace olvex {

Json chargerCartePrecedente(const ContexteCartePrecedente& iContexte) {
    const Configuration& configuration = iContexte.configuration;
    RegistreSignatures registre(iContexte.base);
    const auto clePrivee = registre.assertClePrive(iContexte.idAgent, TexteJeton(Role::cibleStockage));
    std::vector<TexteJeton> ressources;
    for (const auto service : K_LISTE_RESSOURCES_RESTAURATION) ressources.emplace_back(valeur(service));
    const std::string jeton = construireJeton(clePrivee, TexteJeton(iContexte.idAgent), TexteJeton(Role::cibleStockage),
                                              DestinataireJeton(TexteJeton(configuration.texte(P::idSC))), ressources);
    const Trousseau trousseau = chargerTrousseau(iContexte.base);
    const Json& volume = iContexte.volume;
    // A missing id becomes an empty string and a numeric one its text, so 42 gives "42".
    const Json id = volume.value("id", Json(""));
    const std::string serveurCentral = configuration.texte(P::serveurCentral);
    // Versions are numbered from 0, so a nombre_fichiers of 5 asks for version 4.
    auto composition = RecuperationMetadonnees::executer(
        volume.at("nom").get<std::string>(), id.is_string() ? id.get<std::string>() : id.dump(),
        volume.at("nombre_fichiers").get<std::int64_t>() - 1, serveurCentral, jeton);
    CanalLog canal;
    // registre and canal are passed by address and must outlive the loader. The retry count falls
    // back to 10, and indexationSegParBinaire is fixed here, whereas the restore command reads it
    // from its configuration.
    ChargementCarteJson chargement({.serveurCentral = serveurCentral,
                                    .registre = &registre,
                                    .pivot = configuration.vrai(P::pivot),
                                    .canal = &canal,
                                    .nombreEssaisMax = static_cast<int>(configuration.get(P::nbEssaisRest, 10).get<std::int64_t>()),
                                    .jetonSc = jeton,
                                    .concurrenceSeg = static_cast<int>(configuration.entier(P::concurrenceSegments)),
                                    .indexationSegParBinaire = true},
                                   trousseau);
    return chargement.chargerCarteJson(composition);
}

}  // namespace olvex
