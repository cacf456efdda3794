/*
 * Fetches the account's backups from the central server with a signed request, checks the shape of
 * the answer, trims the versions and prints the result as text or JSON. The order matters: the
 * parameters give the agent identifier, which gives the private key, which signs the call and,
 * when enabled, the loading of the central configuration. The display code reads fields without
 * testing them, so it relies on the validation that runs just before.
 */
#include "systeme/commande_lister_volumes.hpp"

#include <utility>

#include "commun/codec.hpp"
#include "commun/dossiers.hpp"
#include "commun/formatter.hpp"
#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "commun/surveillance.hpp"
#include "commun/traces.hpp"
#include "crypto/registre_signatures.hpp"
#include "reseau/client_http.hpp"
#include "reseau/configuration_centrale.hpp"
#include "sauvegarde/mode_sauvegarde.hpp"

namespace olvex {
namespace {

// The central server's answer must be the list this command shows; anything else would make
// the display fail half-way with a raw JSON error.
void assertListeVolumes(const Json& iVolumes) {
    // Throws in every case, so a check placed after a call to it can assume the earlier ones
    // passed. The precise reason goes in the private part of the error, apart from the title and
    // details.
    const auto invalide = [](std::string iRaison) {
        throw ErreurAppelExterne({.titre = "La liste des sauvegardes reçue est invalide",
                                  .details = "Le serveur central a répondu par une liste de sauvegardes mal formée.",
                                  .privees = Json{{"raison", std::move(iRaison)}},
                                  .specialisation = CodeErreur::httpReponseJsonAttendue},
                                 std::nullopt, std::nullopt);
    };
    // An empty array passes: it means an account without backups, which the display handles with
    // its own message.
    if (!iVolumes.is_array()) invalide("la réponse n'est pas une liste");
    for (const auto& volume : iVolumes) {
        if (!volume.is_object()) invalide("une sauvegarde n'est pas un dictionnaire");
        // Presence is tested before the type because `[]` on a const Json must not be given a
        // missing key.
        for (const char* cle : {"nom", "horodatage", "mode_sauvegarde"})
            if (!volume.contains(cle) || !volume[cle].is_string()) invalide(std::string("champ texte manquant : ") + cle);
        // An integer is required because the version numbers are computed from this count.
        if (!volume.contains("nombre_fichiers") || !volume["nombre_fichiers"].is_number_integer())
            invalide("champ entier manquant : nombre_fichiers");
        if (!volume.contains("detail_versions") || !volume["detail_versions"].is_array())
            invalide("champ liste manquant : detail_versions");
        // A size may be any kind of number, since the display reads it as a double. An empty
        // version list is accepted.
        for (const auto& version : volume["detail_versions"])
            if (!version.is_object() || !version.contains("horodatage") || !version["horodatage"].is_string() ||
                !version.contains("taille") || !version["taille"].is_number())
                invalide("version mal formée");
    }
}

}  // namespace

// No value means no limit, which differs from 0, a limit that would remove every version. Any
// other text must start with a number, otherwise `std::stoul` throws.
std::optional<std::size_t> limiteVersions(const std::string& iChoix) {
    if (iChoix == "Pas de limite") return std::nullopt;
    return static_cast<std::size_t>(std::stoul(iChoix));
}

// Works on its own copy of the list and leaves `nombre_fichiers` untouched, so the count still
// covers the versions removed here.
Json limiterVersions(Json iVolumes, std::optional<std::size_t> iLimite) {
    if (!iLimite) return iVolumes;
    for (auto& volume : iVolumes) {
        auto& versions = volume["detail_versions"];
        // Keeps the head of the list, which holds the newest versions. The size test keeps the
        // iterator in range: with 5 versions and a limit of 2, entries 2 to 4 are erased; with 1
        // version nothing is.
        if (versions.size() > *iLimite) versions.erase(versions.begin() + static_cast<std::ptrdiff_t>(*iLimite), versions.end());
    }
    return iVolumes;
}

// Expects a list that passed `assertListeVolumes`, trimmed or not.
void afficherVolumes(Canal& ioCanal, const Json& iVolumes) {
    if (iVolumes.empty()) {
        ioCanal.msg("Aucune sauvegade n'est stockée sur votre compte.");
        return;
    }
    ioCanal.msg(std::to_string(iVolumes.size()) + " Sauvegardes(s) est/sont stocké(s) sur votre compte :\n");
    for (const auto& volume : iVolumes) {
        const auto nombre = volume["nombre_fichiers"].get<std::int64_t>();
        ioCanal.msg("Nom : '" + volume["nom"].get<std::string>() + "'");
        ioCanal.msg("Date de création : " + Formatter::horodatage(volume["horodatage"].get<std::string>()));
        ioCanal.msg("Mode de sauvegarde : " + std::string(affichageTypeSav(volume["mode_sauvegarde"].get<std::string>())));
        ioCanal.msg("Nombre de version(s) : " + std::to_string(nombre));
        ioCanal.msg("Versions :");
        // Numbered as the backup announces a version and as the restore takes it: from 0, the
        // newest being the highest.
        std::int64_t position = 0;
        // Counts down from `nombre_fichiers` rather than from the array size, so trimming doesn't
        // shift the numbers: with a count of 5 and two versions kept, the lines show n°4 then n°3.
        for (const auto& version : volume["detail_versions"])
            ioCanal.paragraphe("\t- Version n°" + std::to_string(nombre - 1 - position++) + " du " +
                               Formatter::horodatage(version["horodatage"].get<std::string>()) + ", " +
                               Formatter::toh(version["taille"].get<double>()));
    }
}

void CommandeListerVolumes::declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat&) {
    auto* affichage = ioSousParseur.add_option_group("Paramètres d'affichage");
    ioConfiguration.ajouterParamEnum(*affichage, P::nbVersions);
    auto* avances =
        ioSousParseur.add_option_group("Paramètres avancés", "Configuration technique destinée aux utilisateurs experts.");
    ioConfiguration.ajouterParamEnum(*avances, P::json);
}

void CommandeListerVolumes::executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase,
                                                       bool iRedirectionTraces) {
    // Works on a copy, so the parameters loaded below and the central configuration stay out of
    // the caller's object.
    Configuration configuration = ioConfiguration;
    for (const auto* ensemble : {&kParametresSC, &kParametresUtilisateur, &kParametresAgent})
        configuration.chargerListeParam(ioBase, *ensemble);
    const auto idAgent = configuration.texte(P::idCible);
    const auto clePrivee = RegistreSignatures(ioBase).assertClePrive(idAgent, TexteJeton(Role::cibleStockage));
    // Replaces the whole configuration, so the server, the display limit and the JSON choice read
    // further down come from the result. The identifier and key taken above remain in use.
    if (configuration.vrai(P::confCentrale))
        configuration = chargerConfiguration(configuration, ioBase, Role::cibleStockage, idAgent, clePrivee);
    TRACE_INFO("Configuration : {}", Codec::encoder(configuration.versTrace()));
    if (iRedirectionTraces)
        Controle::changerFichierSortie("Lister_Volumes" + configuration.texte(P::compte), Dossiers::traces(), false);

    const surveillance::Contexte contexte(idAgent, Json{{"cmd", "lister_volumes"}});
    Json volumes = contexte.executer([&] {
        return monitorAppel("Appel du service listerVolumes", [&] {
            return std::get<Json>(appelSecurise(configuration.texte(P::serveurCentral), AccesServeurCentral::listerVolumes,
                                                TypeReponse::dictionnaire,
                                                {.expediteur = TexteJeton(idAgent),
                                                 .signature = clePrivee,
                                                 .role = TexteJeton(Role::cibleStockage),
                                                 .destinataire = DestinataireJeton(TexteJeton(configuration.texte(P::idSC)))}));
        });
    });
    // Must come before the trimming and both outputs, which index the fields directly.
    assertListeVolumes(volumes);

    Trace trace("Affichage des volumes");
    const auto limite = limiteVersions(configuration.texte(P::nbVersions));
    TRACE_INFO("Affichage de {} version maximum.", limite ? std::to_string(*limite) : "Pas de limite");
    volumes = limiterVersions(std::move(volumes), limite);
    // The JSON form is trimmed too, so its `nombre_fichiers` can exceed the number of versions
    // listed.
    if (configuration.vrai(P::json)) {
        Afficher().json(Codec::encoder(volumes));
        return;
    }
    afficherVolumes(Afficher(), volumes);
}

}  // namespace olvex
