#pragma once
// Bounded hand-off of incoming WebSocket requests to the worker pool.
//
// At most `borne` transactions run on the pool at once; the others wait, in arrival order, for a
// free slot. Slots are taken and given back on the loop thread only; the regulator must outlive
// the loop's thread.
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <cstdint>
#include <map>

#include "reseau/boucle_evenements.hpp"

namespace olvex {

class AsyncTpRegulateur {
public:
    AsyncTpRegulateur(boost::asio::thread_pool& ioPool, ThreadBoucleEvenements& ioBoucle, std::size_t iBorne);
    AsyncTpRegulateur(const AsyncTpRegulateur&) = delete;
    AsyncTpRegulateur& operator=(const AsyncTpRegulateur&) = delete;

    // Loop thread. Runs `iFonction` on the pool once a slot is free; `iFin` then runs on the loop,
    // whatever happened. A failure that escapes the function is logged. `iProprietaire` tags
    // the launch for `abandonner`.
    void lancer(const void* iProprietaire, std::function<void()> iFonction, std::function<void()> iFin);
    // Loop thread: drops the owner's launches still waiting for a slot (their `iFin` never runs).
    void abandonner(const void* iProprietaire);

    std::size_t nbTransactionsEnCours() const;
    // Loop thread: `iSuite` runs with the number of transactions left, once none runs or when
    // the delay (seconds) expires.
    void attendreFinalisationTransactions(double iDelai, std::function<void(std::size_t)> iSuite);

private:
    struct Lancement {
        const void* proprietaire;
        std::function<void()> fonction;
        std::function<void()> fin;
    };
    struct Attente {
        ThreadBoucleEvenements::IdMinuteur minuteur;
        std::function<void(std::size_t)> suite;
    };

    void soumettre(Lancement iLancement);
    void relacher();

    boost::asio::thread_pool& mPool;
    ThreadBoucleEvenements& mBoucle;
    std::size_t mBorne;
    std::size_t mEnCours = 0;
    std::deque<Lancement> mEnAttente;
    std::uint64_t mProchaineAttente = 1;
    std::map<std::uint64_t, Attente> mAttentes;
};

}  // namespace olvex
