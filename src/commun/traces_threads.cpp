/*
 * Keeps a registry of live threads, keyed by native id, beside a thread-local copy of each
 * thread's name. InscriptionThread updates both; naming a record reads only the thread-local copy,
 * without the lock, while the report walks the registry under its mutex. A registration must end
 * on the thread that made it, and nested ones in reverse order, because the destructor looks up
 * the calling thread and restores the previous name.
 */
#include "commun/traces_threads.hpp"

#include <cstdint>
#include <map>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <pthread.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

#include "commun/traces.hpp"

namespace olvex {
namespace {

std::uint64_t idNatif() {
#if defined(_WIN32)
    return GetCurrentThreadId();
#elif defined(__APPLE__)
    std::uint64_t id = 0;
    pthread_threadid_np(nullptr, &id);
    return id;
#else
    return static_cast<std::uint64_t>(::gettid());
#endif
}

void nommerThreadSysteme(const std::string& iNom) {
#if defined(__linux__)
    // The main thread's name is the process's name (ps, kill by name): it stays.
    if (::gettid() == ::getpid()) return;
    // The kernel keeps 15 bytes of a thread's name.
    pthread_setname_np(pthread_self(), iNom.substr(0, 15).c_str());
#elif defined(__APPLE__)
    pthread_setname_np(iNom.c_str());
#endif
}

struct Entree {
    std::string nom;
    bool daemon = false;
    // Nested registrations share one entry: a second one raises this to 2, and the entry goes only
    // when the outer one brings it back to 0.
    int inscriptions = 0;
};

struct Registre {
    std::mutex mutex;
    std::map<std::uint64_t, Entree> threads;
};

Registre& registre() {
    // Built on first use, so it is ready for gThreadPrincipal during static initialisation, and
    // destroyed after it, so that object's destructor can still reach it.
    static Registre kRegistre;
    return kRegistre;
}

thread_local std::string tNom;

// Static initialisation runs on the main thread: it registers that thread for the whole run.
const InscriptionThread gThreadPrincipal("MainThread");

}  // namespace

const std::string& nomThreadCourant() {
    // The fallback name is built once per thread, then kept; a later registration restores it when
    // it ends.
    if (tNom.empty()) tNom = "Thread-" + std::to_string(idNatif());
    return tNom;
}

InscriptionThread::InscriptionThread(std::string iNom, bool iDaemon) : mNomPrecedent(tNom) {
    nommerThreadSysteme(iNom);
    {
        auto& r = registre();
        std::lock_guard verrou(r.mutex);
        auto& entree = r.threads[idNatif()];
        entree.nom = iNom;
        entree.daemon = iDaemon;
        ++entree.inscriptions;
    }
    // Moved last, because the steps above still read iNom.
    tNom = std::move(iNom);
}

InscriptionThread::~InscriptionThread() {
    {
        auto& r = registre();
        std::lock_guard verrou(r.mutex);
        auto it = r.threads.find(idNatif());
        if (it != r.threads.end()) {
            if (--it->second.inscriptions == 0) {
                // The system may reuse a native id once its thread has ended, so the entry must
                // not outlive the thread.
                r.threads.erase(it);
            } else {
                it->second.nom = mNomPrecedent;
            }
        }
    }
    tNom = std::move(mNomPrecedent);
}

namespace detail {
void signalerEchecThread(const std::string& iNom, const std::exception& iErreur) {
    TRACE_ERREUR("Exception non rattrapée dans le thread {} : {}", iNom, iErreur.what());
}
}  // namespace detail

Json etatThreads() {
    auto& r = registre();
    std::lock_guard verrou(r.mutex);
    Json oEtat = Json::array();
    // An entry exists only while its thread is registered, hence the constant "actif"; the map's
    // order sorts the report by tid.
    for (const auto& [tid, entree] : r.threads)
        oEtat.push_back(Json{{"nom", entree.nom}, {"tid", tid}, {"actif", true}, {"daemon", entree.daemon}});
    return oEtat;
}

void loggerEtatThreads() {
    TRACE_INFO("Rapport de l'état des threads à la fermeture : {}", Codec::encoder(etatThreads()));
}

}  // namespace olvex
