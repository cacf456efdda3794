/*
 * Keeps the installation's state in one SQLite file: it opens the file, raises its schema version,
 * runs statements and records flags. Most statements go through executeEtCharge, which finds or
 * prepares one, binds the values, copies the rows into memory and leaves the statement ready for
 * reuse, while schema scripts go straight to sqlite3_exec. Failed calls surface as ErreurSQLite.
 * The lock is re-entrant, so a method that holds connexion() can still call executeEtCharge, which
 * takes it again.
 */
#include "commun/base_etat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "commun/role.hpp"
#include "commun/traces.hpp"

namespace olvex {
namespace {

// Other processes (a running storage target, the scheduler) may hold the write lock.
constexpr int kAttenteVerrouMs = 30000;

// The message is the connection's latest error, so the check must come before another call on iBd
// replaces it. SQLITE_ROW passes because the stepping loop checks its results here too.
void verifier(sqlite3* iBd, int iCode, std::string_view iContexte) {
    if (iCode == SQLITE_OK || iCode == SQLITE_DONE || iCode == SQLITE_ROW) return;
    std::string message = std::string(iContexte) + " : " + (iBd ? sqlite3_errmsg(iBd) : sqlite3_errstr(iCode));
    throw ErreurSQLite(iCode, message);
}

// Beyond this many kept statements, further texts are prepared for one use only.
constexpr std::size_t kMaxInstructionsGardees = 128;

// A statement for one execution: a kept one is only reset (which also ends its read of the
// database), another one is finalized.
struct Instruction {
    sqlite3_stmt* s = nullptr;
    bool gardee = false;
    ~Instruction() {
        if (!gardee) {
            sqlite3_finalize(s);
            return;
        }
        // Bound values survive a reset. Without the clearing, a later call that gives fewer values
        // would run with old ones instead of NULL.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};

// iIndex starts at 1, as SQLite counts parameters. SQLITE_TRANSIENT makes SQLite copy text and
// bytes at once, so the statement does not point into the caller's values.
void lier(sqlite3* iBd, sqlite3_stmt* iInstr, int iIndex, const ValeurSQL& iValeur) {
    int rc = std::visit(
        [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(iInstr, iIndex);
            else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(iInstr, iIndex, v);
            else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(iInstr, iIndex, v);
            else if constexpr (std::is_same_v<T, std::string>)
                return sqlite3_bind_text64(iInstr, iIndex, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            else
                return sqlite3_bind_blob64(iInstr, iIndex, v.data(), v.size(), SQLITE_TRANSIENT);
        },
        iValeur);
    verifier(iBd, rc, "liaison d'un paramètre");
}

ValeurSQL lireColonne(sqlite3_stmt* iInstr, int iColonne) {
    switch (sqlite3_column_type(iInstr, iColonne)) {
        case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(iInstr, iColonne));
        case SQLITE_FLOAT: return sqlite3_column_double(iInstr, iColonne);
        case SQLITE_TEXT: {
            const auto* texte = reinterpret_cast<const char*>(sqlite3_column_text(iInstr, iColonne));
            return std::string(texte, static_cast<std::size_t>(sqlite3_column_bytes(iInstr, iColonne)));
        }
        case SQLITE_BLOB: {
            // An empty blob gives a null pointer and a length of 0, hence an empty vector,
            // distinct from the nullptr of a NULL column.
            const auto* octets = static_cast<const std::byte*>(sqlite3_column_blob(iInstr, iColonne));
            auto n = static_cast<std::size_t>(sqlite3_column_bytes(iInstr, iColonne));
            return std::vector<std::byte>(octets, octets + n);
        }
        default: return nullptr;
    }
}

}  // namespace

// These texts are the keys stored in Fanion.nom: changing one would make flags already set read as
// inactive. The text for partageCible does not follow its enumerator.
std::string_view valeur(Fanion iFanion) {
    switch (iFanion) {
        case Fanion::activationCompte: return "ActivationCompte";
        case Fanion::agentLie: return "AgentLie";
        case Fanion::partageCible: return "PartageActive";
    }
    return "";
}

BaseEtat::BaseEtat(const std::filesystem::path& iChemin, bool iMigration) : mChemin(iChemin) {
    TRACE_INFO("Ouverture d'une connexion pour la base d'état vers {}.", iChemin.string());
    // The file holds keys: created readable by its owner only, before SQLite opens it. An existing
    // file is left alone: closing any descriptor of it would drop the locks that this process's
    // other connections hold on it (POSIX locks belong to the process), and corrupt it.
    int fd = ::open(iChemin.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
        throw ErreurSQLite(SQLITE_CANTOPEN, "impossible d'ouvrir " + iChemin.string() + " : " + std::strerror(errno));
    if (fd >= 0) ::close(fd);

    int rc = sqlite3_open_v2(iChemin.c_str(), &mBd, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite can hand back a connection even when opening fails. It is closed here because the
        // destructor does not run when the constructor throws, and the message is copied first
        // because it belongs to the connection.
        std::string message = mBd ? sqlite3_errmsg(mBd) : sqlite3_errstr(rc);
        sqlite3_close(mBd);
        mBd = nullptr;
        throw ErreurSQLite(rc, "ouverture de " + iChemin.string() + " : " + message);
    }
    sqlite3_busy_timeout(mBd, kAttenteVerrouMs);
    executeEtCharge("PRAGMA foreign_keys = ON");

    if (iMigration) {
        const int versionLue = versionSchema();
        const int versionCourante = versVersionEntiere(kIdVersion());
        TRACE_INFO("Version schema : {}", versionLue);
        // A newly created file reads version 0, so the script serves new and older databases
        // alike. migration comes last because it raises the stored version: if the script or the
        // roles fail, its update is not reached and the next opening can try again.
        if (versionLue < versionCourante) {
            TRACE_INFO("Initialisation / Maj de la base d'état.");
            std::ifstream fichier(cheminVersRacine() / "Commun" / "Etat" / "schema.sql");
            if (!fichier) throw std::runtime_error("script de schéma introuvable : Commun/Etat/schema.sql");
            std::stringstream script;
            script << fichier.rdbuf();
            executerScript(script.str());
            insererRoles();
            majDescendants(versionLue);
            migration(kIdVersion());
        } else if (versionLue == versionCourante) {
            TRACE_INFO("La base est à jour : mise à jour des rôles");
            insererRoles();
            majDescendants(versionCourante);
        } else {
            TRACE_AVERTISSEMENT("La base utilise un schéma plus récent que le code actuel : {} > {}", versionLue,
                                versionCourante);
        }
    } else {
        TRACE_INFO("Migration de la base d'état désactivée.");
    }
    TRACE_INFO("Fin de l'initialisation de la base d'état.");
}

BaseEtat::~BaseEtat() {
    for (const auto& [texte, instruction] : mInstructions) sqlite3_finalize(instruction);
    if (mBd) sqlite3_close_v2(mBd);
}

// The lock is declared before instr, so the statement is reset or finalized while other threads
// still wait. All rows are read before returning, which frees a kept statement for the next call
// with the same text. Only the first statement of iRequete is prepared; several in one text belong
// in executerScript.
std::vector<LigneSQL> BaseEtat::executeEtCharge(std::string_view iRequete, const std::vector<ValeurSQL>& iParametres) {
    auto c = connexion();
    Instruction instr;
    if (const auto gardee = mInstructions.find(iRequete); gardee != mInstructions.end()) {
        instr.s = gardee->second;
        instr.gardee = true;
    } else {
        const bool garder = mInstructions.size() < kMaxInstructionsGardees;
        verifier(mBd,
                 sqlite3_prepare_v3(mBd, iRequete.data(), static_cast<int>(iRequete.size()),
                                    garder ? SQLITE_PREPARE_PERSISTENT : 0, &instr.s, nullptr),
                 "préparation de la requête");
        // Empty texts prepare to no statement.
        if (garder && instr.s) {
            // gardee changes only once the map holds the statement: if emplace throws, instr still
            // finalizes it.
            mInstructions.emplace(std::string(iRequete), instr.s);
            instr.gardee = true;
        }
    }
    // Element 0 goes to parameter 1. Too many values make the binding fail; placeholders left
    // without a value read as NULL.
    for (std::size_t i = 0; i < iParametres.size(); ++i) lier(mBd, instr.s, static_cast<int>(i + 1), iParametres[i]);
    std::vector<LigneSQL> oLignes;
    while (true) {
        int rc = sqlite3_step(instr.s);
        if (rc == SQLITE_DONE) break;
        verifier(mBd, rc, "exécution de la requête");
        std::map<std::string, ValeurSQL> colonnes;
        // The count is read after the step, which can recompile a kept statement when the schema
        // has changed. When two columns share a name, emplace keeps the first, so such a query
        // needs aliases.
        for (int k = 0; k < sqlite3_column_count(instr.s); ++k)
            colonnes.emplace(sqlite3_column_name(instr.s, k), lireColonne(instr.s, k));
        oLignes.emplace_back(std::move(colonnes));
    }
    return oLignes;
}

bool BaseEtat::journalEnEcritureAnticipee() {
    const auto lignes = executeEtCharge("PRAGMA journal_mode");
    return !lignes.empty() && lignes.front().texte("journal_mode") == "wal";
}

// The setting belongs to the connection, not to the transaction: left at NORMAL, it would also
// apply to later commits made through enTransaction.
void BaseEtat::retablirValidationsDurables() noexcept {
    try {
        executeEtCharge("PRAGMA synchronous = FULL");
    } catch (const std::exception& e) {
        TRACE_ERREUR("Les validations de la base {} ne sont plus durables : {}", mChemin.string(), e.what());
    }
}

// Reached from the templates of BaseSQL. Both names resolve here to BaseEtat's own templates,
// which hide the inherited ones; calling those would come back to this method without end.
// Transactions do not nest, since BEGIN IMMEDIATE fails inside an open one.
void BaseEtat::executerTransaction(const std::function<void()>& iCorps, bool iDurable) {
    if (iDurable) enTransaction(iCorps);
    else enTransactionNonDurable(iCorps);
}

void BaseEtat::executerScript(const std::string& iScript) {
    auto c = connexion();
    char* erreur = nullptr;
    int rc = sqlite3_exec(mBd, iScript.c_str(), nullptr, nullptr, &erreur);
    if (rc != SQLITE_OK) {
        std::string message = erreur ? erreur : sqlite3_errstr(rc);
        sqlite3_free(erreur);
        throw ErreurSQLite(rc, "script de schéma : " + message);
    }
}

void BaseEtat::insererRoles() {
    auto c = connexion();
    for (Role role : kTousLesRoles)
        executeEtCharge("INSERT INTO Role (nom) VALUES (?) ON CONFLICT DO NOTHING", {std::string(valeur(role))});
}

int BaseEtat::versionSchema() {
    auto lignes = executeEtCharge("PRAGMA user_version");
    return static_cast<int>(lignes.at(0).entier("user_version"));
}

void BaseEtat::majDescendants(int) {}

// The number is stored twice: the constructor compares user_version, while the Migration table
// keeps a dated row, in UTC.
void BaseEtat::migration(const TupleVersion& iVersion) {
    const int entier = versVersionEntiere(iVersion);
    auto c = connexion();
    // PRAGMA takes no bound parameter; the value is an integer we computed.
    executeEtCharge("PRAGMA user_version = " + std::to_string(entier));
    executeEtCharge("INSERT OR IGNORE INTO Migration (version, date_application) VALUES (?, date('now'))",
                    {static_cast<std::int64_t>(entier)});
}

// A flag is active as long as its row exists; fanionActif does not look at the date. Removing the
// row loses the date, so a later activation records a new one.
void BaseEtat::activerFanion(Fanion iFanion) {
    TRACE_INFO("Activation du fanion {}.", valeur(iFanion));
    executeEtCharge("INSERT OR IGNORE INTO Fanion (nom, date_activation) VALUES (?, date('now'))",
                    {std::string(valeur(iFanion))});
}

bool BaseEtat::fanionActif(Fanion iFanion) {
    bool actif = !executeEtCharge("SELECT nom FROM Fanion WHERE nom = ?", {std::string(valeur(iFanion))}).empty();
    TRACE_INFO("Fanion {} : {}", valeur(iFanion), actif);
    return actif;
}

void BaseEtat::enleverFanion(Fanion iFanion) {
    executeEtCharge("DELETE FROM Fanion WHERE nom = ?", {std::string(valeur(iFanion))});
}

}  // namespace olvex
