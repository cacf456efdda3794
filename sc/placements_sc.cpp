#include "placements_sc.hpp"

#include <ctime>

#include "commun/probleme.hpp"

namespace olvex::sc {
namespace {

}  // namespace

void enregistrerPlacement(MagasinSC& ioMagasin, const std::string& iCompte, const std::string& iCondensat,
                          const std::vector<std::string>& iCibles) {
    const auto expiration = maintenant() + kValiditePlacement;
    for (const auto& cible : iCibles)
        ioMagasin.base().executeEtCharge(
            "INSERT INTO sc_placement (compte, condensat, id_cible, expiration) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (compte, condensat, id_cible) DO UPDATE SET expiration = excluded.expiration",
            {iCompte, iCondensat, cible, expiration});
}

void assertPlacement(MagasinSC& ioMagasin, const std::string& iCompte, const std::string& iCondensat,
                     const std::string& iCible, std::size_t iRang) {
    if (!ioMagasin.baseLecture()
             .executeEtCharge("SELECT 1 AS present FROM sc_placement WHERE compte = ? AND condensat = ? AND id_cible = ? "
                              "AND expiration > ?",
                              {iCompte, iCondensat, iCible, maintenant()})
             .empty())
        return;
    throw ErreurSecurite({.titre = "Preuve de stockage non conforme au segment",
                          .details = "La preuve n'a pas été émise par une cible à laquelle le bloc a été alloué.",
                          .publiques = Json{{"iss", iCible}, {"rang", iRang}},
                          .specialisation = CodeErreur::telPreuveMauvaisPerf});
}

void purgerPlacements(MagasinSC& ioMagasin) {
    ioMagasin.base().executeEtCharge("DELETE FROM sc_placement WHERE expiration <= ?", {maintenant()});
}

}  // namespace olvex::sc
