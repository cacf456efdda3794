#pragma once
// The room each connected storage target accepts, asked again at a fixed period. Allocations
// spend a target's recorded room as they go; its answers bring back what the target itself saw
// since: allocations abandoned, blocks deleted, a limit changed by a rule.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cibles_connectees_sc.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

inline constexpr std::chrono::seconds kPeriodeSuiviEspace{60};

class SuiviEspaceCibles {
public:
    // Starts its thread; the first round comes one period after connections were recorded.
    SuiviEspaceCibles(MagasinSC& ioMagasin, CiblesConnectees& ioCibles,
                      std::chrono::milliseconds iPeriode = kPeriodeSuiviEspace);
    ~SuiviEspaceCibles();
    SuiviEspaceCibles(const SuiviEspaceCibles&) = delete;
    SuiviEspaceCibles& operator=(const SuiviEspaceCibles&) = delete;

    // Returns at once when no round runs; a round in progress ends with its current call.
    void arreter();

private:
    // One round: every target recorded as connected is asked; one that does not answer keeps
    // its record.
    void actualiser();

    MagasinSC& mMagasin;
    CiblesConnectees& mCibles;
    const std::chrono::milliseconds mPeriode;
    std::mutex mMutex;
    std::condition_variable mReveil;
    bool mArret = false;
    std::thread mThread;
};

}  // namespace olvex::sc
