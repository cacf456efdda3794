#pragma once
// Long operations the central server orders: each request starts a task on the server's worker
// pool and answers its identifier at once; the server then polls its progress and, once it is
// over, reads its result once.
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "commun/affichage.hpp"
#include "commun/codec.hpp"
#include "commun/probleme.hpp"
#include "reseau/serveur_generique.hpp"

namespace olvex {

class GestionnaireTaches;

// (result, error report).
using ResultatTache = std::pair<Json, Json>;

class Tache {
public:
    virtual ~Tache() = default;
    Tache() = default;
    Tache(const Tache&) = delete;
    Tache& operator=(const Tache&) = delete;

    // Run by the pool; the active count is released however it ends.
    ResultatTache exec();
    void stop();
    ErreurStopTraitement genExepStop() const;
    const std::string& accId() const { return mId; }

protected:
    // A pair, or a single result (its report null).
    virtual std::variant<Json, ResultatTache> _exec() = 0;
    // Under the task's lock, once the stop flag is set.
    virtual void propagerStop() {}
    bool stopDemande() const;
    GestionnaireTaches& gestionnaire() const { return *mGestionnaire; }

    mutable std::recursive_mutex mMutex;

private:
    friend class GestionnaireTaches;
    GestionnaireTaches* mGestionnaire = nullptr;
    std::string mId;
    bool mStop = false;
};

struct StatutTache {
    bool terminee = false;
    // {"fait", "total"}, or null.
    Json infos;
};

// Progress of a task, submitted to its manager; the rest goes to the log.
class CanalStatut : public CanalLog {
public:
    CanalStatut(GestionnaireTaches& ioGestionnaire, std::string iIdTache)
        : mGestionnaire(ioGestionnaire), mIdTache(std::move(iIdTache)) {}
    void progresAbsolu(std::int64_t iFait, std::optional<std::int64_t> iTotal) override;

private:
    GestionnaireTaches& mGestionnaire;
    std::string mIdTache;
};

class GestionnaireTaches : public GestionnaireTachesServeur {
public:
    // 0: no limit.
    explicit GestionnaireTaches(boost::asio::thread_pool& ioPool, std::size_t iMaxActives = 0);

    std::string lancerTache(std::shared_ptr<Tache> iTache);
    // Null for an unknown identifier.
    std::optional<StatutTache> statut(const std::string& iId) const;
    void _soumettreInfos(const std::string& iId, const Json& iProgres);
    // The finished work; the task is forgotten, its identifier marked read. Raises
    // `tacheCibleInconnueAgent` for an identifier unknown or already read.
    std::shared_future<ResultatTache> resultat(const std::string& iId);
    void libererTache(const Tache& iTache);
    void eteindre() override;

    std::size_t accNbActives() const;

private:
    struct Entree {
        std::shared_future<ResultatTache> travail;
        std::shared_ptr<Tache> tache;
    };

    mutable std::recursive_mutex mMutex;
    boost::asio::thread_pool& mPool;
    std::map<std::string, Entree> mTaches;
    std::map<std::string, Json> mInfos;
    std::set<std::string> mLues;
    std::size_t mNbActives = 0;
    std::size_t mMaxActives;
};

// The result service's answer: {"statut": "Execution" | "Succes" | "Echec", "meta", "erreurs"};
// `tacheCibleInconnueAgent` for an identifier unknown or already read.
Json traiterStatutTache(GestionnaireTaches& ioGestionnaire, const std::string& iId);

}  // namespace olvex
