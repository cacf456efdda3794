/*
 * Answers the server's requests that concern the agent as a whole. Activation saves the received
 * parameters, then launches sharing and publishes its listening; the quota change needs storage
 * that is already running, while the state report also answers without it. Browsing goes through
 * explorerDossier, which takes its system-dependent rules from a PlateformeExploration, and log
 * fetching through lireLogs, which works on a path alone. The services have no fields of their
 * own: what they share lies in the ServeurStockage and its state database.
 */
#include "cible/services_partage_ws.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "cible/activation_partage.hpp"
#include "commun/dossiers_plateforme.hpp"
#include "commun/environnement.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"
#include "crypto/trousseau.hpp"

#if !defined(__linux__) && !defined(__APPLE__) && !defined(_WIN32)
#error "Plateforme non supportée"
#endif

namespace olvex {
namespace {

namespace fs = std::filesystem;

// The answer of a service whose success carries no data: a null body and no binary part. Refusals
// are thrown, never encoded here.
MessageWs resultatNul() { return MessageWs{nullptr, {}}; }

// {"nom", "chemin"}; "chemin" is null when resolving the path is not permitted.
Json entree(const fs::path& iChemin) {
    std::error_code erreur;
    // canonical makes the path absolute and resolves links, so "chemin" may lie outside the folder
    // being listed while "nom" keeps the link's own name.
    const auto resolu = fs::canonical(iChemin, erreur);
    Json chemin = nullptr;
    // Only a refused permission leaves the null. Another error, such as an entry deleted since the
    // iteration saw it, is thrown and ends the whole listing.
    if (!erreur) chemin = resolu.generic_string();
    else if (erreur != std::errc::permission_denied) throw fs::filesystem_error("canonical", iChemin, erreur);
    return Json{{"nom", debutTexte(iChemin.filename().string(), kLongueurMaxNom)}, {"chemin", chemin}};
}

// Names compare byte by byte, so "Z" comes before "a" and accented UTF-8 letters after "z".
// Sorting before cutting keeps the first names of the whole folder, not the first ones the
// directory happened to yield.
Json listeTriee(std::vector<Json> iEntrees, std::size_t iLimite) {
    std::sort(iEntrees.begin(), iEntrees.end(), [](const Json& a, const Json& b) {
        return a["nom"].get_ref<const std::string&>() < b["nom"].get_ref<const std::string&>();
    });
    // The test matters: a bare resize would pad a short list with null entries.
    if (iEntrees.size() > iLimite) iEntrees.resize(iLimite);
    return Json(std::move(iEntrees));
}

// One entry per drive letter whose root is a folder; a drive that fails otherwise is skipped.
std::vector<Json> listerLecteurs(const PlateformeExploration& iPlateforme) {
    std::vector<Json> oLecteurs;
    for (char lettre = 'A'; lettre <= 'Z'; ++lettre) {
        // The try sits inside the loop so that a failing drive costs its own entry and not those
        // after it.
        try {
            const auto lecteur = iPlateforme.sonderLecteur(lettre);
            if (!lecteur.present) continue;
            // A drive can be present without a known path; it is then listed with a null "chemin",
            // as entree does for a folder that may not be resolved.
            oLecteurs.push_back(Json{{"nom", std::string(1, lettre) + ":/ (Lecteur)"},
                                     {"chemin", lecteur.chemin ? Json(*lecteur.chemin) : Json()}});
        } catch (const std::exception& e) {
            TRACE_AVERTISSEMENT("L'analyse du lecteur {}: a levé une exception. On ignore l'erreur et on passe au suivant.",
                                lettre);
            TRACE_INFO("Cause : {}", e.what());
        }
    }
    return oLecteurs;
}

// Works on the text alone, without reading the disk or resolving links: on Linux "/home//a/../b/"
// becomes "/home/b/", then loses its last separator. The size test keeps "/" from becoming empty.
std::string formeNormale(const std::string& iChemin) {
    auto oTexte = fs::path(iChemin).lexically_normal().string();
    while (oTexte.size() > 1 && oTexte.back() == fs::path::preferred_separator) oTexte.pop_back();
    return oTexte;
}

}  // namespace

ServiceWSActiverPartage::ServiceWSActiverPartage(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::wsActiverPartage, std::string("schema_req_ws_activer_partage.json"),
                     {}) {}

MessageWs ServiceWSActiverPartage::executer(MessageWs iParams, const std::string&, const std::string&) {
    // An existing storage interface is what marks sharing as active.
    if (mServeurStockage.accInterfaceStockage())
        throw ErreurTraitement({.titre = "Le partage est déjà actif sur cet agent.",
                                .details = "Le partage ne peut être activé qu'une fois par exécution de la cible."});
    // The id is optional: a request without one is accepted, and one that names another target is
    // refused before any parameter is saved.
    if (const auto id = iParams.json.find(nom(P::idCible));
        id != iParams.json.end() && *id != mServeurStockage.accNom())
        throw ErreurEntree({.titre = "L'identifiant de cible reçu n'est pas celui de cet agent.",
                            .publiques = Json{{"idCible", *id}}});
    // Saving comes before the launch, so an exception leaving this call ends the activation with
    // sharing not started.
    mServeurStockage.modifierConfigLocale([&](Configuration& ioConfiguration) {
        enregistrerParametresPartage(iParams.json, mServeurStockage.accNom(), ioConfiguration,
                                     mServeurStockage.accBaseEtat());
    });

    mServeurStockage._lancerPartage();
    mServeurStockage.publierEcoute(true);
    TRACE_INFO("Activation réussie du partage sur l'agent.");
    return resultatNul();
}

ServiceWSModifierParamsPartage::ServiceWSModifierParamsPartage(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::wsModParamsPartage,
                     std::string("schema_req_ws_modifier_params_partage.json"), {}) {}

MessageWs ServiceWSModifierParamsPartage::executer(MessageWs iParams, const std::string&, const std::string&) {
    // The result is used without a null test, unlike that of accInterfaceStockage in the state
    // report, because a new quota has no meaning without running storage.
    const auto stockage = mServeurStockage.assertInterfaceStockage();
    const auto limite = iParams.json.at("limite_utilisateur").get<std::int64_t>();
    // The limit is held by the running storage, the local configuration and the state database,
    // and must change in all three. The storage goes first: if it throws, the other two keep the
    // old value.
    stockage->redimensionner(limite);
    mServeurStockage.modifierConfigLocale(
        [&](Configuration& ioConfiguration) { ioConfiguration.insererCleValeur(P::limiteUtilisateur, limite); });
    Configuration::enregistrerValeursParams(mServeurStockage.accBaseEtat(), {{P::limiteUtilisateur, Json(limite)}});
    return resultatNul();
}

ServiceWSInfosPartage::ServiceWSInfosPartage(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::wsInfosPartage, std::string("schema_req_ws_infos_partage.json"),
                     std::string("schema_rep_ws_infos_partage.json")) {}

MessageWs ServiceWSInfosPartage::executer(MessageWs iParams, const std::string&, const std::string&) {
    Json oInfos = Json::object();
    // Without active sharing the answer still carries the version and the sender's key, so the
    // agent can be queried before activation.
    if (const auto stockage = mServeurStockage.accInterfaceStockage())
        oInfos = genererInfosPartage(mServeurStockage._obtenirAdressePublique(), mServeurStockage._obtenirPortPublic(),
                                     *stockage);
    oInfos["version_logiciel"] = kIdVersionCh();
    oInfos["signature_expediteur"] = mServeurStockage.accCleSignExp().clePubSerSimple();
    // The keyring is loaded from the state database only on request, and just its public key goes
    // into the answer.
    if (iParams.json.at("envoyer_cle_pub").get<bool>())
        oInfos["cle_pub_ut"] = chargerTrousseau(mServeurStockage.accBaseEtat()).nacl().clePubSerSimple();
    return MessageWs{std::move(oInfos), {}};
}

ServiceWSExplorerDossier::ServiceWSExplorerDossier(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::wsExplorerDossier, std::string("schema_req_ws_explorer_dossier.json"),
                     std::string("schema_rep_ws_explorer_dossier.json")) {}

MessageWs ServiceWSExplorerDossier::executer(MessageWs iParams, const std::string&, const std::string&) {
    const auto racine = iParams.json.at("racine").get<std::string>();
    TRACE_INFO("Exploration du dossier '{}'.", racine);
    return MessageWs{explorerDossier(racine), {}};
}

Json explorerDossier(const std::string& iRacine) { return explorerDossier(iRacine, plateformeExplorationSysteme()); }

// Chooses the folder, splits its entries into folders and files, then answers with cut lists
// beside uncut counts. The system is checked outside the try, so that refusal never meets the
// handlers below.
Json explorerDossier(const std::string& iRacine, const PlateformeExploration& iPlateforme) {
    const auto systeme = iPlateforme.systeme();
    if (systeme != kSystemeLinux && systeme != kSystemeMacOS && systeme != kSystemeWindows)
        throw ErreurTraitement({.titre = "Plateforme non supportée",
                                .publiques = Json{{"systeme", systeme}},
                                .specialisation = CodeErreur::fonctionaliteNonSupporteeParLaPlateforme});
    const bool windows = systeme == kSystemeWindows;
    try {
        fs::path dossier;
        std::string racine;
        std::vector<Json> lecteurs;
        if (iRacine.empty()) {
            dossier = iPlateforme.dossierPersonnel();
            racine = dossier.string();
            if (windows) lecteurs = listerLecteurs(iPlateforme);
        } else {
            // The answer returns this normalised text as "racine", whereas the errors quote the
            // path as it was received.
            racine = formeNormale(iRacine);
            dossier = racine;
            std::error_code erreur;
            // With an error code, is_directory returns false for a missing path and for one that
            // cannot be examined, so both end in the same specialised error.
            if (!fs::is_directory(dossier, erreur))
                throw ErreurTraitement({.titre = "Le chemin exploré doit être un dossier existant",
                                        .publiques = Json{{"racine", iRacine}},
                                        .specialisation = CodeErreur::explDossierRacineNonValide});
        }
        std::vector<Json> dossiers;
        std::vector<Json> fichiers;
        for (const auto& element : fs::directory_iterator(dossier)) {
            if (windows && iPlateforme.estJonction(element.path())) continue;
            std::error_code erreur;
            // Links are followed: a broken one is neither a folder nor a file and is left out.
            const auto statut = element.status(erreur);
            // An entry whose status fails is skipped without ending the listing; sockets, devices
            // and other special files match neither test below.
            if (erreur) continue;
            if (fs::is_directory(statut)) dossiers.push_back(entree(element.path()));
            else if (fs::is_regular_file(statut)) fichiers.push_back(entree(element.path()));
        }
        // Counted before the lists are moved and cut, so the caller can tell that entries were
        // left out: 3 drives and 2100 folders give a count of 2103 for 2000 listed, the drives and
        // the first 1997 folders.
        const auto nbDossiers = lecteurs.size() + dossiers.size();
        const auto nbFichiers = fichiers.size();
        // Drives come first, and count among the folders.
        auto listeDossiers = std::move(lecteurs);
        for (auto& e : listeTriee(std::move(dossiers), kLimiteRetourDossiers)) listeDossiers.push_back(std::move(e));
        if (listeDossiers.size() > kLimiteRetourDossiers) listeDossiers.resize(kLimiteRetourDossiers);
        return Json{{"racine", racine},
                    {"dossiers", Json(std::move(listeDossiers))},
                    {"debut_plage_dossiers", 0},
                    {"nb_dossiers", nbDossiers},
                    {"fichiers", listeTriee(std::move(fichiers), kLimiteRetourFichiers)},
                    {"debut_plage_fichiers", 0},
                    {"nb_fichiers", nbFichiers}};
    } catch (const Probleme&) {
        // Problems already in the program's own form pass on unchanged; the next handler would
        // replace them with the general access error and lose their specialisation code.
        throw;
    } catch (const std::exception& e) {
        TRACE_ERREUR("Échec de l'exploration du dossier '{}' : {}", iRacine, e.what());
        ErreurTraitement erreur({.titre = "Impossible d'accéder au dossier demandé",
                                 .publiques = Json{{"racine", iRacine}}});
        erreur.definirCause(e);
        throw erreur;
    }
}

// The last argument announces binary parts in the answer; the JSON body is null, so no reply
// grammar is given.
ServiceWSObtenirLogs::ServiceWSObtenirLogs(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::wsObtenirLogs, std::string("schema_req_ws_obtenir_logs.json"), {},
                     true) {}

MessageWs ServiceWSObtenirLogs::executer(MessageWs iParams, const std::string&, const std::string&) {
    const auto fichier = Controle::nomFichierLogs();
    if (fichier.empty())
        throw ErreurTraitement({.titre = "Fichier de log non configuré", .specialisation = CodeErreur::loggingNonConfigure});
    return MessageWs{nullptr, lireLogs(fichier, iParams.json.at("taille_max").get<std::int64_t>())};
}

// One byte budget is spent from the current file towards the oldest copy. With 1000 allowed, a
// current file of 600 bytes and a ".1" of 900, the result holds 600 bytes, then the first 400 of
// ".1", then nine empty contents.
std::vector<Octets> lireLogs(const fs::path& iFichierLog, std::int64_t iTailleMax) {
    // A negative size counts as 0, and one above the quota is lowered to it.
    auto reste = std::clamp<std::int64_t>(iTailleMax, 0, kQuotaMaxLogs);
    std::vector<Octets> oContenus;
    for (int rang = 0; rang < kNombreFichiersLogs; ++rang) {
        auto chemin = iFichierLog;
        if (rang > 0) chemin += "." + std::to_string(rang);
        Octets contenu;
        std::error_code erreur;
        if (reste > 0 && fs::is_regular_file(chemin, erreur)) {
            std::ifstream flux(chemin, std::ios::binary);
            // The buffer takes the whole remaining budget, then shrinks to what was read. Reaching
            // the end early is normal, and a file that cannot be opened gives 0 bytes.
            contenu.resize(static_cast<std::size_t>(reste));
            flux.read(reinterpret_cast<char*>(contenu.data()), reste);
            contenu.resize(static_cast<std::size_t>(flux.gcount()));
            reste -= static_cast<std::int64_t>(contenu.size());
        }
        // Added even when empty, so that a content's position remains its rotation rank.
        oContenus.push_back(std::move(contenu));
    }
    return oContenus;
}

}  // namespace olvex
