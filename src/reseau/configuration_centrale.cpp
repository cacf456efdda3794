/*
 * Asks the central server for its configuration over an authenticated call, filters the answer and
 * merges it over a local configuration. `chargerConfiguration` calls `valeursCentrales`, which
 * drops the private keys first and converts the remaining values afterwards, one by one. Nothing
 * is kept between calls: the result depends on the configuration passed in and on the server's
 * answer.
 */
#include "reseau/configuration_centrale.hpp"

#include <algorithm>

#include "commun/codec.hpp"
#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "reseau/client_http.hpp"

namespace olvex {
namespace {

constexpr double kEcheanceConfiguration = 60.0;

// A key that names no known parameter does not count as private, so it passes the filter.
bool estPrivee(const std::string& iCle) {
    const auto parametre = parametreDepuisNom(iCle);
    return parametre &&
           std::find(kParametresPrives.begin(), kParametresPrives.end(), *parametre) != kParametresPrives.end();
}

// Values of known entries take their entry's type where they can; keys of other versions and
// values that do not convert are kept as received.
Json typerValeurs(const Json& iValeurs) {
    Json oValeurs = Json::object();
    for (const auto& [cle, valeur] : iValeurs.items()) {
        // Stored as received first: if the conversion below throws, this value is what remains.
        // Each entry is converted in an object of its own, so one bad value costs the others
        // nothing.
        oValeurs[cle] = valeur;
        if (!parametreDepuisNom(cle)) continue;
        try {
            oValeurs[cle] = correctionType(Json{{cle, valeur}}).at(cle);
        } catch (const std::exception& e) {
            TRACE_AVERTISSEMENT("La valeur reçue pour {} est gardée telle quelle : {}", cle, e.what());
        }
    }
    return oValeurs;
}

}  // namespace

Json valeursCentrales(const Configuration& iConfiguration, Role iRole, std::string_view iIdPerformateur,
                      std::string_view iClePrivee) {
    TRACE_INFO("Appel au service configurationClient.");
    auto resultat = appelSecurise(iConfiguration.texte(P::serveurCentral), AccesServeurCentral::configurationClients,
                                  TypeReponse::dictionnaire,
                                  {.expediteur = TexteJeton(iIdPerformateur),
                                   .signature = std::string(iClePrivee),
                                   .role = TexteJeton(iRole),
                                   .destinataire = DestinataireJeton(TexteJeton(iConfiguration.texte(P::idSC))),
                                   .echeance = kEcheanceConfiguration});
    Json recue = std::move(std::get<Json>(resultat));
    // Decoded JSON may also be a list or a number. A list's indexes would pass for keys in the
    // loop below and be merged as settings, so anything but an object is refused here.
    if (!recue.is_object())
        throw ErreurAppelExterne({.titre = "La configuration centrale reçue n'est pas un dictionnaire",
                                  .details = detailsCommunsAppel(),
                                  .publiques = Json{{"type_recu", recue.type_name()}},
                                  .specialisation = CodeErreur::httpReponseJsonAttendue},
                                 std::nullopt, std::nullopt);
    Json oConservee = Json::object();
    // Filtering comes before typing, so a private value sent by the server is neither converted
    // nor named in a conversion warning.
    for (const auto& [cle, valeur] : recue.items())
        if (!estPrivee(cle)) oConservee[cle] = valeur;
    oConservee = typerValeurs(oConservee);
    TRACE_INFO("Configuration centrale reçue : {}", Codec::encoder(Configuration::masquerSecrets(recue)));
    TRACE_INFO("Configuration centrale retenue : {}", Codec::encoder(Configuration::masquerSecrets(oConservee)));
    return oConservee;
}

Configuration chargerConfiguration(const Configuration& iConfiguration, BaseEtat&, Role iRole,
                                   std::string_view iIdPerformateur, std::string_view iClePrivee,
                                   bool iEchecAutorise) {
    try {
        return iConfiguration.fusionner(valeursCentrales(iConfiguration, iRole, iIdPerformateur, iClePrivee));
    } catch (const ErreurAppelExterne& e) {
        // Only ErreurAppelExterne can be forgiven, which includes an answer that is not a
        // dictionary; other exceptions reach the caller even when `iEchecAutorise` is true.
        if (!iEchecAutorise) throw;
        TRACE_AVERTISSEMENT("La récupération de la configuration a échoué, mais cela n'est pas considéré une erreur : {}",
                            e.versLog());
        return iConfiguration;
    }
}

}  // namespace olvex
