/*
 * Runs queued functions on the worker pool while keeping the number in progress under a bound. The
 * loop thread does all the counting: a finished task posts its release back to the loop, which
 * starts the oldest waiting launch or, when nothing is left, wakes those waiting for the drain.
 */
#include "reseau/websocket_regulateur.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "commun/correlation_id.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace olvex {

// A bound of 0 becomes 1, otherwise no launch could ever start.
AsyncTpRegulateur::AsyncTpRegulateur(boost::asio::thread_pool& ioPool, ThreadBoucleEvenements& ioBoucle,
                                     std::size_t iBorne)
    : mPool(ioPool), mBoucle(ioBoucle), mBorne(std::max<std::size_t>(iBorne, 1)) {}

void AsyncTpRegulateur::lancer(const void* iProprietaire, std::function<void()> iFonction,
                               std::function<void()> iFin) {
    Lancement lancement{iProprietaire, std::move(iFonction), std::move(iFin)};
    if (mEnCours < mBorne)
        soumettre(std::move(lancement));
    else
        mEnAttente.push_back(std::move(lancement));
}

void AsyncTpRegulateur::abandonner(const void* iProprietaire) {
    std::erase_if(mEnAttente, [iProprietaire](const Lancement& l) { return l.proprietaire == iProprietaire; });
}

std::size_t AsyncTpRegulateur::nbTransactionsEnCours() const { return mEnCours; }

void AsyncTpRegulateur::soumettre(Lancement iLancement) {
    ++mEnCours;
    auto travail = [this, poste = mBoucle.accPoste(), contexte = propagerCorrelationId(),
                    fonction = std::move(iLancement.fonction), fin = std::move(iLancement.fin)]() mutable {
        try {
            contexte.executer(fonction);
        } catch (const Probleme& e) {
            TRACE_ERREUR("Une erreur non capturée a été reçue dans le ramasse-miettes. {}", e.versLog());
        } catch (const std::exception& e) {
            TRACE_ERREUR("Une erreur non capturée a été reçue dans le ramasse-miettes. {}", e.what());
        }
        // Once the loop has ended there is no slot left to give back.
        static_cast<void>(poste->deposer([this, fin = std::move(fin)] {
            // The slot goes back first, so `fin` already sees the updated count.
            relacher();
            fin();
        }));
    };
    try {
        boost::asio::post(mPool, std::move(travail));
    } catch (const std::exception&) {
        // No task will run to give this slot back, so it is returned here.
        --mEnCours;
        throw;
    }
}

void AsyncTpRegulateur::relacher() {
    --mEnCours;
    if (!mEnAttente.empty()) {
        // The freed slot passes straight on: with a bound of 2 the count goes 2, 1, 2, so drain
        // waits are not woken while launches are queued.
        Lancement suivant = std::move(mEnAttente.front());
        mEnAttente.pop_front();
        soumettre(std::move(suivant));
        return;
    }
    if (mEnCours != 0) return;
    // Detached first, because a continuation may register a new wait.
    auto attentes = std::exchange(mAttentes, {});
    for (auto& [id, attente] : attentes) {
        mBoucle.annuler(attente.minuteur);
        attente.suite(0);
    }
}

void AsyncTpRegulateur::attendreFinalisationTransactions(double iDelai, std::function<void(std::size_t)> iSuite) {
    if (mEnCours == 0) {
        iSuite(0);
        return;
    }
    const std::uint64_t id = mProchaineAttente++;
    // The timer and the last release both remove the entry, so whichever comes first runs the
    // continuation and the other finds nothing.
    const auto minuteur = mBoucle.planifier(iDelai, [this, id] {
        auto it = mAttentes.find(id);
        if (it == mAttentes.end()) return;
        auto suite = std::move(it->second.suite);
        mAttentes.erase(it);
        suite(mEnCours);
    });
    mAttentes.emplace(id, Attente{minuteur, std::move(iSuite)});
}

}  // namespace olvex
