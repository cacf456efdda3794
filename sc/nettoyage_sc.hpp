#pragma once
// Clean-up of blocks that no registered version refers to (interrupted or abandoned backups):
// an allocation whose lease has expired and that no resumed backup claimed within the grace
// period is given up (a registration can no longer use its block, and it no longer counts
// against the account's quota), then its block is deleted with `supprimerBlocs` from each target
// the allocation named where no version records it. A registered block's allocation is given up
// the same way: the copies its version does not record (an alternative's or a late primary's)
// go, the recorded ones stay. A target that is not connected, or that fails, is asked again at the
// next round.
#include <cstdint>
#include <mutex>
#include <string_view>

#include "commun/codec.hpp"
#include "reseau/serveur_generique.hpp"
#include "cibles_connectees_sc.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

// Server settings, in seconds. A run's token lasts 72 hours: a backup still running, or
// resumed within that time, finds its blocks kept.
struct ReglagesNettoyage {
    double periode = 3600;
    std::int64_t bail = 3600;
    std::int64_t grace = 259200;
};
inline constexpr std::string_view kReglagePeriodeNettoyage = "periodeNettoyage";
inline constexpr std::string_view kReglageBailAllocation = "bailAllocation";
inline constexpr std::string_view kReglageGraceNettoyage = "graceNettoyage";

// The settings as the server's configuration holds them; defaults where absent.
ReglagesNettoyage reglagesNettoyage(const ServeurGenerique& iServeur);
// How long a new allocation holds its block for the backup that asked for it.
std::int64_t bailAllocation(const ServeurGenerique& iServeur);

class NettoyageBlocs {
public:
    NettoyageBlocs(MagasinSC& ioMagasin, CiblesConnectees& ioCibles, std::int64_t iGrace);

    // One round; rounds never overlap. The report:
    // {"blocs_abandonnes", "octets_abandonnes": given up this round,
    //  "blocs_supprimes", "octets_liberes": blocks whose every given-up copy is now confirmed
    //  deleted,
    //  "suppressions": {target: confirmed deletions}, "en_attente": deletions still to confirm,
    //  "echecs": [{"id_cible", "id"?, "exp"}]}.
    Json executerTour();

private:
    struct Abandon {
        std::int64_t blocs = 0;
        std::int64_t octets = 0;
    };
    Abandon abandonner();
    void supprimerSurCible(const std::string& iIdCible, Json& ioRapport);

    MagasinSC& mMagasin;
    CiblesConnectees& mCibles;
    std::int64_t mGrace;
    std::mutex mTour;
};

}  // namespace olvex::sc
