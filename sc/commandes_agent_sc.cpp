/*
 * Gives the operator sub-commands that send orders to one connected agent through the running
 * central server. The constructor declares them and stores a function for each in mActions; after
 * the parse, executer runs the function of the chosen one. Orders go through appelerAgent, which
 * wraps them in an administration call and decodes the binary parts of the answer. Backups,
 * restores and scans only start a task on the agent, which suivreTache then polls until it ends.
 * Results go to standard output and task progress to the error stream, so JSON output can be
 * piped.
 */
#include "commandes_agent_sc.hpp"

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "commun/codec.hpp"
#include "commun/probleme.hpp"
#include "crypto/serialisation.hpp"
#include "reseau/routes.hpp"
#include "sauvegarde/arbre_carte.hpp"
#include "client_administration_sc.hpp"
#include "magasin_sc.hpp"
#include "methodes_administration_sc.hpp"

namespace olvex::sc {
namespace {

namespace fs = std::filesystem;
using A = AccesServeurStockage;

// Between two polls of a running task.
constexpr auto kIntervalleSuivi = std::chrono::milliseconds(100);
// Time an agent has for one answer (the exploration of a version fetches and decrypts its map).
constexpr double kDelaiAppelAgent = 300.0;

// An agent's answer in two parts: the JSON result, and the binary parts already decoded from
// base64.
struct ReponseAgent {
    Json resultat;
    std::vector<Octets> blobs;
};

// One method of the agent's WebSocket services, through the server.
ReponseAgent appelerAgent(const fs::path& iDossier, const std::string& iAgent, std::string_view iMethode,
                          const Json& iParams) {
    // The agent gets 300 seconds and the HTTP call 310, so the server has time to report an agent
    // that is too slow before this side gives up.
    const auto reponse = appelerAdministration(
        iDossier, kMethodeAppelerCible,
        Json{{"cible", iAgent}, {"methode", iMethode}, {"params", iParams}, {"delai", kDelaiAppelAgent}},
        kDelaiAppelAgent + 10);
    // A missing field raises a Json exception here, which executer reports as a malformed answer.
    ReponseAgent oReponse{.resultat = reponse.at("resultat")};
    // The binary parts travel inside a JSON document, hence as base64 text; their order is kept,
    // and the "logs" command relies on it.
    for (const auto& blob : reponse.at("blobs"))
        oReponse.blobs.push_back(SerializationBase64::TxtVersBinaire(blob.get<std::string>()));
    return oReponse;
}

// For methods known to the route table; the text form above also serves "appeler", whose method
// name is typed by the operator.
ReponseAgent appelerAgent(const fs::path& iDossier, const std::string& iAgent, A iMethode, const Json& iParams) {
    return appelerAgent(iDossier, iAgent, valeur(iMethode), iParams);
}

void afficherJson(const Json& iDocument) { std::cout << Codec::encoder_humain(iDocument) << std::endl; }

// A string is shown without its JSON quotes, while the other values keep their JSON form, such as
// 12, true or null.
std::string texte(const Json& iValeur) { return iValeur.is_string() ? iValeur.get<std::string>() : Codec::encoder(iValeur); }

// "cle : valeur" lines of a mapping, in its order.
void afficherChamps(const Json& iDocument) {
    for (const auto& [cle, valeur] : iDocument.items()) std::cout << cle << " : " << texte(valeur) << '\n';
    std::cout.flush();
}

// "cle=valeur" texts as a mapping; the agent converts each value to its parameter's type.
Json parametresTexte(const std::vector<std::string>& iTextes) {
    Json oParametres = Json::object();
    for (const auto& t : iTextes) {
        // Only the first equals sign splits: "filtre=a=b" gives the name "filtre" and the value
        // "a=b", and "nom=" gives an empty value. "=x" and "x" are refused.
        const auto egal = t.find('=');
        if (egal == std::string::npos || egal == 0)
            throw ErreurEntree({.titre = "Paramètre mal formé",
                                .details = "Chaque paramètre s'écrit nom=valeur.",
                                .publiques = Json{{"parametre", t}},
                                .specialisation = CodeErreur::argumentInvalide});
        // A name given twice keeps its last value.
        oParametres[t.substr(0, egal)] = t.substr(egal + 1);
    }
    return oParametres;
}

// Polls the task until it ends, showing its progress on the error stream as it changes; a
// failed task raises its own error, code included.
Json suivreTache(const fs::path& iDossier, const std::string& iAgent, const std::string& iIdTache) {
    std::cerr << "Tâche " << iIdTache << " lancée sur l'agent " << iAgent << "." << std::endl;
    // Null at first, so the first progress object is shown even if it is empty.
    Json dernier;
    while (true) {
        // Each poll is a full administration call with its own token, so a task may last longer
        // than one token is valid.
        auto reponse = appelerAgent(iDossier, iAgent, A::wsResultatTache, Json{{"id_tache", iIdTache}}).resultat;
        const auto statut = reponse.at("statut").get<std::string>();
        // "Echec" raises, "Execution" keeps the loop going, and every other status counts as the
        // end. A new intermediate status on the agent's side would therefore stop the polling too
        // early unless it is added here.
        if (statut == "Echec") {
            const auto& erreur = reponse.at("erreurs");
            // The agent's error code is kept when its type is recognised; the complete error goes
            // into the public data either way.
            const auto code = codeDuType(erreur.value("type", ""));
            throw ErreurTraitement({.titre = "La tâche a échoué sur l'agent : " + erreur.value("title", std::string()),
                                    .details = erreur.value("detail", std::string()),
                                    .publiques = Json{{"agent", iAgent}, {"id_tache", iIdTache}, {"erreur_agent", erreur}},
                                    .specialisation = code ? Specialisation(*code) : Specialisation()});
        }
        if (statut != "Execution") return reponse;
        const auto& meta = reponse.at("meta");
        // Printing only on change avoids repeating the same line at each poll.
        if (meta.is_object() && meta != dernier) {
            // The total may be absent or null while the agent does not know it: 12 items done then
            // show as "12/?", and a missing count shows as 0.
            const auto& total = meta.value("total", Json());
            std::cerr << "Progression : " << texte(meta.value("fait", Json(0))) << "/"
                      << (total.is_null() ? std::string("?") : texte(total)) << std::endl;
            dernier = meta;
        }
        // The pause comes on top of the time the call itself takes.
        std::this_thread::sleep_for(kIntervalleSuivi);
    }
}

// The end of a backup or a restore: its report of partial errors makes it a failure, shown whole.
void terminerTache(const Json& iReponse, bool iJson) {
    // Null and an empty object both mean that nothing went wrong; another value, such as an object
    // naming one unread file, makes the end partial.
    const auto& rapport = iReponse.at("erreurs");
    const bool partiel = !rapport.is_null() && !(rapport.is_object() && rapport.empty());
    if (iJson) {
        afficherJson(iReponse);
    } else {
        std::cout << "Succes" << (partiel ? " avec des erreurs partielles" : "") << '\n';
        if (!iReponse.at("meta").is_null()) std::cout << Codec::encoder_humain(iReponse.at("meta")) << '\n';
        if (partiel) std::cout << Codec::encoder_humain(rapport) << '\n';
        std::cout.flush();
    }
    // Raised after the output, so the operator gets the complete report and the command still ends
    // in an error.
    if (partiel)
        throw ErreurTraitement({.titre = "La tâche s'est terminée avec des erreurs partielles",
                                .details = "Certains fichiers ou dossiers n'ont pas été traités : voir le rapport.",
                                .publiques = Json{{"rapport", rapport}}});
}

// The blocks among `iCondensats` that the server records on the target for a version: deleting
// one takes a copy away from backups that still count on it.
std::vector<std::string> blocsEnregistres(const fs::path& iDossier, const std::string& iCible,
                                          const std::vector<std::string>& iCondensats) {
    // Reads the folder's store directly, without going through the server or the agent.
    MagasinSC magasin(iDossier);
    std::vector<std::string> oEnregistres;
    // One existence query for each digest; the result keeps the order in which the digests were
    // given, and a digest given twice can appear twice.
    for (const auto& condensat : iCondensats)
        if (!magasin.base()
                 .executeEtCharge("SELECT 1 FROM sc_bloc WHERE id_cible = ? AND condensat = ? LIMIT 1", {iCible, condensat})
                 .empty())
            oEnregistres.push_back(condensat);
    return oEnregistres;
}

// An object is a folder and goes one level deeper, with four more spaces; another value is a file,
// of which only the name is shown. An empty folder still gets its own line.
void afficherArbre(const Json& iArbre, const std::string& iRetrait) {
    for (const auto& [nom, contenu] : iArbre.items()) {
        if (contenu.is_object()) {
            std::cout << iRetrait << nom << "/\n";
            afficherArbre(contenu, iRetrait + "    ");
        } else {
            std::cout << iRetrait << nom << '\n';
        }
    }
}

// iTotal is the agent's own count and may exceed the entries it sent: with 200 received out of
// 350, a last line says so. An entry whose path is null shows "-".
void afficherListe(const Json& iListe, std::string_view iGenre, std::int64_t iTotal, std::string_view iMarque) {
    for (const auto& e : iListe)
        std::cout << iMarque << ' ' << e.at("nom").get<std::string>() << "  " << (e.at("chemin").is_null() ? "-" : texte(e.at("chemin")))
                  << '\n';
    if (static_cast<std::int64_t>(iListe.size()) < iTotal)
        std::cout << "(" << iListe.size() << " " << iGenre << " affichés sur " << iTotal << ")\n";
}

}  // namespace

// One set of fields serves all the sub-commands: chemin is a source, a destination or a root
// depending on the command. They do not clash because a parse accepts only one sub-command.
struct CommandesAgent::Arguments {
    std::string agent;
    bool json = false;
    bool clePub = false;
    std::string volume;
    std::string chemin;
    std::vector<std::string> parametres;
    // Empty when --version is not given, which leaves the choice of version to the agent.
    std::optional<std::int64_t> version;
    bool test = false;
    std::int64_t numero = 0;
    bool pivot = false;
    // 20971520 is 20 x 1024 x 1024 bytes, that is 20 MiB.
    std::int64_t tailleMax = 20971520;
    std::int64_t octets = 0;
    std::vector<std::string> condensats;
    bool forcer = false;
    std::string methode;
    std::string params;
};

CommandesAgent::CommandesAgent(CLI::App& ioApp) : mArgs(std::make_unique<Arguments>()) {
    mCommande = ioApp.add_subcommand("agent", "Ordres à un agent connecté, passés par le serveur central lancé.");
    // Exactly one order per run; executer relies on it when it looks for the parsed sub-command.
    mCommande->require_subcommand(1);
    // A reference to the heap object rather than to a local variable: the stored functions capture
    // it and use it long after the constructor has returned.
    auto& a = *mArgs;
    // Declares what the sub-commands share and returns the sub-command for its own options. The
    // agent is declared first, so it is the first positional argument: "agent sauvegarder ID
    // VOLUME SOURCE".
    const auto action = [&](const std::string& iNom, const std::string& iAide, std::function<void(const fs::path&)> iExecuter) {
        auto* sous = mCommande->add_subcommand(iNom, iAide);
        sous->add_option("agent", a.agent, "Identifiant de l'agent.")->required();
        sous->add_flag("--json", a.json, "Sortie JSON.");
        mActions.emplace_back(sous, std::move(iExecuter));
        return sous;
    };
    const auto optionParametres = [&](CLI::App* ioSous) {
        ioSous->add_option("-p,--param", a.parametres, "Paramètre du catalogue nom=valeur (répétable).");
    };

    action("infos", "Informations de l'agent : version, clés, espace partagé.", [&a](const fs::path& iDossier) {
        const auto infos =
            appelerAgent(iDossier, a.agent, A::wsInfosPartage, Json{{"envoyer_cle_pub", a.clePub}}).resultat;
        if (a.json) return afficherJson(infos);
        afficherChamps(infos);
    })->add_flag("--cle-pub", a.clePub, "Demande aussi la clé publique du trousseau de l'utilisateur.");

    auto* sauvegarder = action(
        "sauvegarder", "Fait sauvegarder un dossier ou un fichier par l'agent et suit la tâche jusqu'au bout.",
        [&a](const fs::path& iDossier) {
            // The free parameters go in first, so the positional arguments win: "-p sourceSav=/x"
            // is overwritten by the source given on the command line.
            auto parametres = parametresTexte(a.parametres);
            parametres["nomVolumeSav"] = a.volume;
            parametres["sourceSav"] = a.chemin;
            // The answer to the launch supplies the task's identifier, copied here before that
            // temporary answer is destroyed; the outcome comes from polling.
            const auto id = appelerAgent(iDossier, a.agent, A::wsLancerTeleversement, parametres).resultat.at("id_tache");
            terminerTache(suivreTache(iDossier, a.agent, id), a.json);
        });
    sauvegarder->add_option("volume", a.volume, "Nom de la sauvegarde.")->required();
    sauvegarder->add_option("source", a.chemin, "Dossier ou fichier à sauvegarder, sur l'agent.")->required();
    optionParametres(sauvegarder);

    auto* restaurer = action(
        "restaurer", "Fait restaurer une version par l'agent et suit la tâche jusqu'au bout.", [&a](const fs::path& iDossier) {
            auto parametres = parametresTexte(a.parametres);
            parametres["nomVolumeRest"] = a.volume;
            parametres["sortieRest"] = a.chemin;
            // Both fields are left out unless asked for, so without these options the agent
            // applies its defaults, or a value given through --param.
            if (a.version) parametres["numeroInstantane"] = *a.version;
            if (a.test) parametres["testRest"] = "on";
            const auto id = appelerAgent(iDossier, a.agent, A::wsLancerRestauration, parametres).resultat.at("id_tache");
            terminerTache(suivreTache(iDossier, a.agent, id), a.json);
        });
    restaurer->add_option("volume", a.volume, "Nom de la sauvegarde.")->required();
    restaurer->add_option("destination", a.chemin, "Dossier de restauration, sur l'agent.")->required();
    restaurer->add_option("--version", a.version, "Numéro de la version (défaut : la dernière).");
    restaurer->add_flag("--test", a.test, "Restauration de test : tout est vérifié, rien n'est écrit.");
    optionParametres(restaurer);

    action("scanner", "Fait vérifier par l'agent quels fichiers d'un dossier il peut lire.", [&a](const fs::path& iDossier) {
        const auto id =
            appelerAgent(iDossier, a.agent, A::wsLancerScanAccesArborescence, Json{{"racine", a.chemin}}).resultat.at("id_tache");
        // The findings of the scan are in the "meta" of the final answer, not in the answer to the
        // launch.
        const auto reponse = suivreTache(iDossier, a.agent, id);
        if (a.json) return afficherJson(reponse.at("meta"));
        afficherChamps(reponse.at("meta"));
    })->add_option("racine", a.chemin, "Dossier à analyser, sur l'agent.")->required();

    action("dossier", "Liste un dossier de l'agent (son dossier personnel par défaut).", [&a](const fs::path& iDossier) {
        // Without an argument the root is sent as an empty string, and the agent then lists its
        // user's personal folder.
        const auto liste = appelerAgent(iDossier, a.agent, A::wsExplorerDossier, Json{{"racine", a.chemin}}).resultat;
        if (a.json) return afficherJson(liste);
        std::cout << liste.at("racine").get<std::string>() << '\n';
        afficherListe(liste.at("dossiers"), "dossiers", liste.at("nb_dossiers"), "d");
        afficherListe(liste.at("fichiers"), "fichiers", liste.at("nb_fichiers"), "f");
        std::cout.flush();
    })->add_option("racine", a.chemin, "Dossier à lister, sur l'agent.");

    auto* version = action("version", "Affiche l'arborescence des fichiers d'une version, lue par l'agent.",
                           [&a](const fs::path& iDossier) {
                               const auto reponse = appelerAgent(iDossier, a.agent, A::wsExplorerInstantane,
                                                                 Json{{"nom_volume", a.volume},
                                                                      {"increment", a.numero},
                                                                      {"pivot", a.pivot ? "on" : "off"}})
                                                        .resultat;
                               // The map arrives packed in a text and is unpacked here, so --json
                               // prints the file tree and not the agent's raw answer.
                               const auto arbre = deconditionnerCarte(reponse.at("carte").get<std::string>());
                               if (a.json) return afficherJson(arbre);
                               afficherArbre(arbre, "");
                               std::cout.flush();
                           });
    version->add_option("volume", a.volume, "Nom de la sauvegarde.")->required();
    version->add_option("numero", a.numero, "Numéro de la version.")->required()->check(CLI::NonNegativeNumber);
    version->add_flag("--pivot", a.pivot, "L'agent lit la carte par le serveur central plutôt qu'auprès des cibles.");

    auto* logs = action("logs", "Récupère les journaux de l'agent dans un dossier.", [&a](const fs::path& iDossier) {
        // Keeps the whole answer and not just its result, since the log contents are in the binary
        // parts.
        const auto reponse = appelerAgent(iDossier, a.agent, A::wsObtenirLogs, Json{{"taille_max", a.tailleMax}});
        const fs::path destination(a.chemin);
        fs::create_directories(destination);
        Json fichiers = Json::array();
        for (std::size_t i = 0; i < reponse.blobs.size(); ++i) {
            // The position gives the name: 0 is "agent.log", 1 is "agent.log.1", 2 is
            // "agent.log.2". Files of the same name in the destination are replaced.
            const auto nom = "agent.log" + (i == 0 ? std::string() : "." + std::to_string(i));
            std::ofstream fichier(destination / nom, std::ios::binary | std::ios::trunc);
            fichier.write(reinterpret_cast<const char*>(reponse.blobs[i].data()),
                          static_cast<std::streamsize>(reponse.blobs[i].size()));
            // Closed before the test so that an error while flushing the last bytes is seen; the
            // destructor would hide it. Files written before a failure stay in the folder.
            fichier.close();
            if (!fichier)
                throw ErreurConfiguration({.titre = "Écriture du journal impossible",
                                           .publiques = Json{{"fichier", (destination / nom).string()}},
                                           .specialisation = CodeErreur::fichierNonAccessible});
            fichiers.push_back(Json{{"fichier", (destination / nom).string()}, {"taille", reponse.blobs[i].size()}});
        }
        if (a.json) return afficherJson(fichiers);
        for (const auto& f : fichiers) std::cout << f.at("fichier").get<std::string>() << "  " << f.at("taille") << " octets\n";
        std::cout.flush();
    });
    logs->add_option("destination", a.chemin, "Dossier local où écrire les journaux.")->required();
    logs->add_option("--taille-max", a.tailleMax, "Octets au plus, tous fichiers confondus.")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);

    action("quota", "Change l'espace que la cible partage.", [&a](const fs::path& iDossier) {
        // The answer is not read: a refusal raises before the confirmation, which repeats the
        // limit that was asked for. Zero is accepted.
        appelerAgent(iDossier, a.agent, A::wsModParamsPartage, Json{{"limite_utilisateur", a.octets}});
        if (a.json) return afficherJson(Json{{"limite_utilisateur", a.octets}});
        std::cout << "Quota de la cible " << a.agent << " : " << a.octets << " octets." << std::endl;
    })->add_option("octets", a.octets, "Nouvelle limite en octets.")->required()->check(CLI::NonNegativeNumber);

    action("verifier-bloc", "Fait vérifier un bloc par la cible qui le garde.", [&a](const fs::path& iDossier) {
        // front() is valid because the option is required and takes exactly one value.
        const auto reponse =
            appelerAgent(iDossier, a.agent, A::wsVerifierBloc, Json{{"condensat", a.condensats.front()}}).resultat;
        if (a.json) return afficherJson(reponse);
        std::cout << a.condensats.front() << " : " << (reponse.at("blocValide").get<bool>() ? "valide" : "invalide")
                  << std::endl;
        if (!reponse.at("blocValide").get<bool>())
            throw ErreurTraitement({.titre = "Le bloc n'est pas valide sur la cible",
                                    .publiques = Json{{"agent", a.agent}, {"condensat", a.condensats.front()}}});
    })->add_option("condensat", a.condensats, "Condensat du bloc.")->required()->expected(1);

    auto* supprimer = action("supprimer-blocs", "Supprime des blocs d'une cible.", [&a](const fs::path& iDossier) {
        // Checked before the agent is called, and for the list as a whole: if one of three blocks
        // is recorded, none is deleted and the error names that one.
        if (!a.forcer)
            if (const auto enregistres = blocsEnregistres(iDossier, a.agent, a.condensats); !enregistres.empty())
                throw ErreurEntree({.titre = "Ces blocs appartiennent à des versions enregistrées",
                                    .details = "Les supprimer retire une copie aux sauvegardes qui comptent dessus ; "
                                               "--forcer le permet.",
                                    .publiques = Json{{"agent", a.agent}, {"blocs", enregistres}},
                                    .specialisation = CodeErreur::actionNonAutorisee});
        const auto reponse = appelerAgent(iDossier, a.agent, A::wsSupprimerBlocs, Json{{"blocs", a.condensats}}).resultat;
        if (a.json) afficherJson(reponse);
        else {
            for (const auto& s : reponse.at("succes")) std::cout << "supprimé " << s.get<std::string>() << '\n';
            for (const auto& e : reponse.at("echecs"))
                std::cout << "échec " << e.at("id").get<std::string>() << " : " << e.at("exp").get<std::string>() << '\n';
            std::cout.flush();
        }
        // Blocks are deleted one by one, so some may be gone already. The lists are printed first,
        // then one failure is enough to end the command in an error.
        if (!reponse.at("echecs").empty())
            throw ErreurTraitement({.titre = "Certains blocs n'ont pas été supprimés",
                                    .publiques = Json{{"agent", a.agent}, {"echecs", reponse.at("echecs")}}});
    });
    supprimer->add_option("condensats", a.condensats, "Condensats des blocs.")->required();
    supprimer->add_flag("--forcer", a.forcer, "Supprime aussi les blocs que des versions utilisent.");

    auto* appeler = action(
        "appeler", "Appelle une méthode quelconque de l'agent (défi de stockage, correction de bloc…) et affiche sa "
                   "réponse JSON.",
        [&a](const fs::path& iDossier) {
            // Stays null, and is sent as such, when the argument is not given.
            Json params;
            try {
                if (!a.params.empty()) params = Codec::decoder(a.params);
            } catch (const std::exception&) {
                // Converted here because executer would take a Json exception for a fault in the
                // agent's answer, whereas this text was typed by the operator.
                ErreurEntree erreur({.titre = "L'argument n'est pas un document JSON",
                                     .publiques = Json{{"argument", "params"}},
                                     .specialisation = CodeErreur::argumentInvalide});
                erreur.definirCause(std::current_exception());
                throw erreur;
            }
            const auto reponse = appelerAgent(iDossier, a.agent, a.methode, params);
            Json blobs = Json::array();
            // Encoded to base64 again because the output is one JSON document, printed with or
            // without --json.
            for (const auto& b : reponse.blobs) blobs.push_back(SerializationBase64::binaireVersTxt(b));
            afficherJson(Json{{"resultat", reponse.resultat}, {"blobs", std::move(blobs)}});
        });
    appeler->add_option("methode", a.methode, "Méthode, par exemple ws.jrpc.challengeStockage.")->required();
    appeler->add_option("params", a.params, "Paramètres JSON.");
}

// Defaulted here, where Arguments is complete, as its unique_ptr requires.
CommandesAgent::~CommandesAgent() = default;

bool CommandesAgent::choisie() const { return mCommande->parsed(); }

void CommandesAgent::executer(const fs::path& iDossier) const {
    // Here "executer" is the function stored with the sub-command and hides the method of the same
    // name. The loop ends with the first parsed sub-command, and does nothing if none was.
    for (const auto& [sous, executer] : mActions) {
        if (!sous->parsed()) continue;
        // The commands read only the agent's answers: a field missing or of the wrong type there is
        // the agent's fault, and the operator is told so rather than shown a parser's message.
        try {
            return executer(iDossier);
        } catch (const Json::exception& e) {
            // Only Json exceptions are converted; the program's own errors, such as a failed task,
            // pass through unchanged.
            ErreurTraitement erreur({.titre = "Réponse mal formée de l'agent",
                                     .details = e.what(),
                                     .publiques = Json{{"agent", sous->get_option("agent")->as<std::string>()}}});
            erreur.definirCause(std::current_exception());
            throw erreur;
        }
    }
}

}  // namespace olvex::sc
