#pragma once
// Storage audits: each round asks connected targets (`challengeStockage`) to fetch a sample of
// the blocks that other targets hold, and records the outcome for each copy and each holder. A
// copy counts as lost when an auditor found it damaged or missing ("blocCompromis"), when
// `kEchecsAvantPerte` audits in a row could not fetch it, or when its holder has been away longer
// than the grace period. A holder never audits its own copies, and a copy is audited by another
// target than last time whenever one is connected: a target answering falsely cannot hide a loss
// for more than one round; "succes" never clears a loss an auditor found.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "commun/codec.hpp"
#include "reseau/serveur_generique.hpp"
#include "cibles_connectees_sc.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

// Server settings; seconds for durations.
struct ReglagesAudit {
    double periode = 3600;
    // Copies audited per round.
    std::int64_t echantillon = 500;
    // How long a target may stay disconnected before its copies count as lost.
    std::int64_t graceDeconnexion = 259200;
};

// Audits in a row that could not fetch a copy (unreachable holder, refused order...) before it
// counts as lost: a holder that stays connected but never hands its blocks out is repaired too.
inline constexpr std::int64_t kEchecsAvantPerte = 5;

// A target that can audit and receive blocks now: connected, with its HTTPS listener announced.
struct CibleJoignable {
    std::string id;
    std::string adresse;
    std::int64_t port = 0;
    std::int64_t espaceLibre = 0;
};
std::vector<CibleJoignable> ciblesJoignables(MagasinSC& ioMagasin, const CiblesConnectees& iCibles);

// The copies of holders away longer than `iGrace` count as lost; those of holders back again
// count no more.
void actualiserPertesDeconnexion(MagasinSC& ioMagasin, std::int64_t iGrace);

class AuditBlocs {
public:
    AuditBlocs(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, CiblesConnectees& ioCibles,
               const ReglagesAudit& iReglages);

    // One round; rounds never overlap. The report: {"blocs_audites", "succes", "compromis",
    // "autres_erreurs", "challenges_echoues", "pertes"} ("pertes": copies counting as lost after
    // the round).
    Json executerTour();

private:
    const ServeurGenerique& mServeur;
    MagasinSC& mMagasin;
    CiblesConnectees& mCibles;
    ReglagesAudit mReglages;
    std::mutex mTour;
};

}  // namespace olvex::sc
