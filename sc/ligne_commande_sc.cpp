/*
 * Parses the olvex-sc command line and runs the one subcommand chosen. Options are bound to the
 * fields of a single Arguments object, which parsing fills and the dispatch then reads. The init
 * command builds the folder, store and identity, and serveur passes its settings on to the server.
 * Some administration commands receive just the folder, while the last group opens the store
 * directly. Errors raised while a command runs end in one place, where they are traced, printed on
 * the error stream and turned into the exit status.
 */
#include "ligne_commande_sc.hpp"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <clocale>
#include <cstdlib>
#include <iostream>

#include "commun/dossiers.hpp"
#include "commun/ligne_commande_fr.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "cle_administration_sc.hpp"
#include "client_administration_sc.hpp"
#include "code_liaison.hpp"
#include "commande_livraison_sc.hpp"
#include "commandes_agent_sc.hpp"
#include "commandes_supervision_sc.hpp"
#include "demande_nettoyage_sc.hpp"
#include "frontaux_sc.hpp"
#include "identite_sc.hpp"
#include "livraisons_sc.hpp"
#include "magasin_sc.hpp"
#include "regles_sc.hpp"
#include "sante_sc.hpp"
#include "serveur_sc.hpp"
#include "services_liaison_sc.hpp"
#include "volumes_sc.hpp"

namespace olvex::sc {
namespace {

// Scripts can tell a refused command line (2) from a command that was understood but failed (255).
constexpr int kStatutSucces = 0;
constexpr int kStatutUsage = 2;
constexpr int kStatutEchec = 255;

// One object serves all subcommands, and some fields are bound by several of them, such as compte
// and json. This works because a single subcommand runs per process. The initial values are also
// the defaults shown in the help wherever an option captures them.
struct Arguments {
    std::string dossier;
    // Stays empty when the option is absent, which differs from any name given.
    std::optional<std::string> frontal;
    // init
    std::string hote = "localhost";
    // The port written into the identity and the agents' URL by init. The one that serveur listens
    // on is portServeur.
    std::uint16_t port = 8443;
    // Empty means no choice on the command line; initialiser then looks at the environment.
    std::string magasin;
    // creer-compte
    std::string nomCompte;
    std::int64_t quota = 0;
    std::string clePubMaster;
    // code-liaison
    std::string compte;
    std::int64_t validite = kValiditeCodeDefaut;
    std::string partage;
    std::string autoconf;
    // lister
    std::string quoi;
    bool json = false;
    // regle
    std::string agent;
    std::string cle;
    std::string valeur;
    bool supprimer = false;
    // serveur
    std::string adresse = "127.0.0.1";
    // Optional because 0 is a meaningful value: it asks for a free port, while an absent option
    // means the port given to init.
    std::optional<std::uint16_t> portServeur;
    ReglagesNettoyage nettoyage;
    // The defaults come from the structure itself: a heartbeat every 2 seconds and an expiry of
    // 10.
    ReglagesFrontal frontaux;
    // nettoyer
    double delaiNettoyage = 600;
    // Converted from a duration to a plain number of seconds so that the option can also take
    // fractions.
    double suiviEspace = static_cast<double>(kPeriodeSuiviEspace.count());
    ReglagesAudit audit;
    ReglagesReparation reparation;
};

// iNom goes into the error, so that the user learns which argument was malformed.
Json decoderArgumentJson(const std::string& iTexte, std::string_view iNom) {
    try {
        return Codec::decoder(iTexte);
    } catch (const std::exception&) {
        ErreurEntree erreur({.titre = "L'argument n'est pas un document JSON",
                             .publiques = Json{{"argument", iNom}},
                             .specialisation = CodeErreur::argumentInvalide});
        // Keeps the decoder's own exception as the cause. std::current_exception() gives it only
        // while this handler is running.
        erreur.definirCause(std::current_exception());
        throw erreur;
    }
}

// Writes to standard output and flushes. Errors go to the error stream, so a script can parse this
// output on its own.
void afficher(const Json& iDocument) { std::cout << Codec::encoder(iDocument) << std::endl; }

// The store of an initialised folder; never creates one anywhere else than `init` does.
MagasinSC ouvrirMagasin(const std::filesystem::path& iDossier) {
    if (!std::filesystem::is_regular_file(iDossier / kNomFichierMagasin))
        throw ErreurConfiguration({.titre = "Le serveur central n'est pas initialisé",
                                   .details = "Lancez d'abord « olvex-sc init ».",
                                   .publiques = Json{{"dossier", iDossier.string()}},
                                   .specialisation = CodeErreur::dossierNonInitialise});
    // Returned as a temporary, so the store is built directly in the caller's variable and is
    // neither copied nor moved.
    return MagasinSC(iDossier);
}

// The order matters: folder, permissions, traces, engine, store, identity, then the two further
// keys. Each step relies on what the earlier ones put in place.
void initialiser(const Arguments& iArgs) {
    const std::filesystem::path dossier(iArgs.dossier);
    std::filesystem::create_directories(dossier);
    // The process's mask affects new folders only. Replacing the permissions also closes a folder
    // that existed with wider ones, before any key is written into it.
    std::filesystem::permissions(dossier, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    Controle::initialiseTraces("olvex-sc-admin", dossier / "traces", false);
    // A folder already initialised keeps its engine; creerIdentite refuses it below.
    if (!std::filesystem::exists(dossier / kNomFichierMagasin)) {
        // The --magasin option wins over OLVEX_SC_MAGASIN. With neither, choisirMoteur receives an
        // empty string.
        std::string choix = iArgs.magasin;
        if (const char* reglage = std::getenv("OLVEX_SC_MAGASIN"); choix.empty() && reglage != nullptr) choix = reglage;
        // Must come before the store is opened below, since the choice is what decides which
        // engine the folder gets.
        MagasinSC::choisirMoteur(dossier, choix);
    }
    MagasinSC magasin(dossier);
    // Throws on a folder already initialised, so a repeated init stops here and neither touches
    // the keys below nor prints a result.
    const auto identite = creerIdentite(magasin, dossier, iArgs.hote, iArgs.port);
    assurerCleAdministration(magasin, dossier);
    assurerCleLivraison(dossier);
    // Paths are made absolute so that the output stays usable from another working directory.
    afficher(Json{{"idSC", identite.idSC},
                  {"url", identite.url()},
                  {"dossier", std::filesystem::absolute(dossier).string()},
                  {"magasin", magasin.moteur()},
                  {"cle_livraison", std::filesystem::absolute(dossier / kFichierClePubLivraison).string()}});
}

// Each branch fills a JSON document and the matching text lines in one pass, and the end prints
// one or the other. The parser has already limited quoi to the known words, so the last branch
// needs no test: it is the rules.
void lister(MagasinSC& ioMagasin, const Arguments& iArgs) {
    Json document = Json::array();
    std::vector<std::string> lignes;
    if (iArgs.quoi == "comptes") {
        for (const auto& c : ioMagasin.comptes()) {
            document.push_back(Json{{"id", c.id}, {"nom", c.nom}, {"quota", c.quota}});
            lignes.push_back(c.id + "  " + c.nom + "  quota=" + std::to_string(c.quota));
        }
    } else if (iArgs.quoi == "agents") {
        for (const auto& a : ioMagasin.agents()) {
            // An agent without a sender signature shows as null in JSON and as "-" in the text
            // line.
            document.push_back(Json{{"id", a.id},
                                    {"compte", a.compte},
                                    {"nom_appareil", a.nomAppareil},
                                    {"signature_expediteur", a.signatureExpediteur ? Json(*a.signatureExpediteur) : Json()}});
            lignes.push_back(a.id + "  compte=" + a.compte + "  appareil=" + a.nomAppareil +
                             "  signature=" + a.signatureExpediteur.value_or("-"));
        }
    } else if (iArgs.quoi == "cibles") {
        for (const auto& c : ioMagasin.cibles()) {
            document.push_back(Json{{"id", c.idAgent},
                                    {"hote", c.hote},
                                    {"port", c.port},
                                    {"espace_libre", c.espaceLibre},
                                    {"connectee", c.connectee}});
            lignes.push_back(c.idAgent + "  " + c.hote + ":" + std::to_string(c.port) +
                             "  libre=" + std::to_string(c.espaceLibre) + (c.connectee ? "  connectée" : "  déconnectée"));
        }
    } else if (iArgs.quoi == "frontaux") {
        // Lists only live front ends whose public port listens; one that has stopped its heartbeat
        // or has not announced itself yet does not appear.
        for (const auto& f : frontauxEnService(ioMagasin)) {
            // A separate request for each front end, so the counts may belong to slightly
            // different moments.
            const auto agents = agentsTenus(ioMagasin, f.id);
            document.push_back(
                Json{{"id", f.id}, {"adresse", f.adresse}, {"port", f.port}, {"pid", f.pid}, {"agents", agents}});
            lignes.push_back(f.id + "  " + f.adresse + ":" + std::to_string(f.port) + "  pid=" + std::to_string(f.pid) +
                             "  agents=" + std::to_string(agents));
        }
    } else if (iArgs.quoi == "volumes") {
        // Here the document is an object keyed by account identifier, not an array as in the other
        // branches.
        document = Json::object();
        for (const auto& c : ioMagasin.comptes()) {
            // The filter accepts an identifier or a name; without one, every account is listed.
            if (!iArgs.compte.empty() && iArgs.compte != c.id && iArgs.compte != c.nom) continue;
            const auto volumes = listeVolumes(ioMagasin, c.id);
            // Set even when the account has no volumes. The test after the loop relies on it.
            document[c.id] = volumes;
            for (const auto& v : volumes)
                lignes.push_back(c.nom + "  " + v["nom"].get<std::string>() + "  " +
                                 v["mode_sauvegarde"].get<std::string>() +
                                 "  versions=" + std::to_string(v["nombre_fichiers"].get<std::int64_t>()));
        }
        // An account that matched has its entry even without volumes, so an empty document means
        // that none matched. The argument is then handed to assertCompte rather than shown as an
        // account with nothing in it.
        if (!iArgs.compte.empty() && document.empty()) ioMagasin.assertCompte(iArgs.compte);
    } else {
        document = toutesLesRegles(ioMagasin);
        // Values are printed encoded, so a text keeps its quotes and can be told from a number:
        // "5" is not 5.
        for (const auto& r : document)
            lignes.push_back(r["portee"].get<std::string>() + "  " + r["sujet"].get<std::string>() + "  " +
                             r["cle"].get<std::string>() + " = " + Codec::encoder(r["valeur"]));
    }
    // With --json, the document is the whole output and the text lines are dropped.
    if (iArgs.json) {
        afficher(document);
        return;
    }
    // Lines end with a plain newline and the stream is flushed once at the end, which spares a
    // flush per line on long lists.
    for (const auto& ligne : lignes) std::cout << ligne << '\n';
    std::cout.flush();
}

// Does not open the store: demanderNettoyage gets a round run by the server in service and returns
// its report, waiting at most the given delay.
void nettoyer(const Arguments& iArgs) {
    const auto rapport = demanderNettoyage(iArgs.dossier, iArgs.delaiNettoyage);
    // A report can arrive and still describe a failed round. Throwing turns it into a failure
    // status. A detail that is not text is replaced by an empty one, because get<std::string>()
    // would throw on it.
    if (rapport.contains("erreur"))
        throw ErreurTraitement({.titre = "Le tour de nettoyage a échoué",
                                .details = rapport["erreur"].is_string() ? rapport["erreur"].get<std::string>() : ""});
    if (iArgs.json) {
        afficher(rapport);
        return;
    }
    // The report must hold these counters: on a constant JSON object, operator[] requires the key
    // to be present.
    std::cout << "Blocs abandonnés : " << rapport["blocs_abandonnes"] << " (" << rapport["octets_abandonnes"]
              << " octets)\n"
              << "Blocs supprimés : " << rapport["blocs_supprimes"] << " (" << rapport["octets_liberes"]
              << " octets libérés)\n"
              << "Suppressions en attente : " << rapport["en_attente"] << '\n';
    // The keys are target identifiers and the values are the deletions counted for each.
    for (const auto& [cible, nombre] : rapport["suppressions"].items())
        std::cout << "  " << cible << " : " << nombre << " suppressions\n";
    // value() puts an empty text in place of a missing field, so an incomplete entry still gets
    // its line.
    for (const auto& echec : rapport["echecs"])
        std::cout << "  échec " << echec.value("id_cible", "") << " " << echec.value("id", "") << " : "
                  << echec.value("exp", "") << '\n';
    std::cout.flush();
}

// Exactly one of --compte and --agent is accepted by the parser, so an empty account means that
// the rule is for an agent.
void regle(MagasinSC& ioMagasin, const Arguments& iArgs) {
    const bool pourCompte = !iArgs.compte.empty();
    const auto portee = pourCompte ? PorteeRegle::compte : PorteeRegle::agent;
    const auto& sujet = pourCompte ? iArgs.compte : iArgs.agent;
    // Handled before the value is looked at: deleting needs none, and one given along with
    // --supprimer is ignored.
    if (iArgs.supprimer) {
        supprimerRegle(ioMagasin, portee, sujet, iArgs.cle);
        return;
    }
    // The parser leaves the value optional because of --supprimer, so its absence can only be
    // refused here.
    if (iArgs.valeur.empty())
        throw ErreurEntree({.titre = "Une valeur JSON est requise pour définir une règle",
                            .specialisation = CodeErreur::parametreManquant});
    // The value must be JSON: 5, true and "abc" with its quotes are accepted, while a bare abc is
    // refused. From a shell, the quotes of a text need quoting themselves.
    definirRegle(ioMagasin, portee, sujet, iArgs.cle, decoderArgumentJson(iArgs.valeur, "valeur"));
}

}  // namespace

// Declares the options, parses, then dispatches. Parsing and execution have separate handlers
// because their failures give different statuses.
int executerLigneCommande(int argc, char** argv) {
    // Falls back on the environment's locale when C.UTF-8 is not available. Only character
    // handling changes: number formatting keeps the decimal point.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "");
    // Keys, certificates and records are for the server's owner only.
    ::umask(077);

    // Declared before the parser, whose options keep references to its fields: it must outlive
    // them.
    Arguments args;
    CLI::App app("Serveur central de référence Olvex et son administration.", "olvex-sc");
    // Comes before the subcommands are added, because CLI11 passes settings such as the formatter
    // on to a subcommand when it is created.
    configurerParseurFrancais(app);
    // The environment variable satisfies the requirement as well. A value on the command line
    // takes precedence over it.
    app.add_option("--dossier", args.dossier, "Dossier de données du serveur central.")
        ->envname("OLVEX_SC_DOSSIER")
        ->required();
    app.add_option("--frontal", args.frontal,
                   "Nom du processus serveur (frontal) : celui que lance « serveur », celui auquel "
                   "s'adressent les commandes d'administration (défaut : le seul lancé, ou l'un des frontaux en service).");
    // Exactly one subcommand, including those registered further down by the command objects. The
    // dispatch relies on it.
    app.require_subcommand(1);

    auto* init = app.add_subcommand("init", "Crée l'identité, l'autorité de certification et la base du serveur.");
    init->add_option("--hote", args.hote, "Nom d'hôte du serveur, inscrit dans son certificat HTTPS.")
        ->capture_default_str();
    // Conversion to 16 bits refuses 70000 during parsing, whereas 0 gets through and is refused by
    // creerIdentite.
    init->add_option("--port", args.port, "Port annoncé aux agents.")->capture_default_str();
    init->add_option("--magasin", args.magasin,
                     "« sqlite » (défaut) ou postgresql://utilisateur@hôte:port/base ; défaut : $OLVEX_SC_MAGASIN. "
                     "Le mot de passe vient de préférence de ~/.pgpass ou $PGPASSFILE.");

    auto* creerCompte = app.add_subcommand("creer-compte", "Crée un compte utilisateur.");
    creerCompte->add_option("nom", args.nomCompte, "Nom du compte.")->required();
    creerCompte->add_option("--quota", args.quota, "Quota de stockage en octets.")->required();
    creerCompte->add_option("--cle-pub-master", args.clePubMaster,
                            "Clé publique du trousseau master du compte, remise aux agents liés.");

    auto* codeLiaison = app.add_subcommand("code-liaison", "Émet un code de liaison pour un nouvel agent d'un compte.");
    codeLiaison->add_option("compte", args.compte, "Identifiant ou nom du compte.")->required();
    codeLiaison->add_option("--validite", args.validite, "Durée de validité en secondes.")->capture_default_str();
    // Kept as text here and decoded when the command runs, so malformed JSON gives status 255
    // rather than 2.
    codeLiaison->add_option("--partage", args.partage,
                            "Paramètres de partage (objet JSON) : l'agent lié deviendra une cible de stockage.");
    codeLiaison->add_option("--autoconf", args.autoconf, "Écrit aussi le code dans ce fichier d'autoconfiguration.");
    codeLiaison->add_flag("--json", args.json, "Affiche {\"jeton\", \"id_agent\"} en JSON.");

    auto* listerCmd = app.add_subcommand("lister", "Liste les comptes, agents, cibles, frontaux, volumes ou règles.");
    // A new word here also needs its branch in lister, where anything not recognised is listed as
    // rules.
    listerCmd->add_option("quoi", args.quoi, "comptes, agents, cibles, frontaux, volumes ou regles.")
        ->required()
        ->check(CLI::IsMember({"comptes", "agents", "cibles", "frontaux", "volumes", "regles"}));
    // Read by the volumes list alone; the other lists ignore it.
    listerCmd->add_option("--compte", args.compte, "Volumes de ce compte seulement.");
    listerCmd->add_flag("--json", args.json, "Sortie JSON.");

    auto* regleCmd = app.add_subcommand("regle", "Définit ou supprime une règle de configuration.");
    auto* sujet = regleCmd->add_option_group("sujet", "Compte ou agent concerné.");
    sujet->add_option("--compte", args.compte, "Identifiant ou nom du compte.");
    sujet->add_option("--agent", args.agent, "Identifiant de l'agent.");
    // Requires one option of the group and no more: a rule has a single subject.
    sujet->require_option(1);
    regleCmd->add_option("cle", args.cle, "Nom du paramètre.")->required();
    regleCmd->add_option("valeur", args.valeur, "Valeur JSON du paramètre.");
    regleCmd->add_flag("--supprimer", args.supprimer, "Supprime la règle.");

    auto* serveur = app.add_subcommand("serveur", "Lance le serveur HTTPS jusqu'à SIGTERM ou une interruption.");
    serveur->add_option("--adresse", args.adresse, "Adresse d'écoute.")->capture_default_str();
    serveur->add_option("--port", args.portServeur, "Port d'écoute (0 : un port libre ; défaut : celui de init).");
    // As for the other settings with a variable, the command line wins, then the environment, then
    // the default. The check applies to both sources, and a period of 0 is refused.
    serveur->add_option("--periode-nettoyage", args.nettoyage.periode,
                        "Secondes entre deux tours de nettoyage des blocs qu'aucune version n'utilise.")
        ->envname("OLVEX_SC_PERIODE_NETTOYAGE")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    serveur->add_option("--bail-allocation", args.nettoyage.bail,
                        "Secondes pendant lesquelles une allocation réserve son bloc à la sauvegarde qui l'a demandée.")
        ->envname("OLVEX_SC_BAIL_ALLOCATION")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    // Unlike the periods, 0 is accepted here: blocks then get no extra time once their lease is
    // over.
    serveur->add_option("--grace-nettoyage", args.nettoyage.grace,
                        "Secondes après la fin du bail pendant lesquelles une sauvegarde reprise peut encore réclamer "
                        "ses blocs avant leur suppression.")
        ->envname("OLVEX_SC_GRACE_NETTOYAGE")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    serveur->add_option("--battement-frontal", args.frontaux.battement,
                        "Secondes entre deux battements par lesquels ce frontal se signale en service dans le magasin.")
        ->envname("OLVEX_SC_BATTEMENT_FRONTAL")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    // Each value is checked alone here, and the relation between the two by assertReglagesFrontal.
    // The expiry must exceed two heartbeats: 10 with a heartbeat of 2 passes, since 10 is more
    // than 4, but 10 with a heartbeat of 5 does not.
    serveur->add_option("--expiration-frontal", args.frontaux.expiration,
                        "Secondes sans battement après lesquelles les autres frontaux comptent celui-ci arrêté et "
                        "libèrent ses cibles ; plus de deux battements.")
        ->envname("OLVEX_SC_EXPIRATION_FRONTAL")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();

    auto* nettoyerCmd = app.add_subcommand(
        "nettoyer", "Fait exécuter tout de suite un tour de nettoyage par le serveur lancé et affiche ce qui a été "
                    "récupéré.");
    nettoyerCmd->add_option("--delai", args.delaiNettoyage, "Attente maximale du rapport, en secondes.")
        ->capture_default_str();
    nettoyerCmd->add_flag("--json", args.json, "Sortie JSON.");
    serveur->add_option("--suivi-espace", args.suiviEspace,
                        "Intervalle en secondes entre deux relevés de l'espace que chaque cible accepte.")
        ->envname("OLVEX_SC_SUIVI_ESPACE")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();

    serveur->add_option("--periode-audit", args.audit.periode,
                        "Secondes entre deux tours d'audit du stockage par les cibles connectées.")
        ->envname("OLVEX_SC_PERIODE_AUDIT")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    serveur->add_option("--echantillon-audit", args.audit.echantillon, "Blocs audités par tour d'audit.")
        ->envname("OLVEX_SC_ECHANTILLON_AUDIT")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    serveur->add_option("--grace-deconnexion", args.audit.graceDeconnexion,
                        "Secondes de déconnexion d'une cible après lesquelles ses blocs sont comptés perdus et "
                        "réparés ailleurs.")
        ->envname("OLVEX_SC_GRACE_DECONNEXION")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    serveur->add_option("--periode-reparation", args.reparation.periode,
                        "Secondes entre deux tours de réparation des blocs perdus.")
        ->envname("OLVEX_SC_PERIODE_REPARATION")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    // Bounds how many rebuilds run at once, whereas the next option bounds how many one round does
    // in total.
    serveur->add_option("--reparations-simultanees", args.reparation.simultanees,
                        "Blocs reconstruits en même temps au plus.")
        ->envname("OLVEX_SC_REPARATIONS_SIMULTANEES")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    serveur->add_option("--reparations-par-tour", args.reparation.parTour,
                        "Blocs reconstruits par tour de réparation au plus.")
        ->envname("OLVEX_SC_REPARATIONS_PAR_TOUR")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();

    auto* santeCmd = app.add_subcommand(
        "sante", "Affiche l'état des segments stockés (blocs sains, irrécupérables, audits, réparations), par volume "
                 "et en tout, d'après les relevés du serveur.");
    santeCmd->add_option("--compte", args.compte, "Volumes de ce compte seulement (identifiant ou nom).");
    santeCmd->add_flag("--json", args.json, "Sortie JSON.");

    // These objects add their own subcommands, so they must exist before parsing. They stay alive
    // afterwards to say whether one was chosen and to run it.
    CommandesAgent commandesAgent(app);
    CommandesSupervision commandesSupervision(app);
    CommandePublication publication(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports a request for help as an exception. exit() prints the right text and
        // returns 0 for help; its other codes, such as 106 for a missing required option, all
        // become 2.
        const int statut = app.exit(e);
        return statut == 0 ? kStatutSucces : kStatutUsage;
    }

    try {
        const std::filesystem::path dossier(args.dossier);
        // The parameter catalogue computes some defaults from the installation folders: they
        // stay inside the data folder rather than the user's own.
        if (init->parsed()) std::filesystem::create_directories(dossier);
        ::setenv("VORLANE_PREFIX", std::filesystem::absolute(dossier).c_str(), 1);
        Dossiers::initialiser("olvex-sc", "Vorlane-Cloud");
        // The name is checked before it is selected, and both happen before any command runs,
        // because serveur and the administration commands depend on it.
        if (args.frontal) {
            assertNomFrontal(*args.frontal);
            choisirFrontal(*args.frontal);
        }
        if (init->parsed()) {
            initialiser(args);
        } else if (serveur->parsed()) {
            // Designated initialisers must follow the order in which the structure declares its
            // fields, so a new setting has to be inserted at its place.
            executerServeur({.dossier = dossier,
                             .frontal = args.frontal,
                             .frontaux = args.frontaux,
                             .adresse = args.adresse,
                             .port = args.portServeur,
                             .nettoyage = args.nettoyage,
                             .periodeSuiviEspace = args.suiviEspace,
                             .audit = args.audit,
                             .reparation = args.reparation});
        } else if (nettoyerCmd->parsed()) {
            // This branch and the next three get the folder only and are tested before the last
            // one, which opens the store itself.
            Controle::initialiseTraces("olvex-sc-admin", dossier / "traces", false);
            nettoyer(args);
        } else if (publication.choisie()) {
            Controle::initialiseTraces("olvex-sc-admin", dossier / "traces", false);
            publication.executer(dossier);
        } else if (commandesAgent.choisie()) {
            Controle::initialiseTraces("olvex-sc-admin", dossier / "traces", false);
            commandesAgent.executer(dossier);
        } else if (commandesSupervision.choisie()) {
            Controle::initialiseTraces("olvex-sc-admin", dossier / "traces", false);
            commandesSupervision.executer(dossier);
        } else {
            // Traces start before the store is opened, so a failure to open it is recorded too.
            Controle::initialiseTraces("olvex-sc-admin", dossier / "traces", false);
            auto magasin = ouvrirMagasin(dossier);
            if (creerCompte->parsed()) {
                const auto compte = magasin.creerCompte(args.nomCompte, args.quota);
                // The key is recorded under the identifier just obtained, so the account has to be
                // created first.
                if (!args.clePubMaster.empty()) definirClePubMaster(magasin, compte.id, args.clePubMaster);
                afficher(Json{{"id", compte.id}, {"nom", compte.nom}, {"quota", compte.quota}});
            } else if (codeLiaison->parsed()) {
                std::optional<Json> partage;
                // Decoded before the code is issued: a malformed document stops the command with
                // no code made. Without the option, the linked agent does not become a storage
                // target.
                if (!args.partage.empty()) partage = decoderArgumentJson(args.partage, "partage");
                const auto code = emettreCodeLiaison(magasin, chargerIdentite(magasin, dossier), args.compte,
                                                     args.validite, partage);
                // Written before the code is displayed, so a file that cannot be written ends the
                // command as a failure with no code on the output.
                if (!args.autoconf.empty()) ecrireAutoconfiguration(args.autoconf, code);
                if (args.json)
                    afficher(Json{{"jeton", code.jeton}, {"id_agent", code.idAgent}});
                else
                    std::cout << code.jeton << std::endl;
            } else if (listerCmd->parsed()) {
                lister(magasin, args);
            } else if (regleCmd->parsed()) {
                regle(magasin, args);
            } else if (santeCmd->parsed()) {
                // No account given means the state of the whole store, passed as an empty optional
                // rather than an empty name.
                const auto sante =
                    santeStockage(magasin, args.compte.empty() ? std::nullopt : std::optional<std::string>(args.compte));
                if (args.json)
                    afficher(sante);
                else
                    std::cout << texteSante(sante) << std::flush;
            }
        }
        Controle::fermer();
        return kStatutSucces;
    } catch (const Probleme& e) {
        // Caught ahead of the general handler to use the problem's own two texts: versLog() for
        // the traces and versTexte() for the user.
        TRACE_ERREUR("Échec de olvex-sc : {}", e.versLog());
        std::cerr << e.versTexte() << std::endl;
    } catch (const std::exception& e) {
        TRACE_ERREUR("Échec de olvex-sc : {}", e.what());
        std::cerr << "Erreur : " << e.what() << std::endl;
    }
    // Both handlers come through here, so the traces are closed after the error has been written
    // to them.
    Controle::fermer();
    return kStatutEchec;
}

}  // namespace olvex::sc
