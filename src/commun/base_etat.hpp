#pragma once
// The installation's durable state: one SQLite file per user, shared by the threads of a
// process under one re-entrant lock and by several processes through SQLite's file locking.
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "commun/base_sql.hpp"
#include "commun/environnement.hpp"

namespace olvex {

inline constexpr std::string_view kNomBaseDefaut = "vorlane.sqlite";

enum class Fanion { activationCompte, agentLie, partageCible };
std::string_view valeur(Fanion iFanion);

// A failed SQLite call; reaches the caller unchanged (not a Probleme).
class ErreurSQLite : public std::runtime_error {
public:
    ErreurSQLite(int iCode, const std::string& iMessage) : std::runtime_error(iMessage), mCode(iCode) {}
    int code() const { return mCode; }

private:
    int mCode;
};

class BaseEtat : public BaseSQL {
public:
    explicit BaseEtat(const std::filesystem::path& iChemin, bool iMigration = true);
    ~BaseEtat() override;
    BaseEtat(const BaseEtat&) = delete;
    BaseEtat& operator=(const BaseEtat&) = delete;

    // Holds the lock for the scope; statements of other threads wait.
    class Connexion {
    public:
        explicit Connexion(BaseEtat& ioBase) : mVerrou(ioBase.mMutex), mBase(ioBase) {}
        sqlite3* acc() const { return mBase.mBd; }

    private:
        std::unique_lock<std::recursive_mutex> mVerrou;
        BaseEtat& mBase;
    };
    Connexion connexion() { return Connexion(*this); }

    std::vector<LigneSQL> executeEtCharge(std::string_view iRequete,
                                          const std::vector<ValeurSQL>& iParametres = {}) override;
    void executerScript(const std::string& iScript) override;

    // Runs iCorps in one transaction, write lock taken at once, other threads held off: committed
    // when iCorps returns, rolled back when it throws.
    template <class Corps>
    void enTransaction(Corps&& iCorps) {
        auto verrou = connexion();
        executeEtCharge("BEGIN IMMEDIATE");
        try {
            iCorps();
            executeEtCharge("COMMIT");
        } catch (...) {
            executeEtCharge("ROLLBACK");
            throw;
        }
    }

    // Like enTransaction, but the commit does not wait for the disk, for records that may be lost
    // with the machine (never with the process). Only with the write-ahead log, where such a
    // commit cannot corrupt the file and reaches the disk with the next durable one; in the other
    // journal modes the commit stays durable. Under heavy writes a flush can take tens of
    // milliseconds, during which every other statement waits for the connection.
    template <class Corps>
    void enTransactionNonDurable(Corps&& iCorps) {
        auto verrou = connexion();
        if (!journalEnEcritureAnticipee()) return enTransaction(std::forward<Corps>(iCorps));
        executeEtCharge("PRAGMA synchronous = NORMAL");
        try {
            enTransaction(std::forward<Corps>(iCorps));
        } catch (...) {
            retablirValidationsDurables();
            throw;
        }
        executeEtCharge("PRAGMA synchronous = FULL");
    }

    void activerFanion(Fanion iFanion);
    bool fanionActif(Fanion iFanion);
    void enleverFanion(Fanion iFanion);

    void majDescendants(int iVersionSchemaAvant);
    void migration(const TupleVersion& iVersion);

    int versionSchema();
    const std::filesystem::path& chemin() const { return mChemin; }

private:
    bool journalEnEcritureAnticipee();
    // After a failed transaction, whose error must stay the one raised.
    void retablirValidationsDurables() noexcept;
    void insererRoles();
    void executerTransaction(const std::function<void()>& iCorps, bool iDurable) override;

    std::filesystem::path mChemin;
    sqlite3* mBd = nullptr;
    // Looked up by the query's view, without building a string for each query.
    struct HachageTexte {
        using is_transparent = void;
        std::size_t operator()(std::string_view iTexte) const { return std::hash<std::string_view>{}(iTexte); }
    };
    // Statements prepared once and kept by their text: the code runs the same few again and again.
    std::unordered_map<std::string, sqlite3_stmt*, HachageTexte, std::equal_to<>> mInstructions;
};

}  // namespace olvex
