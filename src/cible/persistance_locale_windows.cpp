#include "cible/persistance_locale_windows.hpp"

#include "commun/dossiers_plateforme.hpp"
#include "commun/traces.hpp"

namespace olvex {
namespace {

std::filesystem::path exigerWindows(std::filesystem::path iDossier, const PlateformeStockage& iPlateforme) {
    assurePlateforme(kSystemeWindows, "StockageBlocsLocalWindows", iPlateforme.systeme());
    return iDossier;
}

}  // namespace

std::vector<EntreeAcl> entreesProtectionEffacement() {
    return {{.refus = true, .masque = kMasqueExecution, .heritage = kHeritageObjets | kHeritageSeulement},
            {.refus = true, .masque = kMasqueEffacement, .heritage = kHeritageObjets | kHeritageConteneurs},
            {.refus = false, .masque = kMasqueDossiersAutorise, .heritage = kHeritageConteneurs},
            {.refus = false, .masque = kMasqueFichiersAutorise, .heritage = kHeritageObjets | kHeritageSeulement}};
}

StockageBlocsLocalWindows::StockageBlocsLocalWindows(std::filesystem::path iDossier,
                                                     std::shared_ptr<const Trousseau> iTrousseau,
                                                     std::int64_t iLimiteUtilisateur, bool iProtectionEffacement,
                                                     PlateformeStockage& ioPlateforme)
    : StockageBlocsLocal(exigerWindows(iDossier, ioPlateforme), std::move(iTrousseau), iLimiteUtilisateur,
                         fonderieAllocateur(iDossier / "Allocateur", ioPlateforme.systeme())) {
    {
        const Trace trace("Masquage du dossier de stockage");
        ioPlateforme.masquerDossier(accDossier());
    }
    if (!iProtectionEffacement) return;
    const Trace trace("Protection du dossier des blocs contre l'exécution et l'effacement");
    ioPlateforme.ajouterEntreesAcl(accDossier() / kNomDossierBlocs, entreesProtectionEffacement());
}

}  // namespace olvex
