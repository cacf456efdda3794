#pragma once
// Processes that end-to-end tests keep running beside a grid: the user agent's CLI and an
// agent's `olvex cible`, with the waits on what they write.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commun/codec.hpp"
#include "outils/grille_test.hpp"
#include "outils/outils_test.hpp"

namespace olvex::test {

// Reproducible bytes that no compression shrinks.
inline std::string octetsAleatoires(std::size_t iTaille, std::uint64_t iGraine) {
    std::mt19937_64 alea(iGraine);
    std::string oOctets(iTaille, '\0');
    for (std::size_t i = 0; i + 8 <= iTaille; i += 8) {
        const std::uint64_t valeur = alea();
        std::memcpy(oOctets.data() + i, &valeur, 8);
    }
    return oOctets;
}

// Polls a condition that another process makes true; fails the test after the deadline.
template <typename Condition>
void attendreQue(Condition iCondition, const std::string& iQuoi,
                 std::chrono::seconds iDelai = std::chrono::seconds(120)) {
    const auto fin = std::chrono::steady_clock::now() + iDelai;
    while (!iCondition()) {
        if (std::chrono::steady_clock::now() > fin) throw std::runtime_error("délai dépassé : " + iQuoi);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The user agent's CLI in the background, its output kept in a file.
class OlvexEnFond {
public:
    OlvexEnFond(const GrilleTest& iGrille, std::vector<std::string> iArguments, const std::filesystem::path& iSortie)
        : mSortie(iSortie) {
        iArguments.insert(iArguments.begin(), binaireOlvex());
        mPid = lancerEnFond(iArguments, iGrille.environnement(), mSortie);
    }
    ~OlvexEnFond() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    OlvexEnFond(const OlvexEnFond&) = delete;
    OlvexEnFond& operator=(const OlvexEnFond&) = delete;

    // The exit status, or minus the signal that ended it.
    int attendre() {
        int statut = 0;
        ::waitpid(mPid, &statut, 0);
        mPid = -1;
        return WIFEXITED(statut) ? WEXITSTATUS(statut) : -WTERMSIG(statut);
    }
    void signaler(int iSignal) const { ::kill(mPid, iSignal); }
    void tuer() const { signaler(SIGKILL); }
    std::string sortie() const { return lireFichier(mSortie); }

private:
    std::filesystem::path mSortie;
    pid_t mPid = -1;
};

// `olvex cible` of an installation (`iPrefixe`), as its start-up integration runs it, until its
// WebSocket connection is up and, when asked, its block listener announced; stopped with SIGTERM.
class CibleEnFond {
public:
    CibleEnFond(const std::filesystem::path& iPrefixe, const std::map<std::string, std::string>& iEnvironnement,
                bool iAvecEcoute) {
        std::filesystem::remove(iPrefixe / "cible.json");
        const auto journal = iPrefixe / "cible.log";
        mPid = lancerEnFond({binaireOlvex(), "--silencieux", "on", "cible"}, iEnvironnement, journal);
        for (int essai = 0; essai < 600; ++essai) {
            if (std::filesystem::exists(iPrefixe / "cible.json")) {
                const auto etat = Codec::decoder(lireFichier(iPrefixe / "cible.json"));
                if (etat.value("ws_connecte", false) && (!iAvecEcoute || etat.value("port_stockage", Json()).is_number()))
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        arreter();
        throw std::runtime_error("la cible ne s'est pas connectée : " + lireFichier(journal));
    }
    ~CibleEnFond() { arreter(); }
    CibleEnFond(const CibleEnFond&) = delete;
    CibleEnFond& operator=(const CibleEnFond&) = delete;

private:
    void arreter() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGTERM);
        ::waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

    pid_t mPid = -1;
};

}  // namespace olvex::test
