/*
 * Builds the JSON list of an account's volumes from the database. One query gives the volumes in
 * name order, then two more run for each volume: one for its versions, one for the operation shown
 * as its owner. An account of 10 volumes therefore costs 21 queries.
 */
#include "volumes_sc.hpp"

namespace olvex::sc {

Json listeVolumes(MagasinSC& ioMagasin, const std::string& iCompte) {
    auto& base = ioMagasin.base();
    auto connexion = base.connexion();
    Json oVolumes = Json::array();
    for (const auto& volume : base.executeEtCharge(
             "SELECT id, nom, horodatage, mode_sauvegarde FROM sc_volume WHERE compte = ? ORDER BY nom", {iCompte})) {
        Json versions = Json::array();
        for (const auto& version : base.executeEtCharge(
                 "SELECT horodatage, taille FROM sc_version WHERE id_volume = ? ORDER BY numero DESC",
                 {volume.texte("id")}))
            versions.push_back(Json{{"horodatage", version.texte("horodatage")}, {"taille", version.entier("taille")}});
        // The operation that created the volume owns it.
        Json idOp;
        // Stays null when no snapshot of the volume carries an operation. With id_op null, "a" and
        // "b" on snapshots 1, 2 and 3, the result is "a".
        for (const auto& premiere : base.executeEtCharge(
                 "SELECT id_op FROM sc_instantane WHERE id_volume = ? AND id_op IS NOT NULL ORDER BY numero LIMIT 1",
                 {volume.texte("id")}))
            idOp = premiere.texte("id_op");
        // The count is read before the versions are moved out: braces evaluate left to right, so
        // "nombre_fichiers" must stay ahead of "detail_versions".
        oVolumes.push_back(Json{{"id", volume.texte("id")},
                                {"nom", volume.texte("nom")},
                                {"id_op", std::move(idOp)},
                                {"horodatage", volume.texte("horodatage")},
                                {"mode_sauvegarde", volume.texte("mode_sauvegarde")},
                                {"nombre_fichiers", versions.size()},
                                {"detail_versions", std::move(versions)}});
    }
    return oVolumes;
}

}  // namespace olvex::sc
