/*
 * Runs tasks on a thread pool and keeps what a poller needs to follow them. `lancerTache` counts
 * the task, records its future and posts it; `exec` runs on a pool thread and gives the slot back
 * at the end; `traiterStatutTache` reads the state and, once the future is ready, takes the
 * result, which forgets the task. The manager's mutex guards the maps and the counter, and each
 * task has its own for its stop flag.
 */
#include "cible/gestionnaire_taches.hpp"

#include <boost/asio/post.hpp>

#include "commun/traces.hpp"
#include "reseau/serveur_requete.hpp"

namespace olvex {
namespace {

ErreurTraitement erreurTacheInconnue(const std::string& iId) {
    return ErreurTraitement({.titre = "Tache inconnue",
                             .details = "Aucune tache en exécution ou en attente avec cet identifiant sur cet agent.",
                             .publiques = Json{{"id_tache", iId}},
                             .specialisation = CodeErreur::tacheCibleInconnueAgent});
}

}  // namespace

ResultatTache Tache::exec() {
    // The destructor runs on a normal return and on a throw alike. It also runs before the
    // packaged task makes its future ready, so whoever sees the task finished finds its slot
    // already free.
    struct Liberation {
        Tache& tache;
        ~Liberation() { tache.gestionnaire().libererTache(tache); }
    } liberation{*this};
    try {
        auto resultat = _exec();
        if (auto* seul = std::get_if<Json>(&resultat)) {
            TRACE_INFO("La tâche {} a rendu un résultat seul.", mId);
            return {std::move(*seul), Json()};
        }
        return std::get<ResultatTache>(std::move(resultat));
    } catch (const Probleme& e) {
        TRACE_AVERTISSEMENT("La tâche {} a échoué : {}", mId, e.versLog());
        // Rethrown so that the packaged task stores the exception in the future;
        // `traiterStatutTache` meets it again on `get()`.
        throw;
    } catch (const std::exception& e) {
        TRACE_AVERTISSEMENT("La tâche {} a échoué : {}", mId, e.what());
        throw;
    }
}

// The mutex is recursive, so a `propagerStop` override may call `stopDemande` while the lock is
// held.
void Tache::stop() {
    std::lock_guard verrou(mMutex);
    mStop = true;
    propagerStop();
}

bool Tache::stopDemande() const {
    std::lock_guard verrou(mMutex);
    return mStop;
}

ErreurStopTraitement Tache::genExepStop() const { return ErreurStopTraitement(Json{{"id", mId}}); }

void CanalStatut::progresAbsolu(std::int64_t iFait, std::optional<std::int64_t> iTotal) {
    TRACE_INFO("Statut de la tâche {} : {}/{}", mIdTache, iFait, iTotal ? std::to_string(*iTotal) : "None");
    // Without a total, the poller receives a null "total" while the log shows "None".
    mGestionnaire._soumettreInfos(mIdTache, Json{{"fait", iFait}, {"total", iTotal ? Json(*iTotal) : Json()}});
}

GestionnaireTaches::GestionnaireTaches(boost::asio::thread_pool& ioPool, std::size_t iMaxActives)
    : mPool(ioPool), mMaxActives(iMaxActives) {}

std::string GestionnaireTaches::lancerTache(std::shared_ptr<Tache> iTache) {
    std::lock_guard verrou(mMutex);
    // Checked under the same lock as the increment, so two launches cannot share the last slot.
    // With a limit of 2 and 2 active tasks, the next launch throws.
    if (mMaxActives != 0 && mNbActives >= mMaxActives)
        throw ErreurTraitement({.titre = "Le nombre maximal de tâches est atteint.",
                                .details = "Veuillez attendre que des tâches terminent avant d'en lancer d'autres.",
                                .specialisation = CodeErreur::nombreMaxTacheServeur});
    auto id = uuidAleatoire();
    // The manager and the identifier must be set before the post: `exec` uses both as soon as a
    // pool thread picks the task up.
    iTache->mGestionnaire = this;
    iTache->mId = id;
    auto travail = std::make_shared<std::packaged_task<ResultatTache()>>([iTache] { return iTache->exec(); });
    Entree entree{.travail = travail->get_future().share(), .tache = iTache};
    ++mNbActives;
    mTaches.emplace(id, std::move(entree));
    boost::asio::post(mPool, [travail] { (*travail)(); });
    return id;
}

std::optional<StatutTache> GestionnaireTaches::statut(const std::string& iId) const {
    std::lock_guard verrou(mMutex);
    const auto tache = mTaches.find(iId);
    if (tache == mTaches.end()) return std::nullopt;
    const auto infos = mInfos.find(iId);
    return StatutTache{
        .terminee = tache->second.travail.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
        .infos = infos == mInfos.end() ? Json() : infos->second};
}

void GestionnaireTaches::_soumettreInfos(const std::string& iId, const Json& iProgres) {
    std::lock_guard verrou(mMutex);
    // Once the result is read, a late report would recreate an `mInfos` entry that nothing erases
    // any more.
    if (mLues.contains(iId)) {
        TRACE_AVERTISSEMENT("La tache {} est déjà terminée, impossible de mettre à jour les infos.", iId);
        return;
    }
    mInfos[iId] = iProgres;
}

std::shared_future<ResultatTache> GestionnaireTaches::resultat(const std::string& iId) {
    std::lock_guard verrou(mMutex);
    // Two polls may both have seen the task finished: the second one finds it read.
    const auto tache = mTaches.find(iId);
    if (tache == mTaches.end()) throw erreurTacheInconnue(iId);
    // The future is copied before its entry is erased. Callers check `terminee` first: an entry
    // taken earlier would be out of reach of `eteindre`.
    auto oTravail = tache->second.travail;
    mTaches.erase(tache);
    mInfos.erase(iId);
    mLues.insert(iId);
    return oTravail;
}

void GestionnaireTaches::libererTache(const Tache&) {
    std::lock_guard verrou(mMutex);
    if (mNbActives > 0) --mNbActives;
}

void GestionnaireTaches::eteindre() {
    std::lock_guard verrou(mMutex);
    // Takes each task's lock while holding the manager's; code that needs both must keep that
    // order.
    for (auto& [id, entree] : mTaches) entree.tache->stop();
}

std::size_t GestionnaireTaches::accNbActives() const {
    std::lock_guard verrou(mMutex);
    return mNbActives;
}

Json traiterStatutTache(GestionnaireTaches& ioGestionnaire, const std::string& iId) {
    const auto statut = ioGestionnaire.statut(iId);
    if (!statut) throw erreurTacheInconnue(iId);
    if (!statut->terminee) return Json{{"statut", "Execution"}, {"meta", statut->infos}, {"erreurs", nullptr}};
    const auto travail = ioGestionnaire.resultat(iId);
    try {
        // The pair is a reference into the future's shared state, which `travail` keeps alive
        // until the answer is built.
        const auto& [resultat, rapport] = travail.get();
        return Json{{"statut", "Succes"}, {"meta", resultat}, {"erreurs", rapport}};
    } catch (const Probleme& e) {
        TRACE_AVERTISSEMENT("La tâche {} s'est terminée en échec : {}", iId, e.versLog());
        return Json{{"statut", "Echec"}, {"meta", Json::object()}, {"erreurs", e.versDictRFC7807()}};
    }
}

}  // namespace olvex
