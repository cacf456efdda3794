/*
 * Holds the table of configuration entries and converts values between text, JSON and each entry's
 * type. The catalogue is built on first access and then indexed by the enumerator's value, so
 * names, records and the full list come from one table. An entry's type is derived from its
 * default where it has one, and the conversions of single texts and of whole dictionaries both
 * branch on that type. Computed defaults read the phase, the folders and the environment while the
 * table is built, so these must be ready before the first lookup.
 */
#include "commun/param_olvex.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "commun/dossiers.hpp"
#include "commun/environnement.hpp"
#include "commun/reglages.hpp"

namespace olvex {
namespace {

// Computes the defaults that depend on the machine or the phase. It runs while `catalogue()` is
// initialising its static table, so nothing called from here may go back to `catalogue()`, `nom`
// or `parametre`: re-entering that initialisation is undefined behaviour. The values are then
// frozen; changing HOME later in the run does not move `restPrefix`.
Json defautCalcule(ParametresOlvex iParametre) {
    switch (iParametre) {
        case P::serveurCentral: return defautServeurCentral(Environnement::phaseActive());
        case P::stockage: return (Dossiers::configuration() / "stockage_cibles").string();
        case P::cheminWebGui: return (cheminVersRacine() / "Lier_Agent" / "WebApp").generic_string();
        // With HOME set to /home/u this gives /home/u/Restaurations-Vorlane. Without HOME the
        // empty base path adds nothing, and the result is the relative path Restaurations-Vorlane,
        // resolved against the working directory at the time of use.
        case P::restPrefix: {
            auto maison = Environnement::lire("HOME").value_or("");
            return (std::filesystem::path(maison) / "Restaurations-Vorlane").string();
        }
        // A new computed default needs both a case here and a call in the catalogue; a call
        // without its case fails on the first access to the table, whichever entry was asked for.
        default: throw std::logic_error("pas de défaut calculé pour ce paramètre");
    }
}

using Catalogue = std::vector<std::pair<std::string, Parametre>>;

// Rows must stand in the same order as the enumerators of `ParametresOlvex`, because `nom` and
// `parametre` use the enumerator as the row index: `json` is 0, `profiler` 1, `errJson` 2. A row
// inserted in one place only shifts the rest, and an enumerator then silently reads its
// neighbour's name, default and type.
const Catalogue& catalogue() {
    // The C++ type of each default is significant, since `typeDe` reads it: `Json(100.0)` makes a
    // decimal entry, while `Json(100)` would make an integer one that refuses the text "2.5". The
    // last field of a row decides only when the default is `std::nullopt`, as for
    // `numeroInstantane`. The local static is initialised thread-safely, and if that throws, the
    // next call tries again.
    static const Catalogue kCatalogue{
        {"json", {Json("off"), "Sortie JSON", "Affiche le résultat de la commande au format JSON.", std::nullopt, TypeEntree::onOff}},
        {"profiler", {Json(""), "Profil", "Nom du profil d'exécution à enregistrer ; vide pour ne pas profiler.", std::nullopt, TypeEntree::texte}},
        {"errJson", {Json("off"), "Erreurs en JSON", "Affiche les erreurs au format JSON plutôt qu'en texte libre.", std::nullopt, TypeEntree::onOff}},
        {"silencieux", {Json("off"), "Mode silencieux", "N'affiche ni titres ni messages sur la console.", std::nullopt, TypeEntree::onOff}},
        {"concurrenceSegments", {Json(std::int64_t{3}), "Segments en parallèle", "Nombre de segments traités en parallèle lors des sauvegardes et restaurations.", std::nullopt, TypeEntree::entier}},
        {"notif", {Json("off"), "Notifications", "Affiche des notifications sur le bureau.", std::nullopt, TypeEntree::onOff}},
        {"serveurCentral", {defautCalcule(ParametresOlvex::serveurCentral), "Adresse du serveur Vorlane-Cloud", "Saisir l'url du serveur central.", std::nullopt, TypeEntree::texte}},
        {"idSC", {Json(""), "Identifiant du serveur central", "Identifiant de l'instance du serveur central.", std::nullopt, TypeEntree::texte}},
        {"compte", {Json(""), "Compte", "Identifiant du compte utilisateur.", std::nullopt, TypeEntree::texte}},
        {"confCentrale", {Json("on"), "Configuration centralisée", "Active le chargement de la configuration depuis le SC. Prioritaire sur les paramètres locaux.", std::nullopt, TypeEntree::onOff}},
        {"pivot", {Json("off"), "Mode pivot", "Utilise le serveur central comme relais pour joindre les autres agents.", std::nullopt, TypeEntree::onOff}},
        {"nomVolumeSav", {Json(""), "Nom de la sauvegarde", "Nom de la sauvegarde à réaliser ; un nom existant reçoit une nouvelle version.", std::nullopt, TypeEntree::texte}},
        {"autoConf", {Json("on"), "Configuration automatique", "La configuration du serveur remplace les options manuelles.", std::nullopt, TypeEntree::onOff}},
        {"complet", {Json("off"), "Sauvegarde complète", "Réalise une sauvegarde complète plutôt qu'incrémentale.", std::nullopt, TypeEntree::onOff}},
        {"compression", {Json("off"), "Compression", "Compresse la sauvegarde.", std::nullopt, TypeEntree::onOff}},
        {"nombreBlocs", {Json(std::int64_t{5}), "Nombre de blocs", "Nombre de blocs de données par segment.", std::nullopt, TypeEntree::entier}},
        {"parite", {Json(std::int64_t{3}), "Parité", "Nombre de blocs de parité ajoutés à chaque segment.", std::nullopt, TypeEntree::entier}},
        {"tailleSegments", {Json(std::int64_t{8388608}), "Taille des segments", "Saisir l'objectif de taille des segments (en octets).", std::nullopt, TypeEntree::entier}},
        {"tailleMaxBin", {Json(std::int64_t{1152921504606846976}), "Taille des binaires", "Objectif de taille des binaires (en octets).", std::nullopt, TypeEntree::entier}},
        {"compagnonEnBase", {Json(false), "Compagnon en base", "Envoie les compagnons dans la base de métadonnées.", std::nullopt, TypeEntree::booleen}},
        {"sourceSav", {Json(""), "Source", "Dossier à sauvegarder.", std::nullopt, TypeEntree::texte}},
        {"nbEssaisTel", {Json(std::int64_t{100}), "Essais d'envoi", "Nombre d'essais d'envoi.", std::nullopt, TypeEntree::entier}},
        {"attenteThreadProducteurSav", {Json(std::int64_t{600}), "Attente du producteur", "Secondes d'attente du producteur en fin de sauvegarde.", std::nullopt, TypeEntree::entier}},
        {"reutilisationBinairesLibres", {Json(true), "Réutilisation des binaires", "Réutilise les binaires produits par une tentative précédente.", std::nullopt, TypeEntree::booleen}},
        {"backoffBaseTel", {Json(1.2), "Base d'attente", "Base de l'attente entre deux essais d'envoi.", std::nullopt, TypeEntree::decimal}},
        {"maxAttenteTel", {Json(std::int64_t{120}), "Attente maximale", "Attente maximale en secondes entre deux essais d'envoi.", std::nullopt, TypeEntree::entier}},
        {"algoChiffrement", {Json("Cryptography.Fernet.Bin"), "Chiffrement", "Format de chiffrement.", std::vector<std::string>(kFormatsChiffrement), TypeEntree::texte}},
        {"pivotWsTel", {Json("off"), "Pivot par websocket", "Envoie les segments par le websocket en mode pivot.", std::nullopt, TypeEntree::onOff}},
        {"idOperation", {Json(""), "Opération", "Opération à l'origine de la sauvegarde.", std::nullopt, TypeEntree::texte}},
        {"fichiersExclus", {Json::parse(R"(["thumbs.db"])"), "Fichiers exclus", "Noms de fichiers exclus.", std::nullopt, TypeEntree::listeTextes}},
        {"extensionsExclues", {Json::parse(R"(["pst"])"), "Extensions exclues", "Extensions de fichiers exclues.", std::nullopt, TypeEntree::listeTextes}},
        {"idCible", {Json(""), "Identifiant de l'agent", "Identifiant de cette installation auprès du serveur central.", std::nullopt, TypeEntree::texte}},
        {"limitePartage", {Json(0.0), "Limite de partage", "Gigaoctets à partager.", std::nullopt, TypeEntree::decimal}},
        {"nomPoste", {Json(""), "Nom du poste", "Nom de cet ordinateur.", std::nullopt, TypeEntree::texte}},
        {"categorie_stockage", {Json("Local"), "Catégorie de stockage", "Type de stockage.", std::vector<std::string>(kCategoriesStockage), TypeEntree::texte}},
        {"stockage", {defautCalcule(ParametresOlvex::stockage), "Dossier de stockage", "Le dossier de stockage à utiliser. Est ignoré si categorie_stockage n'est pas 'Local'.", std::nullopt, TypeEntree::texte}},
        {"secConfiance", {Json(""), "Secret de confiance", "Secret partagé avec le serveur central pour reconnaître les cibles de confiance.", std::nullopt, TypeEntree::texte}},
        {"service", {Json("on"), "Service", "Lance l'agent au démarrage du système.", std::nullopt, TypeEntree::onOff}},
        {"forceHote", {Json(""), "Information Hôte", "Force le serveur à écouter sur l'adresse et le port fournis. Format : 'upnp'|<adresse>(:<port>).", std::nullopt, TypeEntree::texte}},
        {"rafraichissement", {Json("on"), "Rafraîchissement", "Active le rafraîchissement.", std::nullopt, TypeEntree::onOff}},
        {"limiteUtilisateur", {Json(std::int64_t{9223372036854775807}), "Limite de stockage", "Volume maximal en octets utilisable par le serveur de stockage.", std::nullopt, TypeEntree::entier}},
        {"protectionEffacement", {Json("off"), "Protection contre l'effacement", "Protège les données stockées par des listes de contrôle d'accès.", std::nullopt, TypeEntree::onOff}},
        {"zoneDisponibilite", {Json(""), "Zone de disponibilité", "Zone de disponibilité de la cible.", std::nullopt, TypeEntree::texte}},
        {"urlWS", {Json(""), "URL websocket", "URL websocket du client JSON-RPC.", std::nullopt, TypeEntree::texte}},
        {"delaiRecoWsNormal", {Json(1.0), "Délai de reconnexions normal WS", "Nombre maximal de secondes d'attente avant une reconnexion au serveur websocket dans le cas normal (la valeur réelle est tirée aléatoirement entre 0 et delaiRecoWsNormal).", std::nullopt, TypeEntree::decimal}},
        {"delaiRecoWsErreur", {Json(5.0), "Délai de reconnexions erreur WS", "Secondes d'attente avant une reconnexion au serveur websocket après une erreur.", std::nullopt, TypeEntree::decimal}},
        {"compressionWS", {Json("off"), "Compression WS", "Compression websocket.", std::nullopt, TypeEntree::onOff}},
        {"tailleMaxWsCl", {Json(std::int64_t{TAILLE_MAX_SEGMENTS}), "Taille maximale WS", "Taille maximale d'un message websocket.", std::nullopt, TypeEntree::entier}},
        {"fileMaxWsCl", {Json(std::int64_t{4}), "File maximale WS", "Nombre de messages en attente par connexion.", std::nullopt, TypeEntree::entier}},
        {"redirectionTraces", {Json("off"), "Redirection des traces", "Redirige la sortie standard et la sortie d'erreur vers les traces.", std::nullopt, TypeEntree::onOff}},
        {"versionMinimale", {Json("0.0.0"), "Version minimale", "Version minimale des clients acceptés par ce serveur.", std::nullopt, TypeEntree::texte}},
        {"rafConf", {Json(100.0), "Rafraichissement de configuration", "Durée entre les rafraichissements de la configuration depuis le SC en secondes.", std::nullopt, TypeEntree::decimal}},
        {"nouvelAgent", {Json("off"), "Rafraichissement de configuration", "Durée entre les rafraichissements de la configuration depuis le SC en secondes.", std::nullopt, TypeEntree::onOff}},
        {"jetonLiaison", {Json(""), "Code d'enregistrement", "Code d'enregistrement reçu par e-mail.", std::nullopt, TypeEntree::texte}},
        {"autoLiaison", {Json("vorlane-autoconf.json"), "Configuration Automatique", "Chemin vers un fichier autoconf.json. Les chemins relatifs sont interprétés depuis le dossier de configuration.", std::nullopt, TypeEntree::texte}},
        {"guiLiaison", {Json("on"), "Interface de liaison", "Ouvre l'interface de liaison dans le navigateur du système.", std::nullopt, TypeEntree::onOff}},
        {"timeoutGuiLocale", {Json(900.0), "Délai de l'interface locale", "Secondes après lesquelles le serveur local s'arrête si l'interface web locale n'a pas rappelé.", std::nullopt, TypeEntree::decimal}},
        {"cheminWebGui", {defautCalcule(ParametresOlvex::cheminWebGui), "Application web", "Dossier de l'application web de liaison.", std::nullopt, TypeEntree::texte}},
        {"clePubMaster", {Json(""), "Clé publique master", "Clé publique du trousseau master utilisée pour chiffrer les sauvegardes.", std::nullopt, TypeEntree::texte}},
        {"motDePasse", {Json(""), "Mot de passe", "Mot de passe du compte.", std::nullopt, TypeEntree::texte}},
        {"modeAuth", {Json("native"), "Mode d'authentification", "Mode d'authentification.", std::nullopt, TypeEntree::texte}},
        {"nbVersions", {Json("Pas de limite"), "Nombre de versions", "Nombre maximal de versions affichées par sauvegarde.", std::vector<std::string>(kChoixLimiteAffichage), TypeEntree::texte}},
        {"freqSav", {Json("Jours"), "Jour de sauvegarde", "Jour de la sauvegarde.", std::vector<std::string>(kChoixJourPlanification), TypeEntree::texte}},
        {"heureSav", {Json(""), "Heure de sauvegarde", "Heure de la sauvegarde (hh:mm:ss).", std::nullopt, TypeEntree::texte}},
        {"creerTache", {Json("off"), "Créer la tâche", "Crée la sauvegarde dans le planificateur de tâches.", std::nullopt, TypeEntree::onOff}},
        {"enregistrerXML", {Json(""), "Export XML", "Exporte la tâche de sauvegarde en XML.", std::nullopt, TypeEntree::texte}},
        {"sortieRest", {Json(""), "Destination", "Dossier de restauration.", std::nullopt, TypeEntree::texte}},
        {"nomVolumeRest", {Json(""), "Nom de la sauvegarde", "Nom de la sauvegarde à restaurer.", std::nullopt, TypeEntree::texte}},
        {"idVolume", {Json(""), "Identifiant de la sauvegarde", "Identifiant de la sauvegarde à restaurer.", std::nullopt, TypeEntree::texte}},
        {"verification", {Json("off"), "Vérification", "Vérifie chaque fichier restauré d'une sauvegarde incrémentale.", std::nullopt, TypeEntree::onOff}},
        {"testRest", {Json("off"), "Restauration de test", "Les fichiers sont effacés au fur et à mesure de leur restauration.", std::nullopt, TypeEntree::onOff}},
        {"numeroInstantane", {std::nullopt, "Numéro de version (champ facultatif)", "Par défaut la dernière version de la sauvegarde est restaurée.\nVous pouvez spécifier un numéro de version ici si vous voulez restaurer une version antérieure.", std::nullopt, TypeEntree::entier}},
        {"restPrefix", {defautCalcule(ParametresOlvex::restPrefix), "Dossier des restaurations", "Dossier par défaut des restaurations sans destination.", std::nullopt, TypeEntree::texte}},
        {"selectionFichiers", {std::nullopt, "Sélection de fichiers", "Fichiers d'une restauration partielle.", std::nullopt, TypeEntree::listeTextes}},
        {"nbEssaisRest", {Json(std::int64_t{10}), "Essais de restauration", "Nombre d'essais de restauration.", std::nullopt, TypeEntree::entier}},
        {"forcerRestComplete", {Json(false), "Restauration complète forcée", "Force une restauration complète au lieu d'une restauration fichier par fichier.", std::nullopt, TypeEntree::booleen}},
        {"indexationSegParBinaire", {Json(true), "Indexation par binaire", "Référence les segments par binaire et numéro en mode pivot.", std::nullopt, TypeEntree::booleen}},
        {"cheminRapide", {Json("on"), "Fichiers inchangés reconnus sans lecture", "Garde sans le relire un fichier dont la taille, les dates de modification et de changement, l'inode et le périphérique sont ceux que la sauvegarde précédente a enregistrés sur ce poste.", std::nullopt, TypeEntree::onOff}},
        {"relectureComplete", {Json("off"), "Relecture complète", "Relit et condense chaque fichier lors de cette sauvegarde, même ceux reconnus inchangés à leur état.", std::nullopt, TypeEntree::onOff}},
        {"gestionCle", {Json("cle_utilisateur_locale"), "Gestion de la clé", "Mode d'obtention de la clé privée de déchiffrement.", std::vector<std::string>(kChoixGestionCleRestauration), TypeEntree::texte}},
        {"surchargeJeton", {Json(""), "Jeton de remplacement", "Jeton qui remplace celui des appels de restauration lors d'une restauration master.", std::nullopt, TypeEntree::texte}},
        {"modeMaj", {Json("Vérifier"), "Mode de mise à jour", "Mode de mise à jour.", OpMaj::optionsDisponibles(), TypeEntree::texte}},
        {"destMaj", {Json(""), "Destination de la mise à jour", "Fichier dans lequel enregistrer la mise à jour.", std::nullopt, TypeEntree::texte}},
        {"progresJson", {Json("off"), "Progression JSON", "Écrit la progression en lignes JSON sur la sortie d'erreur, terminal ou non.", std::nullopt, TypeEntree::onOff}}
    };
    return kCatalogue;
}

// Strict test used by `correctionType` to decide whether a value can be kept as it is. There is no
// numeric leniency: the integer 5 is not accepted for a decimal entry, and 5.0 is not accepted for
// an integer one.
bool estDuType(const Json& iValeur, TypeEntree iType) {
    switch (iType) {
        case TypeEntree::texte: return iValeur.is_string();
        case TypeEntree::entier: return iValeur.is_number_integer();
        case TypeEntree::decimal: return iValeur.is_number_float();
        case TypeEntree::booleen: return iValeur.is_boolean();
        // Only the container is checked; an array of numbers passes as well, so the elements reach
        // the caller untested.
        case TypeEntree::listeTextes: return iValeur.is_array();
        case TypeEntree::onOff: return iValeur == "on" || iValeur == "off";
    }
    return false;
}

// Derives the entry type from the default, so the `opt_type` of a row with a default has no effect
// on conversions. The choices play no part either: a text outside `choix` still converts.
TypeEntree typeDe(const Parametre& iParametre) {
    if (!iParametre.defaut) return iParametre.opt_type;
    const Json& d = *iParametre.defaut;
    // Must come before the fall-through to text: "on" and "off" are JSON strings, and without this
    // test `service` would become a free text entry. Conversely, a text entry given "on" as its
    // default turns into a switch.
    if (d == "on" || d == "off") return TypeEntree::onOff;
    if (d.is_boolean()) return TypeEntree::booleen;
    if (d.is_number_integer()) return TypeEntree::entier;
    if (d.is_number_float()) return TypeEntree::decimal;
    if (d.is_array()) return TypeEntree::listeTextes;
    return TypeEntree::texte;
}

// Accepts a fixed list of spellings and is case-sensitive: "True" and "true" pass, "TRUE" throws.
// "True" and "False" must stay in the lists because `texteValeur` writes booleans in that form,
// and a persisted value has to be readable again.
bool booleenDepuisTexte(std::string_view iTexte) {
    static const std::vector<std::string_view> kVrais{"true", "True", "1", "on", "oui", "yes"};
    static const std::vector<std::string_view> kFaux{"false", "False", "0", "off", "non", "no"};
    if (std::find(kVrais.begin(), kVrais.end(), iTexte) != kVrais.end()) return true;
    if (std::find(kFaux.begin(), kFaux.end(), iTexte) != kFaux.end()) return false;
    throw std::invalid_argument("booléen invalide : " + std::string(iTexte));
}

}  // namespace

// The phase acts only through `prefixeSF`, placed between the first label and the dot, so phases
// differ in the host name and share the scheme, domain and port.
std::string defautServeurCentral(Phase iPhase) {
    return "https://" + std::string(reglages::kPremierLabelSC) + prefixeSF(iPhase, "-") + "." +
           std::string(reglages::kDomaineSC) + ":" + std::to_string(reglages::kPortSC);
}

std::string_view valeur(OnOff iValeur) { return iValeur == OnOff::on ? "on" : "off"; }
OnOff depuisBool(bool iVrai) { return iVrai ? OnOff::on : OnOff::off; }
std::vector<std::string> choixOnOff() { return {"on", "off"}; }

// Reads an already typed value and does not interpret text as `booleenDepuisTexte` does: the
// strings "true" and "1" are false here, since "on" is the only true string. A number is true when
// non-zero; null, arrays and objects are false. Convert typed or persisted text with
// `convertirTexte` first.
bool estVrai(const Json& iValeur) {
    if (iValeur.is_boolean()) return iValeur.get<bool>();
    if (iValeur.is_string()) return iValeur == "on";
    if (iValeur.is_number()) return iValeur != 0;
    return false;
}

std::vector<std::string> OpMaj::optionsDisponibles() { return {std::string(verifier), std::string(majAuto)}; }

// `at` checks the index, so an enumerator without a row throws `std::out_of_range` instead of
// reading past the table.
std::string_view nom(ParametresOlvex iParametre) {
    return catalogue().at(static_cast<std::size_t>(iParametre)).first;
}

// Inverse of `nom`, by a linear search over the rows. The match is exact and case-sensitive, and
// an unknown name gives `std::nullopt`, which leaves each caller to choose its own error.
std::optional<ParametresOlvex> parametreDepuisNom(std::string_view iNom) {
    const auto& c = catalogue();
    for (std::size_t i = 0; i < c.size(); ++i)
        if (c[i].first == iNom) return static_cast<ParametresOlvex>(i);
    return std::nullopt;
}

const Parametre& parametre(ParametresOlvex iParametre) {
    return catalogue().at(static_cast<std::size_t>(iParametre)).second;
}

// Counts on the enumerators being numbered from 0 without gaps. The list is taken from the table's
// size, so a new row appears here without further change, and the lambda runs once, on the first
// call.
const std::vector<ParametresOlvex>& tousLesParametres() {
    static const std::vector<ParametresOlvex> kTous = [] {
        std::vector<ParametresOlvex> oTous;
        for (std::size_t i = 0; i < catalogue().size(); ++i) oTous.push_back(static_cast<ParametresOlvex>(i));
        return oTous;
    }();
    return kTous;
}

TypeEntree typeParametre(std::string_view iNom) {
    auto p = parametreDepuisNom(iNom);
    if (!p) throw std::out_of_range("paramètre inconnu : " + std::string(iNom));
    return typeDe(parametre(*p));
}

// Turns one text into JSON of the entry's type, so that the result passes `estDuType` for that
// entry. A number too large for the target type leaves `std::stoll` or `std::stod` as
// `std::out_of_range`.
Json convertirTexte(ParametresOlvex iParametre, std::string_view iTexte) {
    const std::string texte(iTexte);
    switch (typeDe(parametre(iParametre))) {
        case TypeEntree::onOff:
            if (texte != "on" && texte != "off") throw std::invalid_argument("valeur on/off attendue : " + texte);
            return texte;
        case TypeEntree::entier: {
            std::size_t lu = 0;
            auto v = std::stoll(texte, &lu);
            // `std::stoll` stops at the first character it cannot use, so `lu` must equal the
            // length: "12abc" reads 12 with `lu` = 2 against a size of 5 and is refused. Leading
            // spaces are skipped and counted, so " 12" is accepted and "12 " is not.
            if (lu != texte.size()) throw std::invalid_argument("entier invalide : " + texte);
            return v;
        }
        case TypeEntree::decimal: {
            std::size_t lu = 0;
            auto v = std::stod(texte, &lu);
            if (lu != texte.size()) throw std::invalid_argument("décimal invalide : " + texte);
            return v;
        }
        case TypeEntree::booleen: return booleenDepuisTexte(texte);
        // The whole text becomes the single element of the list; commas do not separate: "pst,iso"
        // gives one entry, not two.
        case TypeEntree::listeTextes: return Json::array({texte});
        case TypeEntree::texte: break;
    }
    return texte;
}

// Builds a new dictionary and leaves `iDict` untouched; the first unknown key or impossible
// conversion throws, so the caller gets a fully converted result or none. The branch order
// matters: values of the right type are kept first, then come the special cases, and parsing of
// strings is tried last.
Json correctionType(const Json& iDict) {
    Json oDict = Json::object();
    for (const auto& [cle, valeur] : iDict.items()) {
        auto p = parametreDepuisNom(cle);
        if (!p) throw std::out_of_range("paramètre inconnu : " + cle);
        const TypeEntree type = typeDe(parametre(*p));
        // Null means no value and is kept whatever the type, so a key that is present but unset
        // survives the conversion.
        if (valeur.is_null() || estDuType(valeur, type)) {
            oDict[cle] = valeur;
        } else if (type == TypeEntree::onOff && valeur.is_boolean()) {
            // `true` becomes "on" and `false` becomes "off". The loop variable `valeur` hides the
            // function of the same name, hence the explicit `olvex::`.
            oDict[cle] = std::string(olvex::valeur(depuisBool(valeur.get<bool>())));
        } else if (type == TypeEntree::decimal && valeur.is_number()) {
            // Whole numbers often arrive in JSON without a decimal point, which `estDuType`
            // refuses for a decimal entry; 5 becomes 5.0 here.
            oDict[cle] = valeur.get<double>();
        } else if (type == TypeEntree::texte && !valeur.is_string()) {
            // Any remaining JSON type is written as text: the number 12 becomes "12" and `true`
            // becomes "true", not the "True" that `texteValeur` writes. Arrays and objects go
            // through `Codec::encoder`.
            oDict[cle] = valeur.is_object() || valeur.is_array() ? Codec::encoder(valeur) : valeur.dump();
        } else if (valeur.is_string()) {
            // A string for a non-text entry is parsed as if it had been typed: "12" becomes 12 for
            // `parite`. A switch given a word other than "on" or "off" also arrives here and is
            // rejected by `convertirTexte`.
            oDict[cle] = convertirTexte(*p, valeur.get<std::string>());
        } else {
            // Left over are mismatches with no obvious conversion, such as 1.5 for an integer
            // entry, 1 for a boolean or a number for a switch.
            throw std::invalid_argument("valeur incompatible avec le type de " + cle);
        }
    }
    return oDict;
}

// Strings are returned without JSON quotes, so "on" is stored as two letters and not as a quoted
// literal. Booleans are written "True" and "False", two spellings that `booleenDepuisTexte`
// accepts. Numbers, lists, objects and null are left to `Codec::encoder`.
std::string texteValeur(const Json& iValeur) {
    if (iValeur.is_string()) return iValeur.get<std::string>();
    if (iValeur.is_boolean()) return iValeur.get<bool>() ? "True" : "False";
    return Codec::encoder(iValeur);
}

// The header's `extern` declarations give these constants external linkage; a namespace-level
// `const` would otherwise be local to its file. Their construction order relative to other files
// is not fixed, so another file's static initialiser must not read them.
const EnsembleParametres kParametresSC{P::serveurCentral, P::confCentrale, P::idSC};
const EnsembleParametres kParametresUtilisateur{P::compte};
const EnsembleParametres kParametresAgent{P::idCible, P::urlWS};
const EnsembleParametres kParametresCible{P::idCible,    P::limiteUtilisateur, P::stockage,  P::categorie_stockage,
                                          P::protectionEffacement, P::urlWS,   P::forceHote, P::nomPoste};
const EnsembleParametres kParametresPrives{P::serveurCentral, P::compte,     P::idCible,       P::stockage,
                                           P::confCentrale,   P::motDePasse, P::clePubMaster,  P::autoLiaison,
                                           P::surchargeJeton, P::gestionCle, P::idVolume,      P::testRest};
// Membership here is the only mark of a secret in the vocabulary: a catalogue row has no field for
// it, so a new password or token entry must be added to this list by hand to be treated as one.
const EnsembleParametres kParametresSecrets{P::motDePasse, P::jetonLiaison, P::secConfiance, P::surchargeJeton};

}  // namespace olvex
