/*
 * Runs a libwebsockets context on its own thread and routes its callbacks to the owner's handler.
 * Work from other threads waits in a mutex-guarded list until a wake-up event drains it on the
 * loop; timers live in a map used on the loop thread alone, hence without a lock. Closing the
 * mailbox, running what is left and destroying the context happen in that order, so a deposit
 * cannot reach a dead context.
 */
#include "reseau/boucle_evenements.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "commun/traces_threads.hpp"

namespace olvex {
namespace {

constexpr const char* kNomProtocole = "olvex-jrpc";
constexpr std::size_t kTailleTamponReception = 64 * 1024;
constexpr std::size_t kTailleEnvoi = 256 * 1024;

// The lws log function is global to the process, so the first loop created installs it for all.
std::once_flag gJournalLws;

// The library's own messages go to the traces, below the system's own warnings.
void journaliserLws(int iNiveau, const char* iLigne) {
    std::string_view ligne(iLigne);
    while (!ligne.empty() && (ligne.back() == '\n' || ligne.back() == '\r')) ligne.remove_suffix(1);
    if (iNiveau & LLL_ERR)
        TRACE_INFO("libwebsockets : {}", ligne);
    else
        TRACE_DEBUG("libwebsockets : {}", ligne);
}

}  // namespace

// Allocated on its own, because lws links `sul` into its list by address while the owning pointer
// moves into the map.
struct ThreadBoucleEvenements::NoeudMinuteur {
    lws_sorted_usec_list_t sul;  // first member: the node is found back from it
    ThreadBoucleEvenements* boucle;
    IdMinuteur id;
};

// The wake-up is sent with the lock held: `fermer` needs the same lock before the context is
// destroyed, so an open mailbox implies a live context.
bool PosteBoucle::deposer(std::function<void()> iTache) {
    std::lock_guard verrou(mMutex);
    if (!mOuvert) return false;
    mTaches.push_back(std::move(iTache));
    lws_cancel_service(mContexte);
    return true;
}

// The list is taken under the lock but run after its release, so a task may itself deposit work
// without a deadlock.
std::vector<std::function<void()>> PosteBoucle::retirer() {
    std::lock_guard verrou(mMutex);
    return std::exchange(mTaches, {});
}

// Closing and emptying share one lock, so a task is either returned here or refused, never lost
// between the two.
std::vector<std::function<void()>> PosteBoucle::fermer() {
    std::lock_guard verrou(mMutex);
    mOuvert = false;
    return std::exchange(mTaches, {});
}

ThreadBoucleEvenements::ThreadBoucleEvenements(std::string iNomInstance, lws_context_creation_info iInfos,
                                               RappelLws iRappel)
    : mNomInstance(std::move(iNomInstance)), mRappel(std::move(iRappel)) {
    std::call_once(gJournalLws, [] { lws_set_log_level(LLL_ERR | LLL_WARN, &journaliserLws); });
    // Large frames go out in big writes; lws keeps what the socket does not take at once.
    mProtocoles[0] = {kNomProtocole, &ThreadBoucleEvenements::rappel, 0, kTailleTamponReception, 0, nullptr,
                      kTailleEnvoi};
    // The second entry of the array stays zeroed and marks the end of the protocol list for lws.
    iInfos.protocols = mProtocoles.data();
    // Must be set before the creation, during which `rappel` may already look the loop up through
    // it.
    iInfos.user = this;
    mContexte = lws_create_context(&iInfos);
    if (mContexte == nullptr)
        throw ErreurConfiguration({.titre = "Création de la boucle d'évènements websocket impossible",
                                   .details = "La bibliothèque websocket n'a pas pu créer son contexte (TLS, port "
                                              "d'écoute ou mémoire).",
                                   .privees = Json{{"instance", mNomInstance}}});
    mPoste = std::make_shared<PosteBoucle>(mContexte);
}

// A started thread destroys the context itself in `conclure`. The other branch serves a loop that
// was never started; after an earlier `arreter` neither applies.
ThreadBoucleEvenements::~ThreadBoucleEvenements() {
    if (mThread.joinable()) {
        arreter();
    } else if (mContexte != nullptr) {
        static_cast<void>(mPoste->fermer());
        lws_context_destroy(mContexte);
    }
}

int ThreadBoucleEvenements::rappel(lws* iWsi, lws_callback_reasons iRaison, void* iUtilisateur, void* iEntree,
                                   std::size_t iTaille) {
    // Even the events of the context's creation carry the context, whose user is the loop.
    if (iWsi == nullptr) return 0;
    auto* boucle = static_cast<ThreadBoucleEvenements*>(lws_context_user(lws_get_context(iWsi)));
    if (boucle == nullptr) return 0;
    // Wake-ups are consumed here and do not reach the owner's handler. The mailbox is still null
    // while the context is being created.
    if (iRaison == LWS_CALLBACK_EVENT_WAIT_CANCELLED) {
        if (boucle->mPoste) boucle->surReveil();
        return 0;
    }
    // Exceptions are logged here because they must not unwind through the C frames of lws; the -1
    // below then asks it to close the connection.
    try {
        return boucle->mRappel(iWsi, iRaison, iUtilisateur, iEntree, iTaille);
    } catch (const Probleme& e) {
        TRACE_ERREUR("Exception inattendue dans la boucle d'évènements {} : {}", boucle->mNomInstance, e.versLog());
    } catch (const std::exception& e) {
        TRACE_ERREUR("Exception inattendue dans la boucle d'évènements {} : {}", boucle->mNomInstance, e.what());
    }
    return -1;
}

void ThreadBoucleEvenements::demarrer(std::function<void()> iPrincipale) {
    mThread = lancerThread(mNomInstance, [this, principale = std::move(iPrincipale)] { executerBoucle(principale); });
}

// Joining from the loop would wait for itself, hence the error. Elsewhere the wait lasts until the
// main routine is also over, or the service fails; a second call returns at once.
void ThreadBoucleEvenements::arreter() {
    if (!mThread.joinable()) return;
    if (dansBoucle())
        throw ErreurTraitement({.titre = "Arrêt de la boucle d'évènements depuis elle-même",
                                .details = "La boucle d'évènements ne peut pas attendre sa propre fin.",
                                .privees = Json{{"instance", mNomInstance}}});
    TRACE_INFO("Arrêt de la boucle d'évènements {} demandé.", mNomInstance);
    const bool deposee = lancerCoroutine([this] {
        // The hook runs once, however many stops are queued, and already sees the barrier set.
        if (mBarriereStop) return;
        mBarriereStop = true;
        if (mSurStop) mSurStop();
    });
    if (!deposee) TRACE_DEBUG("La boucle d'évènements {} était déjà terminée.", mNomInstance);
    mThread.join();
}

// A task that throws is logged and the next ones still run.
void ThreadBoucleEvenements::executer(std::function<void()>& ioTache) {
    try {
        ioTache();
    } catch (const Probleme& e) {
        TRACE_ERREUR("Exception inattendue dans la boucle d'évènements {} : {}", mNomInstance, e.versLog());
    } catch (const std::exception& e) {
        TRACE_ERREUR("Exception inattendue dans la boucle d'évènements {} : {}", mNomInstance, e.what());
    }
}

void ThreadBoucleEvenements::surReveil() {
    for (auto& tache : mPoste->retirer()) executer(tache);
}

void ThreadBoucleEvenements::executerBoucle(const std::function<void()>& iPrincipale) {
    // Set before the main routine runs, so that `dansBoucle` already answers true inside it.
    mIdThread = std::this_thread::get_id();
    std::function<void()> principale = iPrincipale;
    executer(principale);
    // Both flags change on this thread, inside `lws_service`, and are tested again after each
    // return. A stop alone is not enough: connections are still serviced until the main routine
    // ends.
    while (!(mBarriereStop && mPrincipaleTerminee)) {
        if (lws_service(mContexte, 0) < 0) {
            TRACE_ERREUR("Le service de la boucle d'évènements {} a échoué.", mNomInstance);
            break;
        }
    }
    TRACE_INFO("La barrière de stop de l'instance {} a été relâchée.", mNomInstance);
    conclure();
}

void ThreadBoucleEvenements::conclure() {
    Trace trace("Fermeture de la boucle d'évènements " + mNomInstance);
    // Work handed over before the end still runs, so that its waiters learn the outcome.
    for (auto& tache : mPoste->fermer()) executer(tache);
    // Set after the last tasks and before the destruction: callbacks fired by the latter get 0
    // from `planifier` instead of a timer on a dying context.
    mFinie = true;
    // Unlinks each node from lws before `clear` frees it.
    for (auto& [id, minuteur] : mMinuteurs) lws_sul_cancel(&minuteur.noeud->sul);
    mMinuteurs.clear();
    lws_context_destroy(mContexte);
    mContexte = nullptr;
}

// Ids start at 1, so 0 means that nothing was scheduled. A negative delay counts as zero; 0.25 s
// becomes 250000 microseconds.
ThreadBoucleEvenements::IdMinuteur ThreadBoucleEvenements::planifier(double iSecondes, std::function<void()> iTache) {
    if (mFinie) return 0;
    const IdMinuteur id = mProchainId++;
    auto noeud = std::make_unique<NoeudMinuteur>();
    noeud->sul = {};
    noeud->boucle = this;
    noeud->id = id;
    const auto delai = static_cast<lws_usec_t>(std::max(0.0, iSecondes) * LWS_USEC_PER_SEC);
    lws_sul_schedule(mContexte, 0, &noeud->sul, &ThreadBoucleEvenements::surMinuteur, delai);
    mMinuteurs.emplace(id, Minuteur{std::move(noeud), std::move(iTache)});
    return id;
}

// An unknown id, 0 or a timer that has already fired is ignored. The node leaves the lws list
// before `erase` frees it.
void ThreadBoucleEvenements::annuler(IdMinuteur iId) {
    auto it = mMinuteurs.find(iId);
    if (it == mMinuteurs.end()) return;
    lws_sul_cancel(&it->second.noeud->sul);
    mMinuteurs.erase(it);
}

void ThreadBoucleEvenements::surMinuteur(lws_sorted_usec_list_t* iSul) {
    // Standard layout is what makes the cast from the first member back to the node valid.
    static_assert(std::is_standard_layout_v<NoeudMinuteur>);
    auto* noeud = reinterpret_cast<NoeudMinuteur*>(iSul);
    ThreadBoucleEvenements& boucle = *noeud->boucle;
    auto it = boucle.mMinuteurs.find(noeud->id);
    if (it == boucle.mMinuteurs.end()) return;
    // The task is moved out and its entry erased before it runs, so it can schedule again or
    // cancel its own id harmlessly. `noeud` is freed by then and must not be used.
    std::function<void()> tache = std::move(it->second.tache);
    boucle.mMinuteurs.erase(it);
    boucle.executer(tache);
}

}  // namespace olvex
