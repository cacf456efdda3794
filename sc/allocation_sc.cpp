/*
 * Chooses which connected targets will hold the blocks of a segment and records that choice as a
 * lease counted against the account's quota. A request enters through the HTTP service, which
 * checks the caller and hands its blocks to allouerBlocs; there the quota check, the choice of
 * targets and the writes share one transaction opened by dansQuota. Pending bytes live in
 * sc_allocation until solderAllocations marks them settled or their lease runs out, and
 * consommationCompte adds them to the registered bytes.
 */
#include "allocation_sc.hpp"

#include <algorithm>
#include <ctime>
#include <random>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "reseau/routes.hpp"
#include "reseau/serveur_requete.hpp"
#include "autorisations_sc.hpp"
#include "placements_sc.hpp"
#include "nettoyage_sc.hpp"
#include "services_sc.hpp"

namespace olvex::sc {
namespace {

// Targets are kept only if they announce at least iTailleMin free bytes, which the caller sets to
// its largest block, so that after the shuffle any of them can take any block. oConnectees counts
// them before that size test, for the caller to tell a lack of targets from a lack of room.
std::vector<CibleAllouee> candidats(MagasinSC& ioMagasin, const std::string& iSource, std::int64_t iTailleMin,
                                    std::size_t& oConnectees) {
    std::vector<CibleAllouee> oCandidats;
    oConnectees = 0;
    for (const auto& ligne : ioMagasin.base().executeEtCharge(
             "SELECT id_agent, hote, port, espace_libre FROM sc_cible "
             "WHERE connectee = 1 AND port > 0 AND hote <> '' AND id_agent <> ?",
             {iSource})) {
        ++oConnectees;
        if (ligne.entier("espace_libre") < iTailleMin) continue;
        oCandidats.push_back({.id = ligne.texte("id_agent"), .adresse = ligne.texte("hote"), .port = ligne.entier("port")});
    }
    // Random order spreads the segments over the grid.
    static thread_local std::mt19937_64 sAlea{std::random_device{}()};
    std::shuffle(oCandidats.begin(), oCandidats.end(), sAlea);
    return oCandidats;
}

void assertQuota(MagasinSC& ioMagasin, const std::string& iCompte, std::int64_t iDemande) {
    const auto compte = ioMagasin.assertCompte(iCompte);
    const auto consommation = consommationCompte(ioMagasin, iCompte);
    // The limit itself is allowed: with a quota of 100 and 80 in use, a request for 20 passes and
    // one for 21 throws, reporting "demande" as 101, the total and not the request alone.
    if (consommation + iDemande <= compte.quota) return;
    throw ErreurTraitement({.titre = "Dépassement du quota de stockage",
                            .details = "La demande d'allocation dépasse le quota de stockage du compte.",
                            .publiques = Json{{"infos_ut", Json{{"quota", compte.quota},
                                                                {"demande", consommation + iDemande},
                                                                {"consommation", consommation}}}},
                            .specialisation = CodeErreur::allocationCibleDepasseQuotas});
}

}  // namespace

void dansQuota(MagasinSC& ioMagasin, const std::string& iCompte, std::int64_t iDemande,
               const std::function<void()>& iEnregistrer) {
    // Allocations are leases that expire: one lost with the machine costs nothing. The check runs
    // inside the transaction, so that no other process can spend the same room meanwhile.
    ioMagasin.base().enTransactionNonDurable([&] {
        // consommationCompte counts unexpired rows of sc_allocation, so running iEnregistrer first
        // would count the request twice.
        assertQuota(ioMagasin, iCompte, iDemande);
        iEnregistrer();
    });
}

Json CibleAllouee::versJson() const { return Json{{"id", id}, {"adresse", adresse}, {"port_stockage", port}}; }

std::int64_t consommationCompte(MagasinSC& ioMagasin, const std::string& iCompte) {
    auto& base = ioMagasin.base();
    auto connexion = base.connexion();
    // An aggregate without GROUP BY gives one row even when nothing matches, and COALESCE turns
    // its NULL into 0, so front() below is valid for an account with no blocks.
    const auto stockee = base.executeEtCharge(
        "SELECT COALESCE(SUM(b.taille), 0) AS total FROM sc_bloc b JOIN sc_segment s ON s.id = b.id_segment "
        "WHERE s.compte = ?",
        {iCompte});
    // The test on soldee keeps a registered block from being counted both here and in sc_bloc, and
    // the expiry test frees the room of a lapsed lease without waiting for a clean-up. A block
    // counts once, however many alternatives it was given.
    const auto enAttente = base.executeEtCharge(
        "SELECT COALESCE(SUM(taille), 0) AS total FROM sc_allocation WHERE compte = ? AND soldee = 0 AND expiration > ?",
        {iCompte, maintenant()});
    return stockee.front().entier("total") + enAttente.front().entier("total");
}

void solderAllocations(MagasinSC& ioMagasin, const std::string& iCompte, const std::vector<std::string>& iCondensats) {
    auto& base = ioMagasin.base();
    // One transaction, so that a version's thousand blocks cost one journal write, not one each.
    // Settled, not deleted: until its lease ends and the clean-up gives it up (nettoyage_sc), the
    // allocation keeps the targets it named, so that a copy the version does not record (left by a
    // primary whose retry succeeded after an alternative, or by another attempt) is reclaimed.
    base.enTransaction([&] {
        // Rows are matched by account and condensat, not by group, so repeated attempts to store
        // the same block are settled together. A condensat with no allocation changes nothing.
        for (const auto& condensat : iCondensats)
            base.executeEtCharge("UPDATE sc_allocation SET soldee = 1 WHERE compte = ? AND condensat = ?",
                                 {iCompte, condensat});
    });
}

Allocation allouerBlocs(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, const std::string& iCompte,
                        const std::string& iSource, const std::vector<BlocDemande>& iBlocs) {
    std::int64_t demande = 0, tailleMax = 0;
    for (const auto& bloc : iBlocs) {
        demande += bloc.taille;
        tailleMax = std::max(tailleMax, bloc.taille);
    }
    auto& base = ioMagasin.base();
    // A new group per call means that a second request for the same blocks adds its own rows,
    // which count as pending too until settled or expired.
    Allocation oAllocation{.groupe = uuidAleatoire()};
    const auto expiration = maintenant() + bailAllocation(iServeur);
    dansQuota(ioMagasin, iCompte, demande, [&] {
        std::size_t connectees = 0;
        const auto cibles = candidats(ioMagasin, iSource, tailleMax, connectees);
        if (cibles.size() < iBlocs.size()) {
            // Tells the two shortages apart: for 4 blocks, 6 connected targets of which 3 have
            // room give allocationBlocTropGros, while 3 connected ones give
            // allocationPasAssezDeCibles.
            const bool place = connectees >= iBlocs.size();
            throw ErreurTraitement(
                {.titre = place ? "Aucune cible n'a assez d'espace libre pour ces blocs"
                                : "Pas assez de cibles de stockage connectées",
                 .details = "Chaque bloc d'un segment doit être stocké sur une cible distincte.",
                 .publiques = Json{{"blocs", iBlocs.size()}, {"cibles_connectees", connectees},
                                   {"cibles_avec_espace", cibles.size()}, {"taille_bloc", tailleMax}},
                 .specialisation =
                     place ? CodeErreur::allocationBlocTropGros : CodeErreur::allocationPasAssezDeCibles});
        }
        // Cannot wrap below zero, since the test above threw when there were fewer targets than
        // blocks. At zero the loop over alternatives does not run, so the modulo by nbRechanges is
        // never evaluated.
        const std::size_t nbRechanges = cibles.size() - iBlocs.size();
        for (std::size_t i = 0; i < iBlocs.size(); ++i) {
            AllocationBloc bloc{.condensat = iBlocs[i].condensat, .taille = iBlocs[i].taille};
            bloc.cibles.push_back(cibles[i]);
            // Starting at i rotates the spares, so that the blocks do not all turn to the same one
            // first. With 9 targets and 4 blocks there are 5 spares, at indices 4 to 8: block 0
            // gets 4, 5, 6 and block 3 gets 7, 8, 4. With fewer than 3 spares a block gets each of
            // them once.
            for (std::size_t j = 0; j < std::min(nbRechanges, kMaxAlternatives); ++j)
                bloc.cibles.push_back(cibles[iBlocs.size() + (i + j) % nbRechanges]);
            // One list, primary first, feeds the authorization, the placement record and the
            // sc_allocation row, so that they name the same targets.
            std::vector<std::string> ids;
            for (const auto& cible : bloc.cibles) ids.push_back(cible.id);
            bloc.autorisation =
                autorisationStockage(iServeur, bloc.condensat, bloc.taille, oAllocation.groupe, iCompte, ids);
            enregistrerPlacement(ioMagasin, iCompte, bloc.condensat, ids);
            base.executeEtCharge(
                "INSERT INTO sc_allocation (grp_alloc, rang, compte, condensat, taille, expiration, cibles) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                {oAllocation.groupe, static_cast<std::int64_t>(i), iCompte, bloc.condensat, bloc.taille, expiration,
                 Codec::encoder(Json(ids))});
            // The room a target announced is spent as its blocks are allocated, so that the next
            // segments do not count on it; its next announcement sets the record right.
            base.executeEtCharge(
                "UPDATE sc_cible SET espace_libre = CASE WHEN espace_libre > ? THEN espace_libre - ? ELSE 0 END "
                "WHERE id_agent = ?",
                {bloc.taille, bloc.taille, bloc.cibles.front().id});
            oAllocation.blocs.push_back(std::move(bloc));
        }
    });
    TRACE_INFO("Allocation {} de {} blocs pour l'agent {} du compte {}.", oAllocation.groupe, iBlocs.size(), iSource,
               iCompte);
    return oAllocation;
}

// Only a string is compared, so a null source passes.
void assertSourceAppelant(const Json& iSource, const std::string& iPerformateur) {
    if (iSource.is_string() && iSource.get<std::string>() != iPerformateur)
        throw ErreurSecurite({.titre = "La source de la requête n'est pas l'appelant",
                              .details = "Un agent ne peut agir que pour lui-même.",
                              .privees = Json{{"source", iSource}, {"appelant", iPerformateur}},
                              .specialisation = CodeErreur::authIdentifiantInvalide});
}

ServiceObtenirCible::ServiceObtenirCible(ServeurGenerique& ioServeur, MagasinSC& ioMagasin)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurCentral::obtenirCible)), "POST", true, ioServeur,
                           std::string("schema_req_obtenir_cible.json"), {TexteJeton(Role::cibleStockage)},
                           std::monostate{}),
      mMagasin(ioMagasin) {}

ResultatService ServiceObtenirCible::_executer(const Json& iRequete, const std::string& iPerformateur,
                                               const std::string&, const Json&, const Configuration&) {
    const auto agent = assertAgentConnu(mMagasin, iPerformateur);
    assertSourceAppelant(iRequete["source"], iPerformateur);
    std::vector<BlocDemande> blocs;
    for (const auto& bloc : iRequete.at("blocs"))
        blocs.push_back({.condensat = bloc.at("condensat").get<std::string>(), .taille = bloc.at("taille").get<std::int64_t>()});
    // The account and the agent to exclude come from the record of the caller, not from the
    // request body. Blocks keep the order of the request, which also gives their rank in
    // sc_allocation.
    const auto allocation = allouerBlocs(mServeur, mMagasin, agent.compte, agent.id, blocs);
    Json oReponse{{"grp_alloc", allocation.groupe}, {"blocs", Json::array()}};
    for (const auto& bloc : allocation.blocs) {
        Json cibles = Json::array();
        for (const auto& cible : bloc.cibles) cibles.push_back(cible.versJson());
        oReponse["blocs"].push_back(Json{{"condensat", bloc.condensat},
                                         {"taille", bloc.taille},
                                         {"cibles_autorisees", std::move(cibles)},
                                         {"autorisation", bloc.autorisation}});
    }
    return oReponse;
}

}  // namespace olvex::sc
