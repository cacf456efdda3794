#pragma once
// Repair of lost copies (audit_sc). The segments with fewer healthy blocks than their total come
// first by fewest healthy blocks above the k a rebuild needs; for each lost block a connected
// target that holds none of the segment's blocks is ordered (`corrigerPerteBloc`) to rebuild it
// from the others and to store it on a new target, allocated like a backup's block: connected,
// with room, never the agent that backed the segment up, never one holding a block of the
// segment. The returned proof is checked like a backup's before the new copy replaces the lost
// one in the records, so that restores fetch it there; the lost copy is deleted from its old
// target once that target is reachable (`supprimerBlocs`). The account's quota counts the block
// once throughout. A segment with fewer than k healthy blocks is reported unrecoverable and left
// as it is.
#include <cstdint>
#include <mutex>

#include "commun/codec.hpp"
#include "reseau/serveur_generique.hpp"
#include "cibles_connectees_sc.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

// Server settings.
struct ReglagesReparation {
    // Seconds between two rounds.
    double periode = 3600;
    // Blocks rebuilt at once.
    std::int64_t simultanees = 4;
    // Blocks rebuilt per round at most.
    std::int64_t parTour = 200;
};

// The repair history (`sc_reparation`, which the health report counts) is kept bounded: per
// block (segment and rank), its `kReparationsGardeesParBloc` latest attempts, and failed attempts
// for `kDureeGardeEchecs` seconds at most. A block that can never be rebuilt fails at every round;
// its history must not grow with them.
inline constexpr std::int64_t kReparationsGardeesParBloc = 20;
inline constexpr std::int64_t kDureeGardeEchecs = 30 * 24 * 3600;

// Applies that rule at instant `iInstant` (seconds); returns the number of entries removed.
std::int64_t elaguerHistoriqueReparations(MagasinSC& ioMagasin, std::int64_t iInstant);

class ReparationBlocs {
public:
    // `iGraceDeconnexion`: as the audit's (audit_sc).
    ReparationBlocs(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, CiblesConnectees& ioCibles,
                    const ReglagesReparation& iReglages, std::int64_t iGraceDeconnexion);

    // One round, which ends by pruning the repair history; rounds never overlap. The report: {"segments_degrades", "reparations_reussies",
    // "reparations_echouees", "echecs": [{"id_segment", "rang", "exp"}], "irrecuperables":
    // [{"id_segment", "sains", "joignables", "necessaires"}], "copies_supprimees", "copies_en_attente"}
    // ("joignables": healthy blocks whose holder is connected; a rebuild needs k of them).
    Json executerTour();

private:
    struct Segment;
    void reparerSegment(const Segment& iSegment, std::int64_t& ioBudget, std::mutex& ioVerrou, Json& ioRapport);
    void reparerBloc(const Segment& iSegment, std::int64_t iRang, const std::string& iCondensat, std::int64_t iTaille,
                     const std::string& iAncienne);
    void supprimerCopiesRemplacees(Json& ioRapport);

    const ServeurGenerique& mServeur;
    MagasinSC& mMagasin;
    CiblesConnectees& mCibles;
    ReglagesReparation mReglages;
    std::int64_t mGraceDeconnexion;
    std::mutex mTour;
};

}  // namespace olvex::sc
