#pragma once
// A SQL database reached through bound statements: the installation's SQLite file, or the central
// server's store on a database server. Shared by the threads of a process under one re-entrant
// lock; statement texts use `?` placeholders.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace olvex {

enum class EntreesCV { clePubMaster, pubChallengeRotationCleMaster, secretChallengeRotationCleMaster, urlLocaleRestMaster };
std::string_view valeur(EntreesCV iEntree);

// A value bound to or read from a statement.
using ValeurSQL = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::byte>>;

// One result row; columns are reachable by name.
class LigneSQL {
public:
    explicit LigneSQL(std::map<std::string, ValeurSQL> iColonnes) : mColonnes(std::move(iColonnes)) {}
    const ValeurSQL& operator[](const std::string& iColonne) const;
    std::string texte(const std::string& iColonne) const;
    std::int64_t entier(const std::string& iColonne) const;
    std::vector<std::byte> octets(const std::string& iColonne) const;
    bool estNul(const std::string& iColonne) const;
    const std::map<std::string, ValeurSQL>& colonnes() const { return mColonnes; }

private:
    std::map<std::string, ValeurSQL> mColonnes;
};

class BaseSQL {
public:
    BaseSQL() = default;
    virtual ~BaseSQL() = default;
    BaseSQL(const BaseSQL&) = delete;
    BaseSQL& operator=(const BaseSQL&) = delete;

    // Holds the lock for the scope: statements of other threads wait, so several statements see
    // one another's effects in order.
    class Verrou {
    public:
        explicit Verrou(BaseSQL& ioBase) : mVerrou(ioBase.mMutex) {}

    private:
        std::unique_lock<std::recursive_mutex> mVerrou;
    };
    Verrou connexion() { return Verrou(*this); }

    virtual std::vector<LigneSQL> executeEtCharge(std::string_view iRequete,
                                                  const std::vector<ValeurSQL>& iParametres = {}) = 0;
    // Several statements without parameters, as one text (schema scripts).
    virtual void executerScript(const std::string& iScript) = 0;

    // Runs iCorps in one transaction that excludes every other writer of the database (other
    // threads and other processes) from its start: committed when iCorps returns, rolled back when
    // it throws. A read followed by a write inside it decides on data no one else changes.
    template <class Corps>
    void enTransaction(Corps&& iCorps) {
        executerTransaction(std::function<void()>(std::forward<Corps>(iCorps)), true);
    }
    // Like enTransaction, but the commit does not wait for the disk, for records that may be lost
    // with the machine (never with the process).
    template <class Corps>
    void enTransactionNonDurable(Corps&& iCorps) {
        executerTransaction(std::function<void()>(std::forward<Corps>(iCorps)), false);
    }

    std::optional<std::string> lireCV(std::string_view iCle);
    void enregistrerCV(std::string_view iCle, std::string_view iValeur);
    void supprimerCV(std::string_view iCle);
    std::optional<std::string> lireCV(EntreesCV iCle) { return lireCV(valeur(iCle)); }
    void enregistrerCV(EntreesCV iCle, std::string_view iValeur) { enregistrerCV(valeur(iCle), iValeur); }
    void supprimerCV(EntreesCV iCle) { supprimerCV(valeur(iCle)); }

protected:
    virtual void executerTransaction(const std::function<void()>& iCorps, bool iDurable) = 0;

    std::recursive_mutex mMutex;
};

}  // namespace olvex
