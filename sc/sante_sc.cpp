/*
 * Sums up the health of the stored segments from the audit and repair records. santeStockage loads
 * one EtatSegment per segment, adds the repair counts, then feeds the same map to one Bilan for
 * the total and to one per volume, so a volume's query only has to list segment identifiers.
 * texteSante turns the resulting JSON into lines without reading the store.
 */
#include "sante_sc.hpp"

#include <ctime>
#include <map>
#include <vector>

#include "commun/horodatage.hpp"

namespace olvex::sc {
namespace {

struct EtatSegment {
    std::int64_t blocs = 0;
    // Blocks a rebuild needs: the segment's recorded blocks minus its parity.
    std::int64_t necessaires = 0;
    std::int64_t sains = 0;
    std::int64_t jamaisAudites = 0;
    // Empty while none of the segment's blocks has been audited.
    std::optional<std::int64_t> plusAncienAudit;
    std::int64_t reparationsReussies = 0;
    std::int64_t reparationsEchouees = 0;
};

class Bilan {
public:
    void ajouter(const EtatSegment& iSegment) {
        ++mSegments;
        // Creates the zero entries as well, so that the report shows empty levels: 5 blocks with 3
        // needed give 5/5, 4/5 and 3/5. try_emplace leaves the counts of earlier segments
        // untouched.
        for (auto h = iSegment.blocs; h >= iSegment.necessaires; --h) mSains.try_emplace(cle(h, iSegment.blocs), 0);
        // An unrecoverable segment gets no h/n entry, but its lost blocks still add up below: 2
        // healthy of 5 with 3 needed adds 1 unrecoverable and 3 lost.
        if (iSegment.sains < iSegment.necessaires)
            ++mIrrecuperables;
        else
            ++mSains[cle(iSegment.sains, iSegment.blocs)];
        mPerdus += iSegment.blocs - iSegment.sains;
        mJamaisAudites += iSegment.jamaisAudites;
        if (iSegment.plusAncienAudit && (!mPlusAncienAudit || *iSegment.plusAncienAudit < *mPlusAncienAudit))
            mPlusAncienAudit = iSegment.plusAncienAudit;
        mReussies += iSegment.reparationsReussies;
        mEchouees += iSegment.reparationsEchouees;
    }

    Json versJson() const {
        Json sains = Json::object();
        for (const auto& [cleSains, nombre] : mSains) sains[cleSains] = nombre;
        Json audit = nullptr;
        if (mPlusAncienAudit) {
            audit = dateIsoUtc(static_cast<std::time_t>(*mPlusAncienAudit));
        }
        return Json{{"segments", mSegments},
                    {"sains", std::move(sains)},
                    {"irrecuperables", mIrrecuperables},
                    {"blocs_perdus", mPerdus},
                    {"blocs_jamais_audites", mJamaisAudites},
                    {"plus_ancien_audit", std::move(audit)},
                    {"reparations_reussies", mReussies},
                    {"reparations_echouees", mEchouees}};
    }

private:
    // The block total is part of the key so that segments of different sizes stay apart: 3/3 is
    // intact, 3/5 has lost two.
    static std::string cle(std::int64_t iSains, std::int64_t iBlocs) {
        return std::to_string(iSains) + "/" + std::to_string(iBlocs);
    }

    std::int64_t mSegments = 0;
    std::map<std::string, std::int64_t> mSains;
    std::int64_t mIrrecuperables = 0;
    std::int64_t mPerdus = 0;
    std::int64_t mJamaisAudites = 0;
    std::optional<std::int64_t> mPlusAncienAudit;
    std::int64_t mReussies = 0;
    std::int64_t mEchouees = 0;
};

}  // namespace

Json santeStockage(MagasinSC& ioMagasin, const std::optional<std::string>& iCompte) {
    auto& base = ioMagasin.base();
    auto connexion = base.connexion();
    // The account's identifier, or "" for every account.
    const std::string compte = iCompte ? ioMagasin.assertCompte(*iCompte).id : std::string();
    std::map<std::string, EtatSegment> segments;
    // With 5 block rows and a parity of 2, necessaires is 3. plus_ancien takes each block's latest
    // audit, passed or failed, then the oldest of those: a block with success 100 and failure 200
    // gives 200, another with success 150 gives 150, so the segment gets 150. Blocks never audited
    // yield NULL, which MIN skips. The account is bound twice: to test for the empty text that
    // selects every account, and to filter.
    for (const auto& ligne : base.executeEtCharge(
             "SELECT s.id, COUNT(*) AS blocs, COUNT(*) - s.quantite_parite AS necessaires, "
             "SUM(CASE WHEN b.perte IS NULL THEN 1 ELSE 0 END) AS sains, "
             "SUM(CASE WHEN b.audit_succes IS NULL AND b.audit_echec IS NULL THEN 1 ELSE 0 END) AS jamais, "
             "MIN(CASE WHEN b.audit_succes IS NULL AND b.audit_echec IS NULL THEN NULL "
             "WHEN COALESCE(b.audit_succes, 0) > COALESCE(b.audit_echec, 0) THEN COALESCE(b.audit_succes, 0) "
             "ELSE COALESCE(b.audit_echec, 0) END) AS plus_ancien "
             "FROM sc_segment s JOIN sc_bloc b ON b.id_segment = s.id WHERE ? = '' OR s.compte = ? GROUP BY s.id",
             {compte, compte})) {
        auto& etat = segments[ligne.texte("id")];
        etat.blocs = ligne.entier("blocs");
        etat.necessaires = ligne.entier("necessaires");
        etat.sains = ligne.entier("sains");
        etat.jamaisAudites = ligne.entier("jamais");
        if (!ligne.estNul("plus_ancien")) etat.plusAncienAudit = ligne.entier("plus_ancien");
    }
    // This query spans every account, and the history has no foreign key to the segments, so
    // identifiers outside the map are skipped. Three rows with reussie at 1, 0 and 0 give 1
    // success and 2 failures.
    for (const auto& ligne : base.executeEtCharge(
             "SELECT id_segment, SUM(reussie) AS reussies, SUM(1 - reussie) AS echouees FROM sc_reparation "
             "GROUP BY id_segment")) {
        const auto it = segments.find(ligne.texte("id_segment"));
        if (it == segments.end()) continue;
        it->second.reparationsReussies = ligne.entier("reussies");
        it->second.reparationsEchouees = ligne.entier("echouees");
    }
    Bilan total;
    for (const auto& [_, etat] : segments) total.ajouter(etat);

    Json volumes = Json::array();
    for (const auto& volume : base.executeEtCharge(
             "SELECT v.id, v.nom, c.nom AS compte FROM sc_volume v JOIN sc_compte c ON c.id = v.compte "
             "WHERE ? = '' OR v.compte = ? ORDER BY c.nom, v.nom",
             {compte, compte})) {
        // A segment counts once per volume however many of its versions use it (DISTINCT), but it
        // counts in each volume that uses it, so the volumes need not add up to the total.
        Bilan bilan;
        for (const auto& ligne : base.executeEtCharge(
                 "SELECT DISTINCT bs.id_segment FROM sc_binaire_segment bs JOIN sc_binaire bi ON bi.id = bs.id_binaire "
                 "WHERE bi.id_volume = ?",
                 {volume.texte("id")}))
            if (const auto it = segments.find(ligne.texte("id_segment")); it != segments.end()) bilan.ajouter(it->second);
        auto document = bilan.versJson();
        document["compte"] = volume.texte("compte");
        document["nom_volume"] = volume.texte("nom");
        document["id_volume"] = volume.texte("id");
        volumes.push_back(std::move(document));
    }
    return Json{{"total", total.versJson()}, {"volumes", std::move(volumes)}};
}

std::string texteSante(const Json& iSante) {
    // Serves the total and the volumes alike, since a volume's document is a report with its names
    // added.
    const auto ligne = [](const std::string& iTitre, const Json& iBilan) {
        std::string oTexte = iTitre + " : " + std::to_string(iBilan.at("segments").get<std::int64_t>()) + " segments";
        const auto& sains = iBilan.at("sains");
        // Most healthy first.
        for (auto it = sains.rbegin(); it != sains.rend(); ++it)
            oTexte += ", " + it.key() + " : " + std::to_string(it.value().get<std::int64_t>());
        oTexte += ", irrécupérables : " + std::to_string(iBilan.at("irrecuperables").get<std::int64_t>());
        // A null date, when no block has been audited, is written as "aucun".
        oTexte += "\n    blocs perdus : " + std::to_string(iBilan.at("blocs_perdus").get<std::int64_t>()) +
                  ", jamais audités : " + std::to_string(iBilan.at("blocs_jamais_audites").get<std::int64_t>()) +
                  ", plus ancien audit : " +
                  (iBilan.at("plus_ancien_audit").is_string() ? iBilan["plus_ancien_audit"].get<std::string>()
                                                               : std::string("aucun")) +
                  "\n    réparations : " + std::to_string(iBilan.at("reparations_reussies").get<std::int64_t>()) +
                  " réussies, " + std::to_string(iBilan.at("reparations_echouees").get<std::int64_t>()) + " échouées\n";
        return oTexte;
    };
    std::string oTexte = ligne("Total", iSante.at("total"));
    for (const auto& volume : iSante.at("volumes"))
        oTexte += ligne(volume.at("compte").get<std::string>() + "/" + volume.at("nom_volume").get<std::string>(), volume);
    return oTexte;
}

}  // namespace olvex::sc
