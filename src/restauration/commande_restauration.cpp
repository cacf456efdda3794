/*
 * Restores a volume's version into a folder and reports the files that failed.
 * CommandeRestauration::restaurer completes the configuration, finds the volume on the central
 * server, chooses the increments to replay and runs one Orchestrateur per increment with a shared
 * extractor. Errors gather in one set, from which the final counts and the report are built.
 * Success returns an empty object, while a partial restore throws with the report as its public
 * details; executionAvecConfiguration turns both outcomes into console text or JSON. A test
 * restore also deletes what it wrote before the outcome is decided.
 */
#include "restauration/commande_restauration.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <set>

#include "commun/codec.hpp"
#include "commun/dossiers.hpp"
#include "commun/dossiers_fichiers.hpp"
#include "commun/texte.hpp"
#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "commun/suivi_console.hpp"
#include "commun/surveillance.hpp"
#include "commun/traces.hpp"
#include "crypto/jeton.hpp"
#include "crypto/registre_signatures.hpp"
#include "crypto/trousseau.hpp"
#include "reseau/client_http.hpp"
#include "reseau/configuration_centrale.hpp"
#include "reseau/routes.hpp"
#include "restauration/orchestrateur.hpp"
#include "restauration/restauration_incrementale.hpp"

namespace olvex {
namespace fs = std::filesystem;

namespace {

// Applies to a token built here; one supplied through P::surchargeJeton is used as it is.
constexpr std::int64_t kValiditeJetonRestauration = 259200;
// Caps the files listed in the report, not the count: with 250 failures the report lists the first
// 100 by path, and nb_fichiers_ko still says 250.
constexpr std::size_t kMaxFichiersRapport = 100;

// The order of the fields matters: dateDossierRestauration unpacks them by position.
struct ChampsHorodatage {
    int annee, mois, jour, heure, minute, seconde;
};

// Shared by both timestamp readers, so that a bad date gives the same error whichever one meets it
// first. The text received goes into the public details.
[[noreturn]] void horodatageInvalide(std::string_view iHorodatage) {
    throw ErreurEntree({.titre = "Horodatage de version invalide",
                        .details = "La date d'une version reçue du serveur central n'est pas au format ISO 8601.",
                        .publiques = Json{{"horodatage", iHorodatage}}});
}

// The date and time as written, in the offset the text carries.
ChampsHorodatage champsHorodatage(std::string_view iHorodatage) {
    ChampsHorodatage oChamps{};
    // sscanf needs a terminated string, which a string_view does not guarantee.
    const std::string texte(iHorodatage);
    // The form with "T" is tried first, then the one with a space, which overwrites whatever the
    // first attempt stored. Six conversions must succeed; what follows the seconds is ignored, so
    // "2024-03-05T14:07:09.5+02:00" gives 14:07:09 with no shift to UTC.
    if (std::sscanf(texte.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &oChamps.annee, &oChamps.mois, &oChamps.jour,
                    &oChamps.heure, &oChamps.minute, &oChamps.seconde) != 6 &&
        std::sscanf(texte.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &oChamps.annee, &oChamps.mois, &oChamps.jour,
                    &oChamps.heure, &oChamps.minute, &oChamps.seconde) != 6)
        horodatageInvalide(iHorodatage);
    return oChamps;
}

// Microseconds since the epoch of an ISO 8601 date-time with optional fraction and offset.
std::int64_t instantHorodatage(std::string_view iHorodatage) {
    // Built once, because compiling a regex is costly and this runs for each version of a volume.
    // Group 7 keeps at most six fraction digits and further ones are dropped. Groups 9 to 11 hold
    // the sign, hours and minutes of a numeric offset, and stay unmatched for "Z" or no offset.
    static const std::regex kForme(
        R"((\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6})\d*)?(Z|([+-])(\d{2}):?(\d{2}))?)");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(iHorodatage.begin(), iHorodatage.end(), m, kForme)) horodatageInvalide(iHorodatage);
    // An unmatched group yields an empty string, on which stoll throws, so optional groups are
    // read only after their match is tested.
    const auto entier = [&](int i) { return std::stoll(m[i].str()); };
    const std::chrono::year_month_day jour{std::chrono::year(static_cast<int>(entier(1))),
                                           std::chrono::month(static_cast<unsigned>(entier(2))),
                                           std::chrono::day(static_cast<unsigned>(entier(3)))};
    // The pattern accepts any two digits, so a date such as 2023-02-30 gets this far and is
    // refused here.
    if (!jour.ok()) horodatageInvalide(iHorodatage);
    std::int64_t secondes = std::chrono::sys_days(jour).time_since_epoch().count() * 86400LL + entier(4) * 3600 +
                            entier(5) * 60 + entier(6);
    // Local time minus its offset gives UTC: 12:00+02:00 becomes 10:00, and 12:00-05:00 becomes
    // 17:00 because the minus sign turns the subtraction into an addition. "Z" and a missing
    // offset both count as UTC.
    if (m[9].matched) secondes -= (m[9].str() == "-" ? -1 : 1) * (entier(10) * 3600 + entier(11) * 60);
    std::string fraction = m[7].matched ? m[7].str() : "";
    // Padding on the right turns the digits into microseconds: "5" becomes "500000", half a
    // second, and an absent fraction becomes zero.
    fraction.resize(6, '0');
    return secondes * 1000000 + std::stoll(fraction);
}

// A token given in the configuration wins and is returned unchanged. Otherwise the agent signs one
// for the central server's id, with the storage target role and the list of restore resources.
std::string jetonRestauration(const Configuration& iConfiguration, const std::string& iIdAgent,
                              const std::string& iClePrivee) {
    const std::string surcharge = iConfiguration.texte(P::surchargeJeton);
    if (!surcharge.empty()) return surcharge;
    std::vector<TexteJeton> ressources;
    for (const auto service : K_LISTE_RESSOURCES_RESTAURATION) ressources.emplace_back(valeur(service));
    return construireJeton(iClePrivee, TexteJeton(iIdAgent), TexteJeton(Role::cibleStockage),
                           DestinataireJeton(TexteJeton(iConfiguration.texte(P::idSC))), ressources,
                           kValiditeJetonRestauration);
}

// The keyring depends on the configured key management: the local user key is read from the state
// database, and the interactive master key comes from the callback. An empty callback means this
// caller cannot ask for the master key, which gets its own error instead of the one for an unknown
// choice.
Trousseau trousseauRestauration(const Configuration& iConfiguration, BaseEtat& ioBase,
                                const LectureTrousseauMaster& iLectureMaster) {
    const std::string gestion = iConfiguration.texte(P::gestionCle);
    if (gestion == "cle_utilisateur_locale") return chargerTrousseau(ioBase);
    if (gestion == "cle_master_interactive" && iLectureMaster)
        return iLectureMaster(ioBase, iConfiguration.get(P::timeoutGuiLocale).get<double>(),
                              iConfiguration.vrai(P::guiLiaison));
    if (gestion == "cle_master_interactive")
        throw ErreurFatale({.titre = "La restauration avec la clé master n'est pas disponible ici.",
                            .details = "Le trousseau master ne se fournit que par la page locale d'une restauration "
                                       "lancée sur l'ordinateur de l'utilisateur.",
                            .privees = Json{{"gestionCle", gestion}},
                            .specialisation = CodeErreur::actionNonAutorisee});
    throw ErreurFatale({.titre = "Choix de gestion de clé non supporté.",
                        .privees = Json{{"gestionCle", gestion}},
                        .specialisation = CodeErreur::actionNonAutorisee});
}

// The name must match, and the id too when one is configured; without an id, the first volume of
// that name wins. An answer that is not an array ends in the same error as a volume that is not
// found.
Json trouverVolume(const Json& iVolumes, const Configuration& iConfiguration, const std::string& iIdAgent) {
    const std::string nom = iConfiguration.texte(P::nomVolumeRest);
    const std::string id = iConfiguration.texte(P::idVolume);
    if (iVolumes.is_array())
        for (const auto& volume : iVolumes) {
            if (!volume.is_object() || volume.value("nom", Json(nullptr)) != Json(nom)) continue;
            if (!id.empty()) {
                const Json idVolume = volume.value("id", Json(nullptr));
                // dump() would put quotes around a string id, so strings are compared directly and
                // other values by their JSON text: the number 42 matches a configured "42".
                if ((idVolume.is_string() ? idVolume.get<std::string>() : idVolume.dump()) != id) continue;
            }
            return volume;
        }
    throw ErreurTraitement({.titre = "Ce volume est inconnu",
                            .details = "Vérifiez que le volume existe bien et que vous y avez accès.",
                            .privees = Json{{"nom_volume", nom},
                                            {"utilisateur", iConfiguration.get(P::compte)},
                                            {"id_agent", iIdAgent}},
                            .specialisation = CodeErreur::volumeInconnu});
}

// Names and creates the folder used when no destination was given. The name carries the date of
// the version to restore, so two versions with different dates get different folders.
fs::path destinationParDefaut(const Configuration& iConfiguration, const Json& iVolume,
                              const std::optional<std::int64_t>& iNumero) {
    const Json& versions = iVolume.at("detail_versions");
    if (!versions.is_array() || versions.empty())
        throw ErreurTraitement({.titre = "Ce volume ne compte aucune version",
                                .details = "Le serveur central ne décrit aucune version de ce volume.",
                                .publiques = Json{{"nom_volume", iVolume.at("nom")}},
                                .specialisation = CodeErreur::volumeVersionInexistante});
    // Servers list versions newest first or in version order: the dates tell the order.
    std::vector<std::pair<std::int64_t, std::string>> dates;
    for (const auto& version : versions) {
        const std::string horodatage = version.at("horodatage").get<std::string>();
        dates.emplace_back(instantHorodatage(horodatage), horodatage);
    }
    // Instants are compared rather than texts because offsets may differ: 10:00+02:00 is 08:00 UTC
    // and sorts before 09:00Z, although its text is greater. Equal instants keep the server's
    // order.
    std::stable_sort(dates.begin(), dates.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // With three versions, number 0 takes the oldest date and number 2 the newest. No number, or
    // one beyond the list, falls back to the newest; restaurer has already refused negative
    // numbers.
    const std::string& date = iNumero && *iNumero < static_cast<std::int64_t>(dates.size())
                                  ? dates.at(static_cast<std::size_t>(*iNumero)).second
                                  : dates.back().second;
    // A volume "docs" in test mode gives "docs-testRestauration-version-05-03-2024-14-07-09". The
    // volume's name comes from the server, so the path is joined through assertConcatenationSure
    // and not with a plain "/".
    const std::string nom = iVolume.at("nom").get<std::string>() + "-" +
                            (iConfiguration.vrai(P::testRest) ? "testRestauration-" : "") + "version-" +
                            dateDossierRestauration(date);
    const fs::path oDossier = assertConcatenationSure(fs::path(iConfiguration.texte(P::restPrefix)), nom);
    fs::create_directories(oDossier);
    return oDossier;
}

// The entries of a destination that is a folder holding something before a test restore.
std::optional<std::set<fs::path>> entreesPresentes(const fs::path& iDestination) {
    // A missing path, one that is not a folder and an empty folder all give nullopt, which
    // nettoyerTest reads as leave to delete the whole destination. Call this before the restore
    // writes anything, or restored entries would pass for the user's own.
    std::error_code erreur;
    if (!fs::is_directory(iDestination, erreur) || fs::is_empty(iDestination, erreur)) return std::nullopt;
    std::set<fs::path> oEntrees;
    for (const auto& entree : fs::directory_iterator(iDestination)) oEntrees.insert(entree.path().filename());
    return oEntrees;
}

// A test restore deletes what it restored: the whole destination when it was empty or new,
// otherwise only the entries it added, so that the user's own files stay.
void nettoyerTest(const fs::path& iDestination, const std::optional<std::set<fs::path>>& iEntreesAvant) {
    if (!iEntreesAvant) {
        fs::remove_all(iDestination);
        return;
    }
    // The paths are collected first and deleted afterwards, because removing entries while a
    // directory_iterator walks the same folder leaves it unspecified what the iterator still
    // returns.
    std::vector<fs::path> ajoutees;
    for (const auto& entree : fs::directory_iterator(iDestination))
        if (!iEntreesAvant->contains(entree.path().filename())) ajoutees.push_back(entree.path());
    for (const auto& chemin : ajoutees) fs::remove_all(chemin);
}

// An incremental restore needs a destination that exists and is empty; verification mode skips
// both conditions.
void verifierDestinationIncrementale(const fs::path& iDestination, bool iVerification) {
    if (iVerification) return;
    // Starts at false, so that only a successful is_empty lets the restore go on.
    bool vide = false;
    try {
        if (!fs::is_directory(iDestination))
            throw ErreurTraitement({.titre = "Le dossier de destination n'existe pas",
                                    .details = "Pour restaurer une sauvegarde de dossier incrémentale, le dossier de "
                                               "destination doit exister.",
                                    .privees = Json{{"dossier", iDestination.string()}},
                                    .specialisation = CodeErreur::restaurationIncDestinationInexistante});
        vide = fs::is_empty(iDestination);
    } catch (const fs::filesystem_error&) {
        // Turns a failed access to the folder into the application's own error. The missing folder
        // error thrown above is of another type and passes this handler untouched.
        raiseErreurAccess(std::current_exception());
    }
    if (!vide)
        throw ErreurFatale({.titre = "Tentative de restauration dans un dossier non vide",
                            .details = "Pour restaurer une sauvegarde de dossier incrémentale, le dossier de destination "
                                       "doit être vide.",
                            .privees = Json{{"dossier", iDestination.string()}},
                            .specialisation = CodeErreur::restaurationIncDestinationNonVide});
}

}  // namespace

// Day first, in the time zone the text was written in: "2024-03-05T14:07:09+02:00" gives
// "05-03-2024-14-07-09". Hyphens replace the colons, which Windows forbids in file names.
std::string dateDossierRestauration(std::string_view iHorodatage) {
    const auto [annee, mois, jour, heure, minute, seconde] = champsHorodatage(iHorodatage);
    char resultat[32];
    std::snprintf(resultat, sizeof resultat, "%02d-%02d-%04d-%02d-%02d-%02d", jour, mois, annee, heure, minute, seconde);
    return resultat;
}

// Reads the keys restaurer puts in its report. A successful restore returns an empty object, so
// nothing is printed for it.
void afficherRapportRestauration(Canal& ioCanal, const Json& iRapport) {
    if (iRapport.empty()) return;
    // A null count means the number of restored files is not known; the line is then left out
    // rather than showing zero.
    if (const Json ok = iRapport.value("nb_fichiers_ok", Json(nullptr)); !ok.is_null())
        ioCanal.msg("Fichiers restaurés correctement : " + ok.dump());
    ioCanal.msg("Fichiers en erreur : " + iRapport.value("nb_fichiers_ko", Json(0)).dump());
    for (const auto& fichier : iRapport.value("fichiers_err", Json::array())) {
        std::string ligne = "\t- " + fichier.value("fichier", std::string()) + " (" + fichier.value("cat_erreur", std::string()) + ")";
        // Why a file was lost: its segments and their missing blocks.
        const Json erreur = fichier.value("erreur", Json(nullptr));
        if (erreur.is_object() && erreur.contains("segments_perdus"))
            for (const auto& segment : erreur["segments_perdus"]) {
                ligne += " segment n°" + segment.value("numero_segment", Json(nullptr)).dump() + " (" +
                         segment.value("id_segment", std::string()) + ")";
                // The missing blocks are optional for a segment, so a lost segment without them is
                // still listed with its number and id.
                if (const Json blocs = segment.value("blocs_manquants", Json(nullptr)); !blocs.is_null())
                    ligne += ", blocs manquants : " + Codec::encoder(blocs);
            }
        ioCanal.msg(ligne);
    }
    if (iRapport.contains("erreur_nettoyage") && !iRapport["erreur_nettoyage"].is_null())
        ioCanal.msg("Le nettoyage du dossier de test a échoué : " + Codec::encoder(iRapport["erreur_nettoyage"]));
}

// The volume's name is the one option required here. The other parameters are optional, and most
// are grouped as advanced so that the help keeps the basic choices apart.
void CommandeRestauration::declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat&) {
    auto* destination = ioSousParseur.add_option_group("Destination de la restauration");
    ioConfiguration.ajouterParamEnum(*destination, P::sortieRest);
    auto* donnees = ioSousParseur.add_option_group("Données à restaurer");
    ioConfiguration.ajouterParamEnum(*donnees, P::nomVolumeRest, {.requis = true});
    ioConfiguration.ajouterParamEnum(*donnees, P::idVolume);
    ioConfiguration.ajouterParamEnum(*donnees, P::numeroInstantane);
    auto* avances =
        ioSousParseur.add_option_group("Paramètres avancés", "Configuration technique destinée aux utilisateurs experts.");
    for (const auto parametre : {P::verification, P::restPrefix, P::pivot})
        ioConfiguration.ajouterParamEnum(*avances, parametre);
    // Declared outside the loops because it accepts several values.
    ioConfiguration.ajouterParamEnum(*avances, P::selectionFichiers, {.plusieursValeurs = true});
    for (const auto parametre : {P::nbEssaisRest, P::concurrenceSegments, P::forcerRestComplete,
                                 P::indexationSegParBinaire, P::gestionCle, P::surchargeJeton, P::guiLiaison,
                                 P::timeoutGuiLocale, P::testRest, P::json, P::progresJson})
        ioConfiguration.ajouterParamEnum(*avances, parametre);
}

// Returns an empty object when everything was restored and throws otherwise. When oResume is
// given, it is filled on full success and on a partial restore, but not when the restore stops on
// another error.
Json CommandeRestauration::restaurer(const Configuration& iConfiguration, BaseEtat& ioBase, bool iRedirectionTraces,
                                     Canal& ioCanal, ResumeRestauration* oResume,
                                     const LectureTrousseauMaster& iLectureMaster) {
    const auto debut = std::chrono::steady_clock::now();
    // Works on a copy, so the caller's configuration keeps its values. The stored parameters are
    // loaded first because the agent's id, read just after, may come from them.
    Configuration configuration = iConfiguration;
    for (const auto* ensemble : {&kParametresSC, &kParametresUtilisateur, &kParametresAgent})
        configuration.chargerListeParam(ioBase, *ensemble);
    const auto idAgent = configuration.texte(P::idCible);
    RegistreSignatures registre(ioBase);
    const auto clePrivee = registre.assertClePrive(idAgent, TexteJeton(Role::cibleStockage));
    // The central configuration comes after the private key because fetching it takes that key. It
    // replaces the whole local copy, so values read below come from the merged result, while
    // idAgent keeps the value read before.
    if (configuration.vrai(P::confCentrale))
        configuration = chargerConfiguration(configuration, ioBase, Role::cibleStockage, idAgent, clePrivee);
    TRACE_INFO("Invocation de la commande {} avec la configuration : \n{}", "restauration",
               Codec::encoder(configuration.versTrace()));
    if (iRedirectionTraces) Controle::changerFichierSortie("Restauration", Dossiers::traces(), false);
    const std::string jeton = jetonRestauration(configuration, idAgent, clePrivee);
    const std::string serveurCentral = configuration.texte(P::serveurCentral);

    // The lambda captures this function's locals by reference, so its work must finish before
    // restaurer returns.
    const surveillance::Contexte contexte(idAgent, Json{{"cmd", "restauration"}});
    return contexte.executer([&]() -> Json {
        // Loaded before the volumes are listed, so an unsupported key choice stops the restore
        // before that request and before any folder is created.
        const Trousseau trousseau = trousseauRestauration(configuration, ioBase, iLectureMaster);
        const Json volumes = std::get<Json>(appelSecurise(serveurCentral, AccesServeurCentral::listerVolumes,
                                                          TypeReponse::dictionnaire, {.jetonSecurite = jeton}));
        const Json volume = trouverVolume(volumes, configuration, idAgent);
        const std::string nomVolume = volume.at("nom").get<std::string>();
        // Brings the id to text by the same rule as trouverVolume: strings as they are, other
        // values as JSON, and an absent id as an empty string.
        const std::string idVolume = volume.contains("id") && volume["id"].is_string() ? volume["id"].get<std::string>()
                                     : volume.contains("id")                           ? volume["id"].dump()
                                                                                       : std::string();
        // Versions count from 0, so a volume with nombre_fichiers at 5 accepts numbers 0 to 4, and
        // 5 is refused below.
        const std::int64_t versionMax = volume.at("nombre_fichiers").get<std::int64_t>() - 1;
        std::optional<std::int64_t> numero;
        if (const Json valeur = configuration.get(P::numeroInstantane); !valeur.is_null()) {
            numero = valeur.get<std::int64_t>();
            if (*numero > versionMax || *numero < 0)
                throw ErreurTraitement({.titre = "Numéro d'incrément trop élevé",
                                        .details = "La version demandée dépasse le numéro d'incrément le plus élevé connu "
                                                   "pour ce volume.",
                                        .publiques = Json{{"num_demande", *numero},
                                                          {"version_max", versionMax},
                                                          {"nom_volume", nomVolume}},
                                        .specialisation = CodeErreur::volumeVersionInexistante});
        }
        const std::string sortie = configuration.texte(P::sortieRest);
        const bool testRest = configuration.vrai(P::testRest);
        // The snapshot is taken before anything is written. It is needed only for a test restore
        // into a folder the user chose; a default destination gives nullopt and is deleted whole.
        const auto entreesAvant = testRest && !sortie.empty() ? entreesPresentes(sortie) : std::nullopt;
        const fs::path destination = sortie.empty() ? destinationParDefaut(configuration, volume, numero) : fs::path(sortie);
        const std::int64_t dernier = numero.value_or(versionMax);

        // Used both to load the map and by each Orchestrateur. It holds pointers to registre and
        // ioCanal, which outlive it.
        const ParametresRecuperation recuperation{.serveurCentral = serveurCentral,
                                                  .registre = &registre,
                                                  .pivot = configuration.vrai(P::pivot),
                                                  .canal = &ioCanal,
                                                  .nombreEssaisMax = static_cast<int>(configuration.entier(P::nbEssaisRest)),
                                                  .jetonSc = jeton,
                                                  .concurrenceSeg = static_cast<int>(configuration.entier(P::concurrenceSegments)),
                                                  .indexationSegParBinaire = configuration.vrai(P::indexationSegParBinaire)};

        // Increments to replay, in order, each with the files to take from it; nullopt stands for
        // the whole increment. cheminsSelectionnes is filled only when a map was read, and the
        // counts further down depend on that.
        std::vector<std::pair<std::int64_t, std::optional<SelectionBinaires>>> instantanes;
        std::vector<std::string> cheminsSelectionnes;
        const bool verification = configuration.vrai(P::verification);
        if (volume.at("mode_sauvegarde") == "Tar_Incremental") {
            verifierDestinationIncrementale(destination, verification);
            const Json selection = configuration.get(P::selectionFichiers);
            const bool avecSelection = selection.is_array() && !selection.empty();
            // A file selection takes precedence over the forced full restore. When forced,
            // increments are replayed from the oldest: with version 3 requested, 0, 1, 2 and 3 are
            // restored whole.
            if (!avecSelection && configuration.vrai(P::forcerRestComplete)) {
                TRACE_INFO("Restauration complète forcée");
                for (std::int64_t n = 0; n <= dernier; ++n) instantanes.emplace_back(n, std::nullopt);
            } else {
                if (avecSelection) TRACE_INFO("Restauration sélective avec selection de fichier");
                // The map of the requested version is loaded first, and the calculation tells
                // which files to take from which increment. Increments without a group are not
                // replayed. Without a selection, the calculation receives nullopt instead of a
                // list.
                auto composition = RecuperationMetadonnees::executer(nomVolume, idVolume, dernier, serveurCentral, jeton);
                ChargementCarteJson chargement(recuperation, trousseau);
                const auto carte = CarteSauvegarde::chargerDict(chargement.chargerCarteJson(composition));
                auto calcul = calculFichiersRestauration(
                    carte, avecSelection ? std::optional(selection.get<std::vector<std::string>>()) : std::nullopt);
                cheminsSelectionnes = std::move(calcul.chemins);
                ioCanal.definirTotal(static_cast<std::int64_t>(cheminsSelectionnes.size()));
                for (auto& [increment, groupe] : calcul.groupes) instantanes.emplace_back(increment, std::move(groupe));
            }
        } else {
            // In the other modes the requested version is restored by itself, without reading its
            // map. The number of files is therefore not known in advance and cheminsSelectionnes
            // stays empty.
            instantanes.emplace_back(dernier, std::nullopt);
        }

        std::unique_ptr<ExtractionSecurisee> extracteur;
        // Observes the object that extracteur owns, to read the test results after the loop; it
        // stays null outside test mode. One extractor serves all increments, so its results cover
        // the whole restore.
        ExtractionTest* extracteurTest = nullptr;
        if (testRest) {
            TRACE_INFO("La restauration est en mode test.");
            auto test = std::make_unique<ExtractionTest>();
            extracteurTest = test.get();
            extracteur = std::move(test);
        } else {
            extracteur = std::make_unique<ExtractionSecurisee>();
        }

        EnsembleErreursRest erreurs;
        std::int64_t octetsEcrits = 0;
        {
            Trace trace("Execution du script de restauration");
            std::vector<std::string> numeros;
            // The numbers are collected for the trace before the loop below moves the selections
            // away.
            for (const auto& [n, selectionInstantane] : instantanes) numeros.push_back(std::to_string(n));
            TRACE_INFO("Restauration des incréments : {}", joindre(numeros, ", "));
            // Each increment gets its own Orchestrateur, and its selection is moved in, so the
            // list can be replayed only once. Errors and bytes add up across increments; the
            // progress call therefore sends the size of the whole error set, not the failures of
            // the latest increment.
            for (auto& [n, selectionInstantane] : instantanes) {
                Orchestrateur orchestrateur(recuperation, trousseau,
                                            ParametresOrchestrateur{.nomVolume = nomVolume,
                                                                    .idVolume = idVolume,
                                                                    .numeroInstantane = n,
                                                                    .destination = destination,
                                                                    .verification = verification,
                                                                    .selection = std::move(selectionInstantane),
                                                                    .extracteur = extracteur.get()});
                for (auto& erreur : orchestrateur.executer()) erreurs.insert(std::move(erreur));
                octetsEcrits += orchestrateur.accOctetsEcrits();
                ioCanal.avancement({.fichiersErreur = static_cast<std::int64_t>(erreurs.size())});
            }
        }

        // Captures octetsEcrits and debut by reference, so the bytes and duration are those at the
        // moment of the call. Does nothing when the caller asked for no summary.
        const auto remplirResume = [&](std::optional<std::int64_t> iRestaures, std::int64_t iErreurs) {
            if (!oResume) return;
            *oResume = {.fichiersRestaures = iRestaures,
                        .fichiersErreur = iErreurs,
                        .octetsEcrits = octetsEcrits,
                        .duree = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count()};
        };
        // Empty as long as the number of restored files is not known; zero would wrongly mean that
        // none was.
        std::optional<std::int64_t> nbOk;
        Json erreurNettoyage = nullptr;
        if (extracteurTest != nullptr) {
            const auto& fichiersOk = extracteurTest->accFichiersOk();
            // A file the test extractor counts as good loses any error recorded for it during the
            // replay; the extractor's own errors are added next. Paths are compared with forward
            // slashes, the form generic_string gives on every platform.
            std::erase_if(erreurs, [&](const ErreurRestFichier& e) { return fichiersOk.contains(e.fichier.generic_string()); });
            for (const auto& erreur : extracteurTest->accErreursFichiers()) erreurs.insert(erreur);
            nbOk = static_cast<std::int64_t>(fichiersOk.size());
            TRACE_INFO("La restauration est en mode test et est terminée. On efface récursivement le dossier de "
                       "restauration.");
            try {
                // The results are read before this deletion. A failed cleanup does not hide them:
                // it is traced, kept in the report, and enough on its own to make the restore end
                // as incomplete.
                nettoyerTest(destination, entreesAvant);
            } catch (const std::exception& e) {
                TRACE_AVERTISSEMENT("Une erreur imprévue a été rencontrée du nettoyage du dossier de travail à la suite "
                                    "du test de restauration. {}",
                                    e.what());
                erreurNettoyage = descriptionErreur(std::current_exception());
            }
        }

        if (!erreurs.empty() || !erreurNettoyage.is_null()) {
            // With 3 files selected and 3 errors, nothing was restored, and a distinct error
            // without a report is thrown. When no map was read the number of expected files is
            // unknown, so this case does not apply and the report is built.
            if (!cheminsSelectionnes.empty() && erreurs.size() >= cheminsSelectionnes.size()) {
                TRACE_ERREUR("La tâche n'est parvenue à restaurer aucun fichier.");
                throw ErreurTraitement({.titre = "La tâche n'est parvenue à restaurer aucun fichier.",
                                        .details = "Veuillez consulter les logs de l'agent pour plus d'informations.",
                                        .specialisation = CodeErreur::restaurationEchecTotal});
            }
            // 10 files selected and 3 in error leave 7 restored. A test restore already has its
            // own count, which is kept.
            if (!nbOk && !cheminsSelectionnes.empty())
                nbOk = static_cast<std::int64_t>(cheminsSelectionnes.size()) - static_cast<std::int64_t>(erreurs.size());
            // Sorting by path gives the report a stable order and decides which files remain when
            // the list is cut at kMaxFichiersRapport.
            std::vector<ErreurRestFichier> tries(erreurs.begin(), erreurs.end());
            std::sort(tries.begin(), tries.end(), [](const auto& a, const auto& b) { return a.fichier < b.fichier; });
            Json fichiers = Json::array();
            for (std::size_t i = 0; i < tries.size() && i < kMaxFichiersRapport; ++i) fichiers.push_back(tries[i].versDict());
            // A replayed restore does not count the files it restored: the number stays null.
            Json rapport{{"erreur_nettoyage", erreurNettoyage},
                         {"fichiers_err", std::move(fichiers)},
                         {"nb_fichiers_ko", tries.size()},
                         {"nb_fichiers_ok", nbOk ? Json(*nbOk) : Json(nullptr)}};
            // Filled before the throw, because executionAvecConfiguration prints this summary when
            // it catches the failure.
            remplirResume(nbOk, static_cast<std::int64_t>(tries.size()));
            TRACE_AVERTISSEMENT("La restauration a terminé en ayant rencontré des erreurs: {}", Codec::encoder(rapport));
            // A partial result is a failure, whose public details are the report.
            throw ErreurTraitement({.titre = "La restauration n'a pas pu restaurer tous les fichiers.",
                                    .details = "Les fichiers en erreur et la raison de chacune sont listés dans le "
                                               "rapport ; les autres fichiers sont restaurés.",
                                    .publiques = std::move(rapport),
                                    .specialisation = CodeErreur::restaurationIncomplete});
        }
        const std::string mode = volume.at("mode_sauvegarde").get<std::string>();
        // Without errors, all the files taken from the map were restored. In the two modes named
        // below the count is 1, and in any other case it stays unknown.
        if (!nbOk && !cheminsSelectionnes.empty()) nbOk = static_cast<std::int64_t>(cheminsSelectionnes.size());
        if (!nbOk && (mode == "Fichier_Entier" || mode == "Défini_Utilisateur")) nbOk = 1;
        remplirResume(nbOk, 0);
        ioCanal.msg("La restauration s'est correctement déroulée.");
        return Json::object();
    });
}

// The caller sees failures as exceptions in both output modes; this method only adds readable text
// before passing them on.
void CommandeRestauration::executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase,
                                                      bool iRedirectionTraces) {
    Json rapport;
    ResumeRestauration resume;
    try {
        // The tracker and its channel live inside the try block, so they are already destroyed
        // when the handler below prints the report.
        SuiviConsole suivi(reglagesSuivi(ioConfiguration, "Restauration"));
        CanalSuivi canal(Afficher(), suivi);
        rapport = restaurer(ioConfiguration, ioBase, iRedirectionTraces, canal, &resume, mLectureMaster);
        suivi.terminer();
        suivi.resume(resumeVersJson(resume));
    } catch (const Probleme& e) {
        // The report of a partial restore, in readable form before the failure itself.
        if (e.correspondAuCode(CodeErreur::restaurationIncomplete) && e.accPubliques().contains("nb_fichiers_ko") &&
            !ioConfiguration.vrai(P::json)) {
            // Only a partial restore whose details hold the report is printed here. In JSON mode
            // nothing is written at this point, which keeps readable lines out of the output.
            afficherRapportRestauration(Afficher(), e.accPubliques());
            Afficher().paragraphe(lignesResume(resume));
        }
        // Rethrows the original exception with its type and details intact.
        throw;
    }
    if (ioConfiguration.vrai(P::json)) {
        // The report is an empty object on success, so the JSON printed holds just the summary.
        rapport["resume"] = resumeVersJson(resume);
        Afficher().json(Codec::encoder(rapport));
        return;
    }
    afficherRapportRestauration(Afficher(), rapport);
    Afficher().paragraphe(lignesResume(resume));
}

}  // namespace olvex
