#pragma once
// The central server's records on a PostgreSQL server, through libpq: one connection shared by
// the threads of the process under the lock of BaseSQL, statements prepared once per text.
#include <libpq-fe.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commun/base_sql.hpp"

namespace olvex::sc {

// A failed libpq call or statement; reaches the caller unchanged (not a Probleme), like
// ErreurSQLite. The message never holds the connection's password.
class ErreurPostgres : public std::runtime_error {
public:
    ErreurPostgres(std::string iEtatSQL, const std::string& iMessage)
        : std::runtime_error(iMessage), mEtatSQL(std::move(iEtatSQL)) {}
    // The five-character SQLSTATE, empty when the failure is not the server's answer.
    const std::string& etatSQL() const { return mEtatSQL; }

private:
    std::string mEtatSQL;
};

// Whether a store setting names a PostgreSQL database (a postgresql:// or postgres:// URI).
bool estAdressePostgres(std::string_view iAdresse);

// The connection string as it may be shown: user, host, port and database, never a password.
std::string adresseMasquee(std::string_view iAdresse);

// Turns the `?` placeholders of a statement into `$1`, `$2`… (not inside quoted texts or names).
std::string versParametresNumerotes(std::string_view iRequete);

// Rewrites a schema script written for SQLite into PostgreSQL's types: 64-bit integers, byte
// strings, generated identifiers, and the current time as text.
std::string versSchemaPostgres(std::string_view iScript);

class BasePostgres : public BaseSQL {
public:
    // Connects at once; raises ErreurPostgres when the server refuses or cannot be reached.
    explicit BasePostgres(const std::string& iAdresse);
    ~BasePostgres() override;

    std::vector<LigneSQL> executeEtCharge(std::string_view iRequete,
                                          const std::vector<ValeurSQL>& iParametres = {}) override;
    void executerScript(const std::string& iScript) override;
    // The connection string as given, password included: never to be shown (see adresseMasquee).
    const std::string& adresse() const { return mAdresse; }

protected:
    void executerTransaction(const std::function<void()>& iCorps, bool iDurable) override;

private:
    // Reconnects a connection the server or the network closed, outside a transaction only.
    void assurerConnexion();
    // Runs a statement without parameters and without result rows.
    void executerSimple(const char* iRequete);

    std::string mAdresse;
    PGconn* mConnexion = nullptr;
    bool mEnTransaction = false;
    // Texts already prepared on this connection, with their statement names.
    struct HachageTexte {
        using is_transparent = void;
        std::size_t operator()(std::string_view iTexte) const { return std::hash<std::string_view>{}(iTexte); }
    };
    std::unordered_map<std::string, std::string, HachageTexte, std::equal_to<>> mPreparees;
};

}  // namespace olvex::sc
