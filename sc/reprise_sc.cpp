/*
 * Lets an interrupted backup keep blocks it has already stored, and refuses a version whose blocks
 * are no longer reserved. Both paths rest on the unsettled rows of sc_allocation. A reservation
 * verifies a segment's proofs, finds the row behind each proven block and extends its lease, for
 * all the blocks of the segment or for none. The service resolves the caller to an agent and
 * passes the request on.
 */
#include "reprise_sc.hpp"

#include <ctime>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "reseau/routes.hpp"
#include "reseau/serveur_requete.hpp"
#include "allocation_sc.hpp"
#include "metadonnees_sc.hpp"
#include "nettoyage_sc.hpp"
#include "services_sc.hpp"

namespace olvex::sc {
namespace {

// A list that cannot be decoded counts as naming no target: the block is then treated as not held
// and the request goes on.
bool cibleNommee(const std::string& iCibles, const std::string& iIdCible) {
    try {
        const auto cibles = Codec::decoder(iCibles);
        for (const auto& cible : cibles)
            if (cible.is_string() && cible.get<std::string>() == iIdCible) return true;
    } catch (const std::exception&) {
    }
    return false;
}

// The allocation holding this block for the account on the target that proved it, if any.
std::optional<std::pair<std::string, std::int64_t>> allocationDetenue(BaseSQL& ioBase, const std::string& iCompte,
                                                                       const PreuveVerifiee& iPreuve) {
    // Settled rows are left out. The same block may have several open rows from different
    // attempts; the first whose list names the proving target is taken.
    for (const auto& ligne :
         ioBase.executeEtCharge("SELECT grp_alloc, rang, cibles FROM sc_allocation WHERE compte = ? AND condensat = ? AND soldee = 0",
                                {iCompte, iPreuve.condensat}))
        if (cibleNommee(ligne.texte("cibles"), iPreuve.cible))
            return std::pair{ligne.texte("grp_alloc"), ligne.entier("rang")};
    return std::nullopt;
}

}  // namespace

// Looks for an open row without reading its expiry: a lease that ran out still counts until the
// row is gone. Hence the need for the registration's own transaction, or the clean-up could remove
// a row between this check and the records.
void assertBlocsDetenus(MagasinSC& ioMagasin, const std::string& iCompte, const std::vector<std::string>& iCondensats) {
    auto& base = ioMagasin.base();
    for (const auto& condensat : iCondensats)
        if (base.executeEtCharge("SELECT 1 AS u FROM sc_allocation WHERE compte = ? AND condensat = ? AND soldee = 0 LIMIT 1",
                                 {iCompte, condensat})
                .empty())
            throw ErreurTraitement(
                {.titre = "Un bloc de la version n'est plus réservé à ce compte.",
                 .details = "Son allocation a expiré sans avoir été réclamée et le bloc a été abandonné au nettoyage ; "
                            "la sauvegarde doit être relancée.",
                 .publiques = Json{{"bloc", condensat}},
                 .specialisation = CodeErreur::allocationEchecStockage});
}

Json reserverSegments(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, const AgentSC& iAgent,
                      const Json& iRequete) {
    assertSourceAppelant(iRequete.at("source"), iAgent.id);
    const auto reglages = reglagesNettoyage(iServeur);
    auto& base = ioMagasin.base();
    Json oReserves = Json::array();
    for (const auto& segment : iRequete.at("segments")) {
        std::vector<PreuveVerifiee> preuves;
        try {
            preuves = verifierPreuvesSegment(iServeur, ioMagasin, iAgent.compte, segment);
        } catch (const Probleme& e) {
            TRACE_AVERTISSEMENT("Segment {} non réservable : {}", segment.value("condensat", ""), e.versLog());
            // A refused proof costs the backup this segment alone; the false keeps the answers
            // aligned with the segments of the request.
            oReserves.push_back(false);
            continue;
        }
        bool reserve = true;
        base.enTransaction([&] {
            // Every block is looked up before the first update, so one missing block leaves the
            // segment with no lease renewed.
            std::vector<std::pair<std::string, std::int64_t>> allocations;
            for (const auto& preuve : preuves) {
                const auto allocation = allocationDetenue(base, iAgent.compte, preuve);
                if (!allocation) {
                    reserve = false;
                    return;
                }
                allocations.push_back(*allocation);
            }
            // An expiry is never brought closer. At instant 1000 with a lease of 600, an expiry of
            // 1200 becomes 1600 and one of 1700 stays.
            for (const auto& [groupe, rang] : allocations)
                base.executeEtCharge(
                    "UPDATE sc_allocation SET expiration = CASE WHEN expiration > ? THEN expiration ELSE ? END "
                    "WHERE grp_alloc = ? AND rang = ?",
                    {maintenant() + reglages.bail, maintenant() + reglages.bail, groupe, rang});
        });
        if (!reserve)
            TRACE_INFO("Segment {} non réservable : un de ses blocs n'est plus détenu pour le compte.",
                       segment.value("condensat", ""));
        oReserves.push_back(reserve);
    }
    return Json{{"reserves", std::move(oReserves)}};
}

ServiceReserverSegmentsLibres::ServiceReserverSegmentsLibres(ServeurGenerique& ioServeur, MagasinSC& ioMagasin)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurCentral::reserverSegmentsLibres)), "POST", true, ioServeur,
                           std::string("schema_req_reserver_segments_libres.json"), {TexteJeton(Role::cibleStockage)},
                           std::monostate{}),
      mMagasin(ioMagasin) {}

ResultatService ServiceReserverSegmentsLibres::_executer(const Json& iRequete, const std::string& iPerformateur,
                                                         const std::string&, const Json&, const Configuration&) {
    // The account used for the proofs and allocations comes from the agent found here, not from
    // the request.
    const auto agent = assertAgentConnu(mMagasin, iPerformateur);
    return reserverSegments(mServeur, mMagasin, agent, iRequete);
}

}  // namespace olvex::sc
