/*
 * Reclaims the blocks that targets store but that no version or live allocation needs any more.
 * executerTour runs a round in two stages: abandonner turns expired allocations into pending rows
 * of sc_bloc_abandonne, then supprimerSurCible asks each connected target to delete its pending
 * copies. That table is the memory between rounds: a row leaves it when the target confirms the
 * deletion or when the copy has become useful again, so work that fails or concerns an absent
 * target is taken up later.
 */
#include "nettoyage_sc.hpp"

#include <ctime>
#include <map>
#include <set>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "reseau/routes.hpp"

namespace olvex::sc {
namespace {

// Identifiers per `supprimerBlocs` call: the request stays far below the frame limits.
constexpr std::size_t kBlocsParAppel = 500;

// A setting that is missing or not a number falls back to the default instead of raising.
template <typename T>
T reglage(const ServeurGenerique& iServeur, std::string_view iCle, T iDefaut) {
    const auto valeur = iServeur.accConfig()->get(std::string(iCle), Json(iDefaut));
    return valeur.is_number() ? valeur.get<T>() : iDefaut;
}

// Entries that are not strings are passed over, so they hold no copy.
bool nommeCible(const Json& iCibles, const std::string& iIdCible) {
    for (const auto& cible : iCibles)
        if (cible.is_string() && cible.get<std::string>() == iIdCible) return true;
    return false;
}

// A copy stays while a version records the block on that target, or while an unexpired
// allocation names that target: that allocation gives the copy up when its own lease ends. An
// allocation naming other targets only does not hold this copy.
bool blocEncoreUtile(BaseSQL& ioBase, const std::string& iCondensat, const std::string& iIdCible,
                     std::int64_t iLimite) {
    // Neither query filters on the account, so a copy is kept whichever account needs it. iLimite
    // is the current time less the grace: at 1000 with a grace of 100 it is 900, and an allocation
    // that expired at 950 still holds its copies, while one that expired at 900 does not.
    if (!ioBase
             .executeEtCharge("SELECT 1 AS u FROM sc_bloc WHERE condensat = ? AND id_cible = ? LIMIT 1",
                              {iCondensat, iIdCible})
             .empty())
        return true;
    for (const auto& ligne : ioBase.executeEtCharge(
             "SELECT grp_alloc, cibles FROM sc_allocation WHERE condensat = ? AND expiration > ?", {iCondensat, iLimite})) {
        Json cibles;
        try {
            cibles = Codec::decoder(ligne.texte("cibles"));
        } catch (const std::exception& e) {
            // Unreadable, it may name this target: the copy is kept rather than deleted unsafely.
            TRACE_ERREUR("Cibles illisibles pour l'allocation {} : {}", ligne.texte("grp_alloc"), e.what());
            return true;
        }
        if (nommeCible(cibles, iIdCible)) return true;
    }
    return false;
}

}  // namespace

// The configuration is read at each call, and each setting falls back on its own to the value
// ReglagesNettoyage starts with.
ReglagesNettoyage reglagesNettoyage(const ServeurGenerique& iServeur) {
    const ReglagesNettoyage defauts;
    return {.periode = reglage(iServeur, kReglagePeriodeNettoyage, defauts.periode),
            .bail = reglage(iServeur, kReglageBailAllocation, defauts.bail),
            .grace = reglage(iServeur, kReglageGraceNettoyage, defauts.grace)};
}

std::int64_t bailAllocation(const ServeurGenerique& iServeur) { return reglagesNettoyage(iServeur).bail; }

NettoyageBlocs::NettoyageBlocs(MagasinSC& ioMagasin, CiblesConnectees& ioCibles, std::int64_t iGrace)
    : mMagasin(ioMagasin), mCibles(ioCibles), mGrace(iGrace) {}

// Removes the allocations whose lease and grace are both over, and marks as pending each of their
// copies that blocEncoreUtile no longer protects. Nothing is deleted on a target here; the result
// only counts blocks and bytes for the report.
NettoyageBlocs::Abandon NettoyageBlocs::abandonner() {
    auto& base = mMagasin.base();
    Abandon oAbandon;
    // Used for the selection and for blocEncoreUtile alike, so an allocation selected here cannot
    // protect its own copies.
    const auto limite = maintenant() - mGrace;
    // One transaction with the registrations: a version either registers the block before it is
    // given up, or finds its allocation gone and is refused.
    base.enTransaction([&] {
        for (const auto& ligne : base.executeEtCharge(
                 "SELECT grp_alloc, rang, compte, condensat, taille, cibles FROM sc_allocation WHERE expiration <= ?",
                 {limite})) {
            const auto condensat = ligne.texte("condensat");
            // Group and rank together designate one block's allocation, so other ranks of the
            // group that have not expired stay.
            base.executeEtCharge("DELETE FROM sc_allocation WHERE grp_alloc = ? AND rang = ?",
                                 {ligne.texte("grp_alloc"), ligne.entier("rang")});
            Json cibles;
            try {
                cibles = Codec::decoder(ligne.texte("cibles"));
            } catch (const std::exception& e) {
                TRACE_ERREUR("Cibles illisibles pour l'allocation {} : {}", ligne.texte("grp_alloc"), e.what());
                continue;
            }
            bool abandonne = false;
            for (const auto& cible : cibles) {
                if (!cible.is_string()) continue;
                const auto idCible = cible.get<std::string>();
                if (blocEncoreUtile(base, condensat, idCible, limite)) continue;
                // A copy that is already pending keeps its first row and its original depuis date.
                base.executeEtCharge(
                    "INSERT INTO sc_bloc_abandonne (condensat, id_cible, compte, taille, depuis) "
                    "VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                    {condensat, idCible, ligne.texte("compte"), ligne.entier("taille"), maintenant()});
                abandonne = true;
            }
            // Counts the block, not its copies: giving up three copies of a 1000-byte block adds
            // one block and 1000 bytes. Nothing is added while a version still records the block
            // on some target.
            if (abandonne &&
                base.executeEtCharge("SELECT 1 AS u FROM sc_bloc WHERE condensat = ? LIMIT 1", {condensat}).empty()) {
                ++oAbandon.blocs;
                oAbandon.octets += ligne.entier("taille");
            }
        }
    });
    return oAbandon;
}

// Goes through one target's pending copies in pages ordered by condensat. Each page starts after
// the last identifier of the previous one, so copies the target fails to delete are not asked for
// again in this round and the loop ends. With 1200 pending, the pages hold 500, 500 and 200, and
// the next query finds nothing.
void NettoyageBlocs::supprimerSurCible(const std::string& iIdCible, Json& ioRapport) {
    auto& base = mMagasin.base();
    std::string apres;
    while (true) {
        const auto lignes = base.executeEtCharge(
            "SELECT condensat FROM sc_bloc_abandonne WHERE id_cible = ? AND condensat > ? ORDER BY condensat LIMIT ?",
            {iIdCible, apres, static_cast<std::int64_t>(kBlocsParAppel)});
        if (lignes.empty()) return;
        apres = lignes.back().texte("condensat");
        std::vector<std::string> blocs;
        for (const auto& ligne : lignes) {
            const auto condensat = ligne.texte("condensat");
            // Claimed or registered since it was given up: never deleted, no longer pending.
            if (blocEncoreUtile(base, condensat, iIdCible, maintenant() - mGrace)) {
                base.executeEtCharge("DELETE FROM sc_bloc_abandonne WHERE condensat = ? AND id_cible = ?",
                                     {condensat, iIdCible});
                continue;
            }
            blocs.push_back(condensat);
        }
        // A page whose copies are all useful again leaves nothing to ask, but later pages may
        // still hold some.
        if (blocs.empty()) continue;
        CiblesConnectees::SuppressionBlocs suppression;
        try {
            // Called outside any transaction, and before the rows are removed: if it fails, they
            // are still there for the next round.
            suppression = mCibles.supprimerBlocs(iIdCible, blocs);
        } catch (const std::exception& e) {
            // Refused or malformed: the target's blocks stay pending, the round goes on.
            const auto* probleme = dynamic_cast<const Probleme*>(&e);
            TRACE_AVERTISSEMENT("Suppression de {} blocs abandonnés refusée par la cible {} : {}", blocs.size(), iIdCible,
                                probleme ? probleme->versLog() : std::string(e.what()));
            ioRapport["echecs"].push_back(Json{{"id_cible", iIdCible}, {"exp", e.what()}});
            return;
        }
        base.enTransaction([&] {
            // Only the copies the target reports as deleted lose their pending row. "confirmes"
            // serves as a set, so a block confirmed by several targets appears once.
            for (const auto& id : suppression.supprimes) {
                base.executeEtCharge("DELETE FROM sc_bloc_abandonne WHERE condensat = ? AND id_cible = ?",
                                     {id, iIdCible});
                ioRapport["confirmes"][id] = true;
                auto& nombre = ioRapport["suppressions"][iIdCible];
                // The first access creates a null entry, hence the start at 1.
                nombre = nombre.is_number() ? nombre.get<std::int64_t>() + 1 : 1;
            }
        });
        // These copies keep their pending row and are only reported.
        for (const auto& [id, raison] : suppression.echecs)
            ioRapport["echecs"].push_back(Json{{"id_cible", iIdCible}, {"id", id}, {"exp", raison}});
    }
}

// The lock makes a second caller wait, so rounds do not overlap. Giving up comes before the
// pending rows are read, so copies given up now can be deleted in the same round.
Json NettoyageBlocs::executerTour() {
    std::lock_guard verrou(mTour);
    const auto abandon = abandonner();
    Json rapport{{"suppressions", Json::object()}, {"echecs", Json::array()}, {"confirmes", Json::object()}};
    auto& base = mMagasin.base();
    // Read before the deletions, because a confirmed copy loses the row that holds its size.
    std::map<std::string, std::int64_t> tailles;
    for (const auto& ligne : base.executeEtCharge("SELECT condensat, MAX(taille) AS taille FROM sc_bloc_abandonne "
                                                  "GROUP BY condensat"))
        tailles[ligne.texte("condensat")] = ligne.entier("taille");
    // Limits the calls to connected targets with something pending; the rows of the others wait
    // for a round in which they are connected.
    std::set<std::string> enAttente;
    for (const auto& ligne : base.executeEtCharge("SELECT DISTINCT id_cible FROM sc_bloc_abandonne"))
        enAttente.insert(ligne.texte("id_cible"));
    for (const auto& idCible : mCibles.connectees())
        if (enAttente.contains(idCible)) supprimerSurCible(idCible, rapport);

    // A block is reclaimed once no target is left to confirm the deletion of one of its copies.
    std::int64_t supprimes = 0, liberes = 0;
    // With copies on two targets of which only one has confirmed, a row remains and the block is
    // not counted; the round in which the second confirms counts it, once.
    for (const auto& [condensat, _] : rapport["confirmes"].items())
        if (base.executeEtCharge("SELECT 1 AS u FROM sc_bloc_abandonne WHERE condensat = ? LIMIT 1", {condensat})
                .empty()) {
            ++supprimes;
            liberes += tailles[condensat];
        }
    // Needed only for the count above, so it is taken out of the report.
    rapport.erase("confirmes");
    rapport["blocs_abandonnes"] = abandon.blocs;
    rapport["octets_abandonnes"] = abandon.octets;
    rapport["blocs_supprimes"] = supprimes;
    rapport["octets_liberes"] = liberes;
    // Counts copies, not blocks: a block pending on two targets adds 2.
    rapport["en_attente"] =
        base.executeEtCharge("SELECT COUNT(*) AS n FROM sc_bloc_abandonne").front().entier("n");
    TRACE_INFO("Nettoyage des blocs : {} abandonnés ({} octets), {} supprimés ({} octets libérés), {} suppressions en "
               "attente, {} échecs.",
               abandon.blocs, abandon.octets, supprimes, liberes, rapport["en_attente"].get<std::int64_t>(),
               rapport["echecs"].size());
    return rapport;
}

}  // namespace olvex::sc
