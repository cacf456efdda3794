/*
 * Opens the central server's store, upgrades its tables, and reads and writes accounts, linking
 * codes, agents and targets. The constructor settles the engine: the folder's SQLite file is
 * opened in every case, then a PostgreSQL database takes over as base() if the setting file names
 * one. Only after that are the tables migrated, so the steps land on the engine in use. Queries
 * are written once for both engines, while table scripts pass through versSchemaPostgres for
 * PostgreSQL. agentAppelant reads through baseLecture(), a second connection opened on first use,
 * and writes through base().
 */
#include "magasin_sc.hpp"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base_postgres_sc.hpp"
#include "commun/environnement.hpp"
#include "commun/role.hpp"

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "reseau/serveur_requete.hpp"
#include "frontaux_sc.hpp"
#include "schema_donnees_sc.hpp"

namespace olvex::sc {
namespace {

// Each step brings the tables from its index to the next version; steps are never edited once
// released, new ones are appended.
const std::array<std::string_view, 11> kEtapesMigration{R"sql(
CREATE TABLE sc_compte (
    id TEXT NOT NULL PRIMARY KEY,
    nom TEXT NOT NULL UNIQUE,
    quota INTEGER NOT NULL CHECK (quota >= 0),
    cle_ut TEXT,
    cle_pub_master TEXT,
    date_creation TEXT NOT NULL
);
CREATE TABLE sc_code_liaison (
    id_agent TEXT NOT NULL PRIMARY KEY,
    compte TEXT NOT NULL REFERENCES sc_compte(id),
    expiration INTEGER NOT NULL,
    parametres_partage TEXT,
    date_emission TEXT NOT NULL
);
CREATE TABLE sc_agent (
    id TEXT NOT NULL PRIMARY KEY,
    compte TEXT NOT NULL REFERENCES sc_compte(id),
    nom_appareil TEXT NOT NULL,
    date_liaison TEXT NOT NULL
);
CREATE TABLE sc_cible (
    id_agent TEXT NOT NULL PRIMARY KEY REFERENCES sc_agent(id),
    hote TEXT NOT NULL DEFAULT '',
    port INTEGER NOT NULL DEFAULT 0,
    espace_libre INTEGER NOT NULL DEFAULT 0,
    connectee INTEGER NOT NULL DEFAULT 0,
    parametres_partage TEXT
);
CREATE TABLE sc_volume (
    id TEXT NOT NULL PRIMARY KEY,
    compte TEXT NOT NULL REFERENCES sc_compte(id),
    nom TEXT NOT NULL,
    mode_sauvegarde TEXT NOT NULL,
    horodatage TEXT NOT NULL,
    UNIQUE (compte, nom)
);
CREATE TABLE sc_version (
    id_volume TEXT NOT NULL REFERENCES sc_volume(id),
    numero INTEGER NOT NULL,
    horodatage TEXT NOT NULL,
    taille INTEGER NOT NULL,
    PRIMARY KEY (id_volume, numero)
);
CREATE TABLE sc_regle (
    portee TEXT NOT NULL CHECK (portee IN ('compte', 'agent')),
    sujet TEXT NOT NULL,
    cle TEXT NOT NULL,
    valeur TEXT NOT NULL,
    PRIMARY KEY (portee, sujet, cle)
);
)sql",
                                                               kSchemaDonnees, kSignaturesExpediteurs,
                                                               kPlacementsBlocs, kCodesLiaisonUtilises, kNettoyageBlocs,
                                                               kAllocationsSoldees, kAuditsReparations,
                                                               kLivraisons, kFrontaux, kExpirationsFrontaux};

Compte compteDepuis(const LigneSQL& iLigne) {
    return {.id = iLigne.texte("id"), .nom = iLigne.texte("nom"), .quota = iLigne.entier("quota")};
}

// The queries that feed it must select signature_expediteur as well. A NULL there leaves the field
// unset, which is distinct from an empty signature.
AgentSC agentDepuis(const LigneSQL& iLigne) {
    AgentSC oAgent{.id = iLigne.texte("id"), .compte = iLigne.texte("compte"), .nomAppareil = iLigne.texte("nom_appareil")};
    if (!iLigne.estNul("signature_expediteur")) oAgent.signatureExpediteur = iLigne.texte("signature_expediteur");
    return oAgent;
}

std::optional<std::string> lireReglageMagasin(const std::filesystem::path& iDossier) {
    std::ifstream fichier(iDossier / kFichierReglageMagasin);
    // A setting that cannot be opened counts as absent, which means SQLite.
    if (!fichier) return std::nullopt;
    std::string adresse;
    // Only the first line counts. The loop below strips trailing spaces and the carriage return
    // left by an editor that ends lines with CR LF.
    std::getline(fichier, adresse);
    while (!adresse.empty() && (adresse.back() == '\r' || adresse.back() == ' ')) adresse.pop_back();
    // A setting that is present but unusable stops the opening; falling back to SQLite would start
    // the server on a different set of records. The error gives the file's path and not its
    // content, which may hold a password.
    if (!estAdressePostgres(adresse))
        throw ErreurConfiguration({.titre = "Réglage du magasin illisible",
                                   .details = "Le fichier doit contenir une adresse postgresql://.",
                                   .publiques = Json{{"fichier", (iDossier / kFichierReglageMagasin).string()}},
                                   .specialisation = CodeErreur::configurationInvalide});
    return adresse;
}

}  // namespace

// Fields run from year to second with fixed widths, so comparing two of these texts as strings
// also compares their moments.
std::string dateTexte() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char texte[32];
    std::strftime(texte, sizeof texte, "%Y-%m-%d %H:%M:%S", &tm);
    return texte;
}

std::string dateIsoMillisecondes() {
    // Seconds and milliseconds are both taken from this one reading; two readings could straddle a
    // second and pair the old second with the new milliseconds.
    const auto instant = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(instant);
    // The remainder keeps the part below one second: 1700000000123 gives 123.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char texte[40];
    const auto n = std::strftime(texte, sizeof texte, "%Y-%m-%dT%H:%M:%S", &tm);
    // Appended where strftime stopped, after 19 characters. The padding to three digits keeps text
    // order equal to time order: 7 ms is written ".007", which sorts before ".012".
    std::snprintf(texte + n, sizeof texte - n, ".%03d", static_cast<int>(ms));
    return texte;
}

MagasinSC::MagasinSC(const std::filesystem::path& iDossier) : mDossier(iDossier), mBase(iDossier / kNomFichierMagasin) {
    // With a write-ahead log a commit costs one flush to disk, where the rollback journal costs
    // several. Synchronous stays FULL, so a commit survives a power loss; only the transactions
    // of `enTransactionNonDurable` (allocations) skip the flush.
    base().executeEtCharge("PRAGMA journal_mode = WAL");
    if (const auto adresse = lireReglageMagasin(iDossier)) {
        mPostgres = std::make_unique<BasePostgres>(*adresse);
        preparerTablesInstallation();
    }
    migrer();
}

// Defined here because the header only declares BasePostgres, and destroying the unique_ptr needs
// the complete type.
MagasinSC::~MagasinSC() = default;

// Only writes or removes the setting file, which the constructor reads at the next opening. No
// record is moved from one engine to the other, and a store already open keeps its engine.
void MagasinSC::choisirMoteur(const std::filesystem::path& iDossier, const std::string& iMagasin) {
    const auto chemin = iDossier / kFichierReglageMagasin;
    if (iMagasin.empty() || iMagasin == "sqlite") {
        // SQLite is expressed by the absence of the file, so going back to it means removing the
        // setting; nothing happens if there was none.
        std::filesystem::remove(chemin);
        return;
    }
    // Tested before the former setting is removed, so a refused value leaves the earlier choice in
    // force. The address is masked in the error because it may carry a password.
    if (!estAdressePostgres(iMagasin))
        throw ErreurEntree({.titre = "Magasin inconnu",
                            .details = "Le magasin est « sqlite » ou une adresse postgresql://utilisateur@hôte:port/base.",
                            .publiques = Json{{"magasin", adresseMasquee(iMagasin)}},
                            .specialisation = CodeErreur::argumentInvalide});
    // Created readable by its owner only before anything is written: it may hold a password.
    std::filesystem::remove(chemin);
    // With this mask a file normally created as 0666 comes out as 0600. The mask belongs to the
    // whole process, so it is put back right after the file is opened.
    const auto ancien = ::umask(077);
    std::ofstream fichier(chemin);
    ::umask(ancien);
    fichier << iMagasin << '\n';
    // Closed before the stream is tested: buffered text may reach the disk only now, and a full
    // disk would show up at this point.
    fichier.close();
    std::filesystem::permissions(chemin, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    if (!fichier)
        throw ErreurConfiguration({.titre = "Impossible d'enregistrer le réglage du magasin",
                                   .publiques = Json{{"fichier", chemin.string()}},
                                   .specialisation = CodeErreur::configurationInvalide});
}

// mPostgres is set at most once, in the constructor, so the engine stays the same for the life of
// the object. Callers should go through here and not through mBase, which holds the shared records
// only under SQLite.
BaseSQL& MagasinSC::base() {
    if (mPostgres) return *mPostgres;
    return mBase;
}

BaseSQL& MagasinSC::baseLecture() {
    // Threads that arrive together wait for a single opening. If the opening throws, the flag
    // stays unset and the next call tries again.
    std::call_once(mLectureOuverte, [this] {
        if (mPostgres) mLecture = std::make_unique<BasePostgres>(mPostgres->adresse());
        // The tables are at their version and the file in write-ahead mode already.
        else mLecture = std::make_unique<BaseEtat>(mDossier / kNomFichierMagasin, false);
    });
    return *mLecture;
}

std::string MagasinSC::moteur() const {
    if (!mPostgres) return "sqlite";
    return adresseMasquee(mPostgres->adresse());
}

// Needs the sc_migration table, which migrer creates before calling this. MAX over an empty table
// still returns one row, holding NULL, hence the second test; 0 means that no step has been
// applied.
int MagasinSC::versionTables() {
    auto lignes = base().executeEtCharge("SELECT MAX(version) AS version FROM sc_migration");
    return lignes.empty() || lignes.front().estNul("version") ? 0 : static_cast<int>(lignes.front().entier("version"));
}

// Called only when PostgreSQL is in use, at each opening. The schema is read from the program's
// folder at run time, so that script must be installed with the server.
void MagasinSC::preparerTablesInstallation() {
    std::ifstream fichier(cheminVersRacine() / "Commun" / "Etat" / "schema.sql");
    if (!fichier) throw std::runtime_error("script de schéma introuvable : Commun/Etat/schema.sql");
    std::stringstream script;
    script << fichier.rdbuf();
    // Every statement of that script also succeeds on tables that exist already.
    mPostgres->enTransaction([&] {
        mPostgres->executerScript(versSchemaPostgres(script.str()));
        // The conflict clause makes this repeatable: a role already recorded is left alone, and
        // one newly added to the list is inserted at the next opening.
        for (Role role : kTousLesRoles)
            mPostgres->executeEtCharge("INSERT INTO Role (nom) VALUES (?) ON CONFLICT DO NOTHING",
                                       {std::string(valeur(role))});
    });
}

void MagasinSC::migrer() {
    auto& b = base();
    // One transaction for all steps: a second server process starting at the same time waits,
    // then finds the tables at their version.
    b.enTransaction([&] {
        b.executeEtCharge(
            "CREATE TABLE IF NOT EXISTS sc_migration (version INTEGER NOT NULL PRIMARY KEY, date_application TEXT NOT NULL)");
        // A version is the number of steps applied, so it is also the index of the next one.
        // Tables at version 9 run the steps at indexes 9 and 10 and end at 11; tables at 11 run
        // none. The version is read inside the transaction, otherwise a process that had waited
        // would replay steps already done.
        for (int version = versionTables(); version < static_cast<int>(kEtapesMigration.size()); ++version) {
            TRACE_INFO("Migration des tables du serveur central vers la version {}.", version + 1);
            const std::string_view etape = kEtapesMigration[static_cast<std::size_t>(version)];
            b.executerScript(mPostgres ? versSchemaPostgres(etape) : std::string(etape));
            // Recorded in the same transaction as the step itself, so the tables and their version
            // number move together.
            b.executeEtCharge("INSERT INTO sc_migration (version, date_application) VALUES (?, ?)",
                              {static_cast<std::int64_t>(version + 1), dateTexte()});
        }
    });
}

Compte MagasinSC::creerCompte(const std::string& iNom, std::int64_t iQuota) {
    // A quota of 0 is accepted, in line with the table's own CHECK.
    if (iNom.empty() || iQuota < 0)
        throw ErreurEntree({.titre = "Compte invalide",
                            .details = "Le nom du compte ne peut être vide et son quota doit être positif.",
                            .publiques = Json{{"nom", iNom}, {"quota", iQuota}},
                            .specialisation = CodeErreur::argumentInvalide});
    auto& b = base();
    auto connexion = b.connexion();
    // Gives a readable error in the usual case. If two processes create the same name at once, the
    // UNIQUE constraint on nom still refuses the second insertion.
    if (!b.executeEtCharge("SELECT id FROM sc_compte WHERE nom = ?", {iNom}).empty())
        throw ErreurEntree({.titre = "Un compte de ce nom existe déjà",
                            .publiques = Json{{"nom", iNom}},
                            .specialisation = CodeErreur::argumentInvalide});
    Compte oCompte{.id = uuidAleatoire(), .nom = iNom, .quota = iQuota};
    b.executeEtCharge("INSERT INTO sc_compte (id, nom, quota, date_creation) VALUES (?, ?, ?, ?)",
                      {oCompte.id, oCompte.nom, oCompte.quota, dateTexte()});
    return oCompte;
}

Compte MagasinSC::assertCompte(const std::string& iIdOuNom) {
    // One account may bear as its name another's identifier. The comparison in ORDER BY puts the
    // row matched by identifier first, so the identifier wins over the name.
    auto lignes = base().executeEtCharge("SELECT id, nom, quota FROM sc_compte WHERE id = ? OR nom = ? ORDER BY id = ? DESC",
                                        {iIdOuNom, iIdOuNom, iIdOuNom});
    if (lignes.empty())
        throw ErreurEntree({.titre = "Compte inconnu",
                            .publiques = Json{{"compte", iIdOuNom}},
                            .specialisation = CodeErreur::argumentInvalide});
    return compteDepuis(lignes.front());
}

std::vector<Compte> MagasinSC::comptes() {
    std::vector<Compte> oComptes;
    for (const auto& ligne : base().executeEtCharge("SELECT id, nom, quota FROM sc_compte ORDER BY nom"))
        oComptes.push_back(compteDepuis(ligne));
    return oComptes;
}

void MagasinSC::enregistrerCodeLiaison(const std::string& iIdAgent, const std::string& iCompte,
                                       std::int64_t iExpiration, const std::optional<std::string>& iParametresPartage) {
    // Starts as SQL NULL, which is what the column keeps when no sharing parameters are given.
    ValeurSQL partage = nullptr;
    if (iParametresPartage) partage = *iParametresPartage;
    // id_agent is the primary key, so a second code for the same agent identifier is refused by
    // the database and does not replace the first.
    base().executeEtCharge(
        "INSERT INTO sc_code_liaison (id_agent, compte, expiration, parametres_partage, date_emission) "
        "VALUES (?, ?, ?, ?, ?)",
        {iIdAgent, iCompte, iExpiration, partage, dateTexte()});
}

// The condition on date_utilisation keeps the date of first use: repeating the call, or naming an
// agent without a code, changes no row.
void MagasinSC::consommerCodeLiaison(const std::string& iIdAgent) {
    base().executeEtCharge(
        "UPDATE sc_code_liaison SET date_utilisation = ? WHERE id_agent = ? AND date_utilisation IS NULL",
        {dateTexte(), iIdAgent});
}

std::optional<AgentSC> MagasinSC::agent(const std::string& iIdAgent) {
    auto lignes = base().executeEtCharge("SELECT id, compte, nom_appareil, signature_expediteur FROM sc_agent WHERE id = ?", {iIdAgent});
    if (lignes.empty()) return std::nullopt;
    return agentDepuis(lignes.front());
}

std::optional<AgentSC> MagasinSC::agentAppelant(const std::string& iIdAgent) {
    // The count of unspent codes comes with the agent in a single query, so the ordinary call
    // costs one read and no write.
    auto lignes = baseLecture().executeEtCharge(
        "SELECT id, compte, nom_appareil, signature_expediteur, (SELECT COUNT(*) FROM sc_code_liaison c "
        "WHERE c.id_agent = a.id AND c.date_utilisation IS NULL) AS codes_ouverts FROM sc_agent a WHERE id = ?",
        {iIdAgent});
    if (lignes.empty()) return std::nullopt;
    // Two simultaneous calls may both see the code open; both then update, and the second finds no
    // row left to change. The write goes through base(), never through the reading connection.
    if (lignes.front().entier("codes_ouverts") > 0) consommerCodeLiaison(iIdAgent);
    return agentDepuis(lignes.front());
}

std::vector<AgentSC> MagasinSC::agents() {
    std::vector<AgentSC> oAgents;
    for (const auto& ligne : base().executeEtCharge("SELECT id, compte, nom_appareil, signature_expediteur FROM sc_agent ORDER BY compte, id"))
        oAgents.push_back(agentDepuis(ligne));
    return oAgents;
}

std::vector<CibleSC> MagasinSC::cibles() {
    std::vector<CibleSC> oCibles;
    // connectee is stored as an integer because the tables have no boolean column; any value other
    // than 0 reads as connected.
    for (const auto& ligne :
         base().executeEtCharge("SELECT id_agent, hote, port, espace_libre, connectee FROM sc_cible ORDER BY id_agent"))
        oCibles.push_back({.idAgent = ligne.texte("id_agent"),
                           .hote = ligne.texte("hote"),
                           .port = ligne.entier("port"),
                           .espaceLibre = ligne.entier("espace_libre"),
                           .connectee = ligne.entier("connectee") != 0});
    return oCibles;
}

}  // namespace olvex::sc
