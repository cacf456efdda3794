/*
 * Turns the configured storage category into one concrete block store, which the caller then owns
 * alone. The category is checked first, so a refused one builds nothing; the system reported by
 * the platform object, not the one compiled for, then decides between the Windows store and the
 * plain folder store.
 */
#include "cible/choix_persistance.hpp"

#include "cible/persistance_locale.hpp"
#include "cible/persistance_locale_windows.hpp"
#include "commun/traces.hpp"

namespace olvex {

std::unique_ptr<BasePersistance> choisirCouchePersistance(const Configuration& iConfig,
                                                          std::shared_ptr<const Trousseau> iTrousseau,
                                                          PlateformeStockage& ioPlateforme) {
    const auto categorie = iConfig.texte("categorie_stockage");
    // The match is exact, case included: "Local" passes, while "local", "OneDrive" and "S3Scw" all
    // throw.
    if (categorie != valeur(CategorieStockage::local))
        throw ErreurTraitement({.titre = "Valeur invalide pour --categorie_stockage : " + categorie});
    if (ioPlateforme.systeme() == kSystemeWindows) {
        TRACE_INFO("Stockage des blocs dans un dossier local Windows.");
        return std::make_unique<StockageBlocsLocalWindows>(iConfig.texte("stockage"), std::move(iTrousseau),
                                                           iConfig.entier("limiteUtilisateur"),
                                                           iConfig.vrai("protectionEffacement"), ioPlateforme);
    }
    TRACE_INFO("Stockage des blocs dans un dossier local.");
    return std::make_unique<StockageBlocsLocal>(iConfig.texte("stockage"), std::move(iTrousseau),
                                                iConfig.entier("limiteUtilisateur"));
}

}  // namespace olvex
