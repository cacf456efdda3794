#include "partages_sc.hpp"

namespace olvex::sc {

std::optional<std::string> certificatPartage(MagasinSC& ioMagasin, const std::string& iIdAgent) {
    const auto lignes = ioMagasin.base().executeEtCharge(
        "SELECT json_extract(parametres_partage, '$.cert_cible') AS cert FROM sc_cible "
        "WHERE id_agent = ? AND parametres_partage IS NOT NULL",
        {iIdAgent});
    if (lignes.empty() || lignes.front().estNul("cert")) return std::nullopt;
    return lignes.front().texte("cert");
}

}  // namespace olvex::sc
