#include "partages_sc.hpp"

#include "commun/codec.hpp"

namespace olvex::sc {

std::optional<std::string> certificatPartage(MagasinSC& ioMagasin, const std::string& iIdAgent) {
    const auto lignes = ioMagasin.baseLecture().executeEtCharge(
        "SELECT parametres_partage FROM sc_cible WHERE id_agent = ? AND parametres_partage IS NOT NULL", {iIdAgent});
    if (lignes.empty()) return std::nullopt;
    // Written by the server itself from a checked document; anything else reads as no certificate.
    const auto parametres = Json::parse(lignes.front().texte("parametres_partage"), nullptr, false);
    if (!parametres.is_object() || !parametres.contains("cert_cible") || !parametres["cert_cible"].is_string())
        return std::nullopt;
    return parametres["cert_cible"].get<std::string>();
}

}  // namespace olvex::sc
