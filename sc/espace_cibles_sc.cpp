/*
 * Refreshes the recorded free space of connected storage targets by asking them one after another,
 * so the waits of slow targets add up. A target that fails or gives no integer keeps its previous
 * figure, and the loop goes on.
 */
#include "espace_cibles_sc.hpp"

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "reseau/routes.hpp"

namespace olvex::sc {
namespace {

// A target that takes longer is asked again at the next round.
constexpr double kDelaiReponse = 10.0;

}  // namespace

void SuiviEspaceCibles::actualiser() {
    const std::string methode(valeur(AccesServeurStockage::wsInfosPartage));
    for (const auto& ligne : mMagasin.base().executeEtCharge("SELECT id_agent FROM sc_cible WHERE connectee = 1")) {
        const auto id = ligne.texte("id_agent");
        // Caught per target, so one failure does not stop the others.
        try {
            const auto infos = mCibles.appeler(id, methode, Json{{"envoyer_cle_pub", false}}, {}, kDelaiReponse).json;
            const auto libre = infos.is_object() ? infos.find("espace_libre") : infos.end();
            if (!infos.is_object() || libre == infos.end() || !libre->is_number_integer()) continue;
            // The target may have disconnected during the call, hence connectee is tested again. A
            // negative figure is stored as 0.
            mMagasin.base().executeEtCharge("UPDATE sc_cible SET espace_libre = ? WHERE id_agent = ? AND connectee = 1",
                                            {std::max<std::int64_t>(0, libre->get<std::int64_t>()), id});
        } catch (const std::exception& e) {
            TRACE_AVERTISSEMENT("L'espace libre de la cible {} n'a pas pu être actualisé : {}", id, e.what());
        }
    }
}

}  // namespace olvex::sc
