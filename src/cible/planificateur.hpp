#pragma once
// A background scheduler of named interval jobs on one thread of its own. A job that fails is
// traced and runs again at its next interval.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace olvex {

class Planificateur {
public:
    Planificateur();
    ~Planificateur();
    Planificateur(const Planificateur&) = delete;
    Planificateur& operator=(const Planificateur&) = delete;

    // The job first runs one interval (seconds) from now; a job of that name is replaced.
    void ajouterTache(std::string iNom, double iIntervalle, std::function<void()> iTache);
    // The job's next run moves to one new interval from now; unknown names are ignored.
    void replanifier(std::string_view iNom, double iIntervalle);
    // The job runs as soon as the thread is free, then at its interval again; unknown names are
    // ignored.
    void avancer(std::string_view iNom);
    bool contient(std::string_view iNom) const;
    // Waits for a running job, then ends the thread; later additions are ignored.
    void arreter();

private:
    using Horloge = std::chrono::steady_clock;
    struct Tache {
        std::chrono::duration<double> intervalle;
        Horloge::time_point prochaine;
        std::function<void()> fonction;
    };

    void boucle();

    mutable std::mutex mMutex;
    std::condition_variable mReveil;
    std::map<std::string, Tache, std::less<>> mTaches;
    bool mArret = false;
    std::thread mThread;
};

}  // namespace olvex
