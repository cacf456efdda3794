#include "cible/planificateur.hpp"

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "commun/traces_threads.hpp"

namespace olvex {

Planificateur::Planificateur() {
    mThread = lancerThread("Planificateur", [this] { boucle(); }, true);
}

Planificateur::~Planificateur() { arreter(); }

void Planificateur::ajouterTache(std::string iNom, double iIntervalle, std::function<void()> iTache) {
    {
        std::lock_guard verrou(mMutex);
        if (mArret) return;
        const std::chrono::duration<double> intervalle(iIntervalle);
        mTaches[std::move(iNom)] = Tache{intervalle, Horloge::now() + std::chrono::duration_cast<Horloge::duration>(intervalle),
                                        std::move(iTache)};
    }
    mReveil.notify_all();
}

void Planificateur::replanifier(std::string_view iNom, double iIntervalle) {
    {
        std::lock_guard verrou(mMutex);
        const auto tache = mTaches.find(iNom);
        if (tache == mTaches.end()) return;
        tache->second.intervalle = std::chrono::duration<double>(iIntervalle);
        tache->second.prochaine = Horloge::now() + std::chrono::duration_cast<Horloge::duration>(tache->second.intervalle);
    }
    mReveil.notify_all();
}

void Planificateur::avancer(std::string_view iNom) {
    {
        std::lock_guard verrou(mMutex);
        const auto tache = mTaches.find(iNom);
        if (tache == mTaches.end()) return;
        tache->second.prochaine = Horloge::now();
    }
    mReveil.notify_all();
}

bool Planificateur::contient(std::string_view iNom) const {
    std::lock_guard verrou(mMutex);
    return mTaches.find(iNom) != mTaches.end();
}

void Planificateur::arreter() {
    {
        std::lock_guard verrou(mMutex);
        mArret = true;
        mTaches.clear();
    }
    mReveil.notify_all();
    // The joinable test lets a second call, such as the destructor's after an explicit stop, pass
    // without effect. A job must not call this, since a thread cannot join itself.
    if (mThread.joinable()) mThread.join();
}

void Planificateur::boucle() {
    std::unique_lock verrou(mMutex);
    while (!mArret) {
        auto suivante = mTaches.end();
        // The comparison is strict, so jobs due at the same instant run in name order.
        for (auto it = mTaches.begin(); it != mTaches.end(); ++it)
            if (suivante == mTaches.end() || it->second.prochaine < suivante->second.prochaine) suivante = it;
        if (suivante == mTaches.end()) {
            mReveil.wait(verrou);
            continue;
        }
        // A copy: waiting releases the lock, and the job may be replaced or removed meanwhile.
        if (const auto echeance = suivante->second.prochaine; Horloge::now() < echeance) {
            mReveil.wait_until(verrou, echeance);
            continue;
        }
        const std::string nom = suivante->first;
        auto fonction = suivante->second.fonction;
        // Set before the run and counted from its start: with an interval of 60 s, a job that
        // takes 10 s leaves 50 s of rest. Setting it here also lets a replanifier() made by the
        // job itself prevail.
        suivante->second.prochaine =
            Horloge::now() + std::chrono::duration_cast<Horloge::duration>(suivante->second.intervalle);
        verrou.unlock();
        try {
            fonction();
        } catch (const Probleme& e) {
            TRACE_ERREUR("La tâche planifiée {} a échoué : {}", nom, e.versLog());
        } catch (const std::exception& e) {
            TRACE_ERREUR("La tâche planifiée {} a échoué : {}", nom, e.what());
        }
        verrou.lock();
    }
}

}  // namespace olvex
