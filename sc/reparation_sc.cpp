/*
 * Rebuilds the lost blocks of segments on other targets and clears away the copies they replace. A
 * round, run by executerTour, refreshes the recorded losses, deletes pending old copies, lists the
 * degraded segments with the most endangered first and shares them among workers; reparerSegment
 * then has reparerBloc rebuild one block at a time. The store is the memory between rounds: a
 * block not repaired or a copy not deleted stays recorded and is met again later. Workers share
 * the budget and the report under one mutex, and the remote calls run outside the transactions
 * opened here.
 */
#include "reparation_sc.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <future>
#include <random>
#include <set>

#include "commun/correlation_id.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "reseau/routes.hpp"
#include "reseau/serveur_requete.hpp"
#include "allocation_sc.hpp"
#include "audit_sc.hpp"
#include "autorisations_sc.hpp"
#include "composition_sc.hpp"
#include "nettoyage_sc.hpp"

namespace olvex::sc {
namespace {

// A rebuild fetches the segment's blocks, then stores one block on up to four candidates.
constexpr double kDelaiCorrection = 600.0;
// Size of a page of deletions: 1200 pending copies on one target make pages of 500, 500 and 200.
constexpr std::size_t kCopiesParSuppression = 500;
// Texts of failures kept in the records and reports.
constexpr std::size_t kLongueurMaxErreur = 1024;

// The cut keeps one long message from swelling the history table and the round's report.
std::string texteErreur(const std::exception& iErreur) {
    const auto* probleme = dynamic_cast<const Probleme*>(&iErreur);
    auto oTexte = probleme ? probleme->versTexte() : std::string(iErreur.what());
    if (oTexte.size() > kLongueurMaxErreur) oTexte.resize(kLongueurMaxErreur);
    return oTexte;
}

}  // namespace

// Two rules apply in turn: failures older than kDureeGardeEchecs go, then each block, identified
// by segment and rank, keeps its kReparationsGardeesParBloc latest attempts, successes and
// failures alike. Were that constant 3, a block with five attempts left would lose its two oldest.
// Returns the number of rows removed, found by counting before and after.
std::int64_t elaguerHistoriqueReparations(MagasinSC& ioMagasin, std::int64_t iInstant) {
    auto& base = ioMagasin.base();
    std::int64_t oRetirees = 0;
    base.enTransaction([&] {
        const auto compter = [&] { return base.executeEtCharge("SELECT COUNT(*) AS n FROM sc_reparation").front().entier("n"); };
        const auto avant = compter();
        base.executeEtCharge("DELETE FROM sc_reparation WHERE reussie = 0 AND horodatage < ?",
                             {iInstant - kDureeGardeEchecs});
        // The id breaks ties between attempts of the same second.
        base.executeEtCharge(
            "DELETE FROM sc_reparation WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY "
            "id_segment, rang ORDER BY horodatage DESC, id DESC) AS rang_recent FROM sc_reparation) AS classees "
            "WHERE rang_recent > ?)",
            {kReparationsGardeesParBloc});
        oRetirees = avant - compter();
    });
    return oRetirees;
}

// What a repair needs to know of a segment besides its blocks: the account goes into the
// allocation, the authorisation and the proof check, and the source is barred from receiving the
// block.
struct ReparationBlocs::Segment {
    std::string id;
    std::string compte;
    std::string source;
};

ReparationBlocs::ReparationBlocs(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, CiblesConnectees& ioCibles,
                                 const ReglagesReparation& iReglages, std::int64_t iGraceDeconnexion)
    : mServeur(iServeur), mMagasin(ioMagasin), mCibles(ioCibles), mReglages(iReglages),
      mGraceDeconnexion(iGraceDeconnexion) {}

// Moves the record of one block from iAncienne to the target that proves it holds the rebuilt
// copy. It chooses the targets, records an allocation, orders the rebuild, checks the proof, then
// switches the record in a transaction. Failures are raised to reparerSegment; until the switch
// sc_bloc is untouched, so the block stays marked as lost.
void ReparationBlocs::reparerBloc(const Segment& iSegment, std::int64_t iRang, const std::string& iCondensat,
                                  std::int64_t iTaille, const std::string& iAncienne) {
    auto& base = mMagasin.base();
    // Lost blocks are not left out of this query, so iAncienne counts as a holder and is not
    // chosen again, even if it is back.
    std::set<std::string> detentrices;
    for (const auto& ligne : base.executeEtCharge("SELECT id_cible FROM sc_bloc WHERE id_segment = ?", {iSegment.id}))
        detentrices.insert(ligne.texte("id_cible"));
    std::vector<CibleJoignable> libres;
    for (auto& cible : ciblesJoignables(mMagasin, mCibles))
        if (!detentrices.contains(cible.id)) libres.push_back(std::move(cible));
    if (libres.empty())
        throw ErreurTraitement({.titre = "Aucune cible connectée ne peut reconstruire le bloc",
                                .details = "Le bloc est reconstruit par une cible qui ne détient aucun bloc du segment.",
                                .publiques = Json{{"id_segment", iSegment.id}, {"rang", iRang}},
                                .specialisation = CodeErreur::allocationPasAssezDeCibles});
    // One generator per thread, since several workers may be here at the same time; the shuffle
    // spreads the rebuilding work and the new copies over the free targets.
    static thread_local std::mt19937_64 sAlea{std::random_device{}()};
    std::shuffle(libres.begin(), libres.end(), sAlea);
    const auto reparatrice = libres.front().id;

    // The rebuilding target stores through its peers' listener: it comes last among the candidates.
    std::vector<CibleAllouee> candidates;
    // Starting at 1 and wrapping round puts index 0, the rebuilding target, last: four free
    // targets are visited as 1, 2, 3, 0, and a single one as 0. The source and the targets short
    // of space are skipped as candidates, but either may still be the rebuilding target, which can
    // rebuild a block without storing it.
    for (std::size_t i = 1; i <= libres.size(); ++i) {
        const auto& cible = libres[i % libres.size()];
        if (cible.id == iSegment.source || cible.espaceLibre < iTaille) continue;
        candidates.push_back({.id = cible.id, .adresse = cible.adresse, .port = cible.port});
        if (candidates.size() == 1 + kMaxAlternatives) break;
    }
    if (candidates.empty())
        throw ErreurTraitement({.titre = "Aucune cible ne peut recevoir le bloc reconstruit",
                                .details = "Le bloc doit aller sur une cible connectée, avec assez d'espace libre, qui "
                                           "ne détient aucun bloc du segment et n'est pas l'agent qui l'a sauvegardé.",
                                .publiques = Json{{"id_segment", iSegment.id}, {"rang", iRang}, {"taille", iTaille}},
                                .specialisation = CodeErreur::allocationBlocTropGros});
    std::vector<std::string> ids;
    Json cibles = Json::array();
    for (const auto& candidate : candidates) {
        ids.push_back(candidate.id);
        cibles.push_back(candidate.versJson());
    }
    // Each attempt has a group of its own, holding this block alone: hence rank 0 in the
    // allocation, while the order below carries the block's rank in the segment.
    const auto groupe = uuidAleatoire();
    // Settled from the start: the block already counts against the quota through its record. The
    // allocation names the candidates, so that the clean-up reclaims a copy one of them kept
    // without the server learning of it.
    base.executeEtCharge(
        "INSERT INTO sc_allocation (grp_alloc, rang, compte, condensat, taille, expiration, cibles, soldee) "
        "VALUES (?, 0, ?, ?, ?, ?, ?, 1)",
        {groupe, iSegment.compte, iCondensat, iTaille, maintenant() + bailAllocation(mServeur), Codec::encoder(Json(ids))});
    const auto description = decrireSegment(mServeur, mMagasin, iSegment.compte, iSegment.id);
    const Json ordre{{"index", iRang},
                     {"condensat", iCondensat},
                     {"autorisation", autorisationStockage(mServeur, iCondensat, iTaille, groupe, iSegment.compte, ids)},
                     {"cibles_autorisees", std::move(cibles)}};
    TRACE_INFO("Reconstruction du bloc {} du segment {} (perdu sur {}) confiée à la cible {}.", iRang, iSegment.id,
               iAncienne, reparatrice);
    // This worker waits here for up to ten minutes. No transaction is open meanwhile, so the
    // segment may change, which is why its state is checked again below.
    const auto reponse = mCibles.appeler(reparatrice, valeur(AccesServeurStockage::corrigerPerteBloc),
                                         Json{{"segment", Json{{"blocs", description.at("blocs")},
                                                               {"quantite_parite", description.at("quantite_parite")},
                                                               {"taille", description.at("taille")}}},
                                              {"bloc_a_corriger", ordre}},
                                         {}, kDelaiCorrection);
    // An answer that is not an object, or that has no proof, becomes a null value and is refused
    // by the same test as a proof of the wrong type.
    const auto texte = reponse.json.is_object() ? reponse.json.value("preuve_stockage", Json()) : Json();
    if (!texte.is_string())
        throw ErreurSecurite({.titre = "La cible n'a pas rendu de preuve de stockage du bloc reconstruit",
                              .publiques = Json{{"cible", reparatrice}},
                              .specialisation = CodeErreur::authJetonAutreErreur});
    const auto preuve = verifierPreuve(mServeur, mMagasin, texte.get<std::string>(), iSegment.compte);
    // A valid proof may still concern something else: it must name one of the candidates, this
    // hash and this size. The target recorded below is the one in the proof, which may differ from
    // reparatrice.
    if (std::ranges::find(ids, preuve.cible) == ids.end() || preuve.condensat != iCondensat || preuve.taille != iTaille)
        throw ErreurSecurite({.titre = "Le jeton fourni par la cible n'est pas valide",
                              .details = "La preuve ne correspond pas au bloc reconstruit ou à ses cibles candidates.",
                              .publiques = Json{{"cible", preuve.cible}, {"bloc", iCondensat}},
                              .specialisation = CodeErreur::telPreuveMauvaisCond});

    base.enTransaction([&] {
        const std::vector<ValeurSQL> copie{iSegment.id, iRang, iAncienne, iCondensat};
        // The old record must still be there, and the new target must have received no block of
        // the segment meanwhile, or the loss of that one target would cost two blocks. The throw
        // comes before the writes, so the records stay as they were found.
        if (base.executeEtCharge("SELECT 1 AS u FROM sc_bloc WHERE id_segment = ? AND rang = ? AND id_cible = ? AND "
                                 "condensat = ?",
                                 copie)
                .empty() ||
            !base.executeEtCharge("SELECT 1 AS u FROM sc_bloc WHERE id_segment = ? AND id_cible = ?",
                                  {iSegment.id, preuve.cible})
                 .empty())
            throw ErreurTraitement({.titre = "Le segment a changé pendant la reconstruction du bloc",
                                    .publiques = Json{{"id_segment", iSegment.id}, {"rang", iRang}}});
        // Clearing perte makes the block count as sound in the next round; the audit columns are
        // reset because they describe the copy on the old target.
        base.executeEtCharge(
            "UPDATE sc_bloc SET id_cible = ?, preuve = ?, perte = NULL, audit_succes = NULL, audit_echec = NULL, "
            "echecs_consecutifs = 0, auditeur = NULL WHERE id_segment = ? AND rang = ? AND id_cible = ? AND "
            "condensat = ?",
            {preuve.cible, texte.get<std::string>(), iSegment.id, iRang, iAncienne, iCondensat});
        // The old copy goes unless another segment still records the same block there; the new
        // target's copy is never deleted as an old or given-up one.
        if (base.executeEtCharge("SELECT 1 AS u FROM sc_bloc WHERE condensat = ? AND id_cible = ?",
                                 {iCondensat, iAncienne})
                .empty())
            base.executeEtCharge(
                "INSERT INTO sc_copie_remplacee (condensat, id_cible, depuis) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                {iCondensat, iAncienne, maintenant()});
        // For example, a block moved from A to B and later rebuilt on A: the entry asking for the
        // deletion of A's copy must go, since that copy is the recorded one again.
        base.executeEtCharge("DELETE FROM sc_copie_remplacee WHERE condensat = ? AND id_cible = ?",
                             {iCondensat, preuve.cible});
        base.executeEtCharge("DELETE FROM sc_bloc_abandonne WHERE condensat = ? AND id_cible = ?",
                             {iCondensat, preuve.cible});
        // The free space is lowered at once so that later choices take the block into account: for
        // a block of 30, 100 becomes 70, while 20 becomes 0 rather than a negative figure.
        base.executeEtCharge("UPDATE sc_cible SET espace_libre = CASE WHEN espace_libre > ? THEN espace_libre - ? ELSE 0 END "
                             "WHERE id_agent = ?",
                             {iTaille, iTaille, preuve.cible});
        base.executeEtCharge(
            "INSERT INTO sc_reparation (horodatage, id_segment, rang, condensat, ancienne_cible, nouvelle_cible, "
            "reparateur, reussie) VALUES (?, ?, ?, ?, ?, ?, ?, 1)",
            {maintenant(), iSegment.id, iRang, iCondensat, iAncienne, preuve.cible, reparatrice});
    });
    TRACE_INFO("Bloc {} du segment {} reconstruit sur la cible {}.", iRang, iSegment.id, preuve.cible);
}

// Repairs the lost blocks of one segment in rank order. A failure is recorded and the next block
// is tried; once the budget is spent, the remaining blocks stay marked as lost for a later round.
void ReparationBlocs::reparerSegment(const Segment& iSegment, std::int64_t& ioBudget, std::mutex& ioVerrou,
                                     Json& ioRapport) {
    for (const auto& ligne : mMagasin.base().executeEtCharge(
             "SELECT rang, condensat, taille, id_cible FROM sc_bloc WHERE id_segment = ? AND perte IS NOT NULL "
             "ORDER BY rang",
             {iSegment.id})) {
        {
            // The budget is taken before the attempt, so failures count too: with 2, one failure
            // and one success use it up for all the workers. The lock covers the counter alone,
            // because holding it during a rebuild would make the workers wait for one another.
            std::lock_guard verrou(ioVerrou);
            if (ioBudget <= 0) return;
            --ioBudget;
        }
        const auto rang = ligne.entier("rang");
        try {
            reparerBloc(iSegment, rang, ligne.texte("condensat"), ligne.entier("taille"), ligne.texte("id_cible"));
            std::lock_guard verrou(ioVerrou);
            ioRapport["reparations_reussies"] = ioRapport["reparations_reussies"].get<std::int64_t>() + 1;
        } catch (const std::exception& e) {
            const auto texte = texteErreur(e);
            TRACE_AVERTISSEMENT("Échec de la reconstruction du bloc {} du segment {} : {}", rang, iSegment.id, texte);
            // The new target and the rebuilder are left out of the row, as the failure may come
            // before either is chosen.
            mMagasin.base().executeEtCharge(
                "INSERT INTO sc_reparation (horodatage, id_segment, rang, condensat, ancienne_cible, reussie, erreur) "
                "VALUES (?, ?, ?, ?, ?, 0, ?)",
                {maintenant(), iSegment.id, rang, ligne.texte("condensat"), ligne.texte("id_cible"), texte});
            std::lock_guard verrou(ioVerrou);
            ioRapport["reparations_echouees"] = ioRapport["reparations_echouees"].get<std::int64_t>() + 1;
            ioRapport["echecs"].push_back(Json{{"id_segment", iSegment.id}, {"rang", rang}, {"exp", texte}});
        }
    }
}

// An entry of sc_copie_remplacee is removed once the target reports the copy deleted, or when the
// block is found recorded there again. Targets that are not connected keep their entries for a
// later call.
void ReparationBlocs::supprimerCopiesRemplacees(Json& ioRapport) {
    auto& base = mMagasin.base();
    std::set<std::string> enAttente;
    for (const auto& ligne : base.executeEtCharge("SELECT DISTINCT id_cible FROM sc_copie_remplacee"))
        enAttente.insert(ligne.texte("id_cible"));
    for (const auto& idCible : mCibles.connectees()) {
        if (!enAttente.contains(idCible)) continue;
        std::string apres;
        while (true) {
            const auto lignes = base.executeEtCharge(
                "SELECT condensat FROM sc_copie_remplacee WHERE id_cible = ? AND condensat > ? ORDER BY condensat "
                "LIMIT ?",
                {idCible, apres, static_cast<std::int64_t>(kCopiesParSuppression)});
            if (lignes.empty()) break;
            // The cursor moves past the whole page before any deletion, so entries the target does
            // not report as deleted are not read again in this call and the loop comes to an end.
            apres = lignes.back().texte("condensat");
            std::vector<std::string> blocs;
            for (const auto& ligne : lignes) {
                const auto condensat = ligne.texte("condensat");
                // Recorded there again since (a later repair or backup): kept.
                if (!base.executeEtCharge("SELECT 1 AS u FROM sc_bloc WHERE condensat = ? AND id_cible = ?",
                                          {condensat, idCible})
                         .empty()) {
                    base.executeEtCharge("DELETE FROM sc_copie_remplacee WHERE condensat = ? AND id_cible = ?",
                                         {condensat, idCible});
                    continue;
                }
                blocs.push_back(condensat);
            }
            // Every entry of this page was dropped as recorded again; later pages may still hold
            // copies to delete.
            if (blocs.empty()) continue;
            CiblesConnectees::SuppressionBlocs suppression;
            try {
                suppression = mCibles.supprimerBlocs(idCible, blocs);
            } catch (const std::exception& e) {
                // Refused or malformed: the target's copies stay pending, the round goes on.
                TRACE_AVERTISSEMENT("Suppression de {} copies remplacées refusée par la cible {} : {}", blocs.size(),
                                    idCible, texteErreur(e));
                break;
            }
            // Only the ids the target reports are forgotten; one it leaves out stays pending.
            base.enTransaction([&] {
                for (const auto& id : suppression.supprimes) {
                    base.executeEtCharge("DELETE FROM sc_copie_remplacee WHERE condensat = ? AND id_cible = ?",
                                         {id, idCible});
                    ioRapport["copies_supprimees"] = ioRapport["copies_supprimees"].get<std::int64_t>() + 1;
                }
            });
        }
    }
    // This method runs twice in a round: the deletions add up over both passes, while this count
    // is overwritten and so gives the state after the last one.
    ioRapport["copies_en_attente"] =
        base.executeEtCharge("SELECT COUNT(*) AS n FROM sc_copie_remplacee").front().entier("n");
}

// The lock on mTour is held for the whole round, so a second caller on the same object waits
// instead of rebuilding the same blocks at the same time.
Json ReparationBlocs::executerTour() {
    std::lock_guard verrou(mTour);
    auto& base = mMagasin.base();
    // The listing below relies on the losses already recorded, so they are brought up to date
    // first.
    actualiserPertesDeconnexion(mMagasin, mGraceDeconnexion);
    Json rapport{{"segments_degrades", 0},     {"reparations_reussies", 0}, {"reparations_echouees", 0},
                 {"echecs", Json::array()},    {"irrecuperables", Json::array()},
                 {"copies_supprimees", 0},      {"copies_en_attente", 0}};
    // Targets back since the last round first: their old copies go before new work.
    supprimerCopiesRemplacees(rapport);

    std::vector<Segment> segments;
    // necessaires is the number of blocks less the parity. With 14 blocks and a parity of 4, 10
    // are needed: a segment with 11 sound blocks has a margin of 1 and comes before one with 13,
    // whose margin is 3, so that a limited budget goes first where the next loss hurts most.
    for (const auto& ligne : base.executeEtCharge(
             "SELECT id, compte, source, necessaires, sains, joignables FROM ("
             "SELECT s.id, s.compte, s.source, COUNT(*) AS blocs, COUNT(*) - s.quantite_parite AS necessaires, "
             "SUM(CASE WHEN b.perte IS NULL THEN 1 ELSE 0 END) AS sains, "
             "SUM(CASE WHEN b.perte IS NULL AND b.id_cible IN (SELECT id_agent FROM sc_cible WHERE connectee = 1) "
             "THEN 1 ELSE 0 END) AS joignables "
             "FROM sc_segment s JOIN sc_bloc b ON b.id_segment = s.id GROUP BY s.id) AS etats "
             "WHERE sains < blocs ORDER BY sains - necessaires, sains, id")) {
        rapport["segments_degrades"] = rapport["segments_degrades"].get<std::int64_t>() + 1;
        // The test is on reachable blocks, not on sound ones: with 12 sound, 9 of them connected,
        // and 10 needed, the segment is reported in this round but can be repaired once targets
        // return.
        if (ligne.entier("joignables") < ligne.entier("necessaires")) {
            // No rebuild from fewer blocks than k: the segment is left as it is and reported.
            TRACE_ERREUR("Segment {} irrécupérable : {} blocs sains dont {} joignables, pour {} nécessaires.",
                         ligne.texte("id"), ligne.entier("sains"), ligne.entier("joignables"),
                         ligne.entier("necessaires"));
            rapport["irrecuperables"].push_back(Json{{"id_segment", ligne.texte("id")},
                                                     {"sains", ligne.entier("sains")},
                                                     {"joignables", ligne.entier("joignables")},
                                                     {"necessaires", ligne.entier("necessaires")}});
            continue;
        }
        segments.push_back({.id = ligne.texte("id"), .compte = ligne.texte("compte"), .source = ligne.texte("source")});
    }

    // Workers take whole segments: the blocks of one segment are rebuilt one after the other,
    // each on a target distinct from all the segment's others.
    std::int64_t budget = mReglages.parTour;
    std::mutex verrouRapport;
    std::atomic<std::size_t> suivant = 0;
    auto travailler = [&] {
        // The atomic counter gives each index to one worker, so two of them never work on the same
        // segment.
        for (auto i = suivant++; i < segments.size(); i = suivant++) reparerSegment(segments[i], budget, verrouRapport, rapport);
    };
    {
        const ContexteCorrelation contexte = propagerCorrelationId();
        std::vector<std::future<void>> aides;
        // A setting of 4 with 3 segments gives 3 workers, this thread included, hence two helpers.
        // With no segment no helper starts and the direct call returns at once.
        const auto nombre = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(1, mReglages.simultanees)),
                                                  segments.size());
        for (std::size_t t = 1; t < nombre; ++t) aides.push_back(std::async(std::launch::async, contexte.lier(travailler)));
        travailler();
        // The helpers hold references to local variables, so they must end before the report is
        // read below without the lock; get() also rethrows an exception that escaped a helper.
        for (auto& aide : aides) aide.get();
    }
    // This second pass takes the copies that the repairs of this round have just replaced.
    supprimerCopiesRemplacees(rapport);
    if (const auto retirees = elaguerHistoriqueReparations(mMagasin, maintenant()); retirees > 0)
        TRACE_INFO("Historique des réparations : {} entrées anciennes retirées.", retirees);
    TRACE_INFO("Réparation : {} segments dégradés, {} blocs reconstruits, {} échecs, {} irrécupérables, {} copies "
               "remplacées supprimées, {} en attente.",
               rapport["segments_degrades"].get<std::int64_t>(), rapport["reparations_reussies"].get<std::int64_t>(),
               rapport["reparations_echouees"].get<std::int64_t>(), rapport["irrecuperables"].size(),
               rapport["copies_supprimees"].get<std::int64_t>(), rapport["copies_en_attente"].get<std::int64_t>());
    return rapport;
}

}  // namespace olvex::sc
