#include "commun/reserve_threads.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "commun/traces_threads.hpp"

namespace olvex {
namespace {

constexpr auto kAttenteMax = std::chrono::seconds(30);

struct Tache {
    std::function<void()> fonction;
    std::promise<void> fin;
};

// One parked thread: the job handed to it is set under the reserve's mutex.
struct Place {
    std::condition_variable reveil;
    std::optional<Tache> tache;
};

struct Reserve {
    std::mutex mutex;
    std::vector<Place*> libres;
};

Reserve& reserve() {
    // Never destroyed: parked threads may still wait on it while the process exits.
    static auto* sReserve = new Reserve;
    return *sReserve;
}

void travailler(std::unique_ptr<Place> iPlace, Tache iPremiere) {
    std::optional<Tache> tache(std::move(iPremiere));
    auto& r = reserve();
    for (;;) {
        tache->fonction();
        // What the job captured goes before its waiter is told it is done.
        tache->fonction = nullptr;
        std::unique_lock verrou(r.mutex);
        // Parked before the waiter hears of the end, so that its next job finds this thread.
        r.libres.push_back(iPlace.get());
        tache->fin.set_value();
        tache.reset();
        if (!iPlace->reveil.wait_for(verrou, kAttenteMax, [&] { return iPlace->tache.has_value(); })) {
            // Still listed, since nobody handed it a job: leave the list, then end.
            std::erase(r.libres, iPlace.get());
            return;
        }
        tache = std::move(iPlace->tache);
        iPlace->tache.reset();
    }
}

}  // namespace

std::future<void> lancerSurThreadGarde(std::string iNom, std::function<void()> iTache) {
    Tache tache{.fonction = corpsDeThread(std::move(iNom), std::move(iTache))};
    auto oFin = tache.fin.get_future();
    auto& r = reserve();
    {
        std::lock_guard verrou(r.mutex);
        if (!r.libres.empty()) {
            Place* place = r.libres.back();
            r.libres.pop_back();
            place->tache = std::move(tache);
            place->reveil.notify_one();
            return oFin;
        }
    }
    std::thread(travailler, std::make_unique<Place>(), std::move(tache)).detach();
    return oFin;
}

}  // namespace olvex
