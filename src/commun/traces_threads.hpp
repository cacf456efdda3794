#pragma once
// The threads the process knows of, for the trace records (thread name) and the report written
// at exit.
//
// The report lists the main thread and every thread registered while it runs: those started
// with `lancerThread` and those that register themselves with `InscriptionThread` (pool
// workers, a library's service thread). Threads started otherwise are not known. C++ threads
// have no daemon flag: "daemon" marks a thread nobody waits for at exit (a detached one).
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "commun/codec.hpp"
#include "commun/correlation_id.hpp"

namespace olvex {

// The calling thread's name: the registered one, "MainThread", or "Thread-<native id>".
const std::string& nomThreadCourant();

// Registers the calling thread under a name for the lifetime of the object.
class InscriptionThread {
public:
    explicit InscriptionThread(std::string iNom, bool iDaemon = false);
    ~InscriptionThread();
    InscriptionThread(const InscriptionThread&) = delete;
    InscriptionThread& operator=(const InscriptionThread&) = delete;

private:
    std::string mNomPrecedent;
};

namespace detail {
void signalerEchecThread(const std::string& iNom, const std::exception& iErreur);
}

// The function bound to a thread's name and to the caller's correlation identifier, for the
// body of a thread: registered under the name while it runs; a failure that escapes it is traced
// and goes no further.
template <typename F>
auto corpsDeThread(std::string iNom, F iFonction, bool iDaemon = false) {
    return [nom = std::move(iNom), iDaemon, contexte = propagerCorrelationId(),
            fonction = std::move(iFonction)]() mutable {
        InscriptionThread inscription(nom, iDaemon);
        try {
            contexte.executer(fonction);
        } catch (const std::exception& e) {
            detail::signalerEchecThread(nom, e);
        }
    };
}

// Starts a named, registered thread running the function with the caller's correlation
// identifier. A failure that escapes the function is traced and ends only that thread.
template <typename F>
std::thread lancerThread(std::string iNom, F iFonction, bool iDaemon = false) {
    return std::thread(corpsDeThread(std::move(iNom), std::move(iFonction), iDaemon));
}

// [{"nom", "tid", "actif", "daemon"}] for every known live thread.
Json etatThreads();
// Traces the report at INFO.
void loggerEtatThreads();

}  // namespace olvex
