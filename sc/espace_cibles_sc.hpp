#pragma once
// The room each connected storage target accepts, asked again at a fixed period. Allocations
// spend a target's recorded room as they go; its answers bring back what the target itself saw
// since: allocations abandoned, blocks deleted, a limit changed by a rule.
#include <chrono>

#include "cibles_connectees_sc.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

inline constexpr std::chrono::seconds kPeriodeSuiviEspace{60};

// Run by the server's scheduler every `kPeriodeSuiviEspace` unless set otherwise.
class SuiviEspaceCibles {
public:
    SuiviEspaceCibles(MagasinSC& ioMagasin, CiblesConnectees& ioCibles) : mMagasin(ioMagasin), mCibles(ioCibles) {}

    // One round: every target recorded as connected is asked; one that does not answer keeps
    // its record.
    void actualiser();

private:
    MagasinSC& mMagasin;
    CiblesConnectees& mCibles;
};

}  // namespace olvex::sc
