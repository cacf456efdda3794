/*
 * Runs the audit rounds that find lost copies of blocks and keeps the loss marks in sc_bloc up to
 * date. A round first refreshes the losses due to absent holders, samples the copies audited
 * longest ago, gives each to a reachable target other than its holder, and sends these assignments
 * in batches from several threads. The answers are gathered in memory and written in one
 * transaction once the threads are done, so the round keeps no transaction open during its network
 * calls. Batches refer to copies by index, so neither vector may change while the threads run.
 */
#include "audit_sc.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "commun/correlation_id.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "reseau/routes.hpp"
#include "autorisations_sc.hpp"

namespace olvex::sc {
namespace {

// A challenge fetches every listed block once over HTTPS.
constexpr double kDelaiChallenge = 300.0;
// A larger share is split over several challenges, so one failed call loses at most this many
// outcomes.
constexpr std::size_t kBlocsParChallenge = 100;
constexpr std::size_t kChallengesSimultanes = 8;

// A snapshot of an sc_bloc row, taken before the network calls. The segment, rank, holder and
// condensat find that row again when the outcome is written.
struct CopieAuditee {
    std::string idSegment;
    std::int64_t rang = 0;
    std::string condensat;
    std::int64_t taille = 0;
    std::string detentrice;
    std::string compte;
    // The last auditor before this round, empty when the copy had none.
    std::string auditrice;
};

struct Challenge {
    std::string auditrice;
    // Indices into the round's list of copies, in the order the blocks are sent.
    std::vector<std::size_t> copies;
    // One outcome per copy, or nothing when the auditor gave no usable answer.
    std::optional<std::vector<std::string>> issues;
};

// An answer is taken whole or not at all, because outcomes are matched to copies by position
// alone. Two outcomes for three blocks, or one unknown word, give nullopt, and the challenge then
// counts as failed.
std::optional<std::vector<std::string>> lireIssues(const Json& iReponse, std::size_t iNombre) {
    if (!iReponse.is_array() || iReponse.size() != iNombre) return std::nullopt;
    std::vector<std::string> oIssues;
    for (const auto& issue : iReponse) {
        if (!issue.is_string()) return std::nullopt;
        const auto texte = issue.get<std::string>();
        if (texte != "succes" && texte != "blocCompromis" && texte != "autreErreur") return std::nullopt;
        oIssues.push_back(texte);
    }
    return oIssues;
}

}  // namespace

// A target must be both in the live connection list and marked connected with an address in
// sc_cible, so a row whose flag has outlived its connection is dropped.
std::vector<CibleJoignable> ciblesJoignables(MagasinSC& ioMagasin, const CiblesConnectees& iCibles) {
    const auto connectees = iCibles.connectees();
    const std::set<std::string> enLigne(connectees.begin(), connectees.end());
    std::vector<CibleJoignable> oCibles;
    for (const auto& ligne : ioMagasin.base().executeEtCharge(
             "SELECT id_agent, hote, port, espace_libre FROM sc_cible WHERE connectee = 1 AND port > 0 AND hote <> '' "
             "ORDER BY id_agent"))
        if (enLigne.contains(ligne.texte("id_agent")))
            oCibles.push_back({.id = ligne.texte("id_agent"),
                               .adresse = ligne.texte("hote"),
                               .port = ligne.entier("port"),
                               .espaceLibre = ligne.entier("espace_libre")});
    return oCibles;
}

// Only marks that are NULL or 'deconnexion' change, so losses found by audits are left alone. A
// holder with no departure time counts as having left just now, and one with no row in sc_cible
// counts as gone at once. With a grace of 100 at instant 1000, a departure at 901 is still
// tolerated and one at 900 is not.
void actualiserPertesDeconnexion(MagasinSC& ioMagasin, std::int64_t iGrace) {
    auto& base = ioMagasin.base();
    const auto instant = maintenant();
    base.enTransaction([&] {
        base.executeEtCharge(
            "UPDATE sc_bloc SET perte = 'deconnexion' WHERE perte IS NULL AND id_cible NOT IN "
            "(SELECT id_agent FROM sc_cible WHERE connectee = 1 OR COALESCE(deconnectee_depuis, ?) > ?)",
            {instant, instant - iGrace});
        base.executeEtCharge(
            "UPDATE sc_bloc SET perte = NULL WHERE perte = 'deconnexion' AND id_cible IN "
            "(SELECT id_agent FROM sc_cible WHERE connectee = 1)");
    });
}

AuditBlocs::AuditBlocs(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, CiblesConnectees& ioCibles,
                       const ReglagesAudit& iReglages)
    : mServeur(iServeur), mMagasin(ioMagasin), mCibles(ioCibles), mReglages(iReglages) {}

Json AuditBlocs::executerTour() {
    std::lock_guard verrou(mTour);
    auto& base = mMagasin.base();
    // Must come before the sampling: a returned holder's copies lose their 'deconnexion' mark
    // here, and the query below passes over copies that still bear it.
    actualiserPertesDeconnexion(mMagasin, mReglages.graceDeconnexion);
    const auto joignables = ciblesJoignables(mMagasin, mCibles);
    std::map<std::string, const CibleJoignable*, std::less<>> parId;
    for (const auto& cible : joignables) parId[cible.id] = &cible;

    // The copies audited least recently first; a copy an auditor found damaged stays lost.
    std::vector<CopieAuditee> copies;
    // The sort key is the later of the two audit times, or 0 for a copy never audited, which puts
    // it first: a success at 100 and a failure at 250 give 250. Copies marked 'echecs' stay in the
    // sample because a later success can clear that mark. The limit applies before the
    // reachability test below, so a round may audit fewer copies than echantillon.
    for (const auto& ligne : base.executeEtCharge(
             "SELECT b.id_segment, b.rang, b.condensat, b.taille, b.id_cible, s.compte, COALESCE(b.auditeur, '') AS "
             "auditeur FROM sc_bloc b JOIN sc_segment s ON s.id = b.id_segment "
             "WHERE (b.perte IS NULL OR b.perte = 'echecs') "
             "AND b.id_cible IN (SELECT id_agent FROM sc_cible WHERE connectee = 1) "
             "ORDER BY CASE WHEN COALESCE(b.audit_succes, 0) > COALESCE(b.audit_echec, 0) THEN COALESCE(b.audit_succes, 0) "
             "ELSE COALESCE(b.audit_echec, 0) END, random() LIMIT ?",
             {mReglages.echantillon})) {
        // This test is also what lets parId.at() find the holder later without throwing.
        if (!parId.contains(ligne.texte("id_cible"))) continue;
        copies.push_back({.idSegment = ligne.texte("id_segment"),
                          .rang = ligne.entier("rang"),
                          .condensat = ligne.texte("condensat"),
                          .taille = ligne.entier("taille"),
                          .detentrice = ligne.texte("id_cible"),
                          .compte = ligne.texte("compte"),
                          .auditrice = ligne.texte("auditeur")});
    }

    // Each copy goes to a target other than its holder, and other than its last auditor when
    // another one is connected.
    static thread_local std::mt19937_64 sAlea{std::random_device{}()};
    std::map<std::string, std::vector<std::size_t>> parAuditrice;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        std::vector<std::string> possibles;
        for (const auto& cible : joignables)
            if (cible.id != copies[i].detentrice) possibles.push_back(cible.id);
        // With A, B and C reachable, a copy held by A and last audited by B goes to C; with only A
        // and B it goes to B again.
        if (possibles.size() > 1) std::erase(possibles, copies[i].auditrice);
        // Only the holder is reachable: the copy is left out and its audit times stay as they
        // were, so it keeps its early place in the next rounds.
        if (possibles.empty()) continue;
        parAuditrice[possibles[std::uniform_int_distribution<std::size_t>(0, possibles.size() - 1)(sAlea)]].push_back(i);
    }
    std::vector<Challenge> challenges;
    for (auto& [auditrice, indices] : parAuditrice)
        for (std::size_t debut = 0; debut < indices.size(); debut += kBlocsParChallenge)
            challenges.push_back(
                {.auditrice = auditrice,
                 .copies = std::vector<std::size_t>(indices.begin() + static_cast<std::ptrdiff_t>(debut),
                                                    indices.begin() + static_cast<std::ptrdiff_t>(
                                                                          std::min(indices.size(), debut + kBlocsParChallenge)))});

    const std::string methode(valeur(AccesServeurStockage::challengeStockage));
    // The atomic increment gives each index to a single thread, so a thread can fill its
    // challenge's issues without a lock.
    std::atomic<std::size_t> suivant = 0;
    auto travailler = [&] {
        for (auto c = suivant++; c < challenges.size(); c = suivant++) {
            auto& challenge = challenges[c];
            Json blocs = Json::array();
            for (const auto i : challenge.copies) {
                const auto& copie = copies[i];
                const auto& detentrice = *parId.at(copie.detentrice);
                blocs.push_back(Json{{"condensat", copie.condensat},
                                     {"taille", copie.taille},
                                     {"id_cible", copie.detentrice},
                                     {"adresse", detentrice.adresse},
                                     {"port_stockage", detentrice.port},
                                     {"autorisation", autorisationLecture(mServeur, copie.condensat, copie.taille,
                                                                          copie.compte, copie.detentrice)}});
            }
            // A failed call leaves issues empty, and nothing is held against the holders: the
            // fault may lie with the auditor or the link to it.
            try {
                const auto reponse = mCibles.appeler(challenge.auditrice, methode, Json{{"blocs", std::move(blocs)}}, {},
                                                     kDelaiChallenge);
                challenge.issues = lireIssues(reponse.json, challenge.copies.size());
                if (!challenge.issues)
                    TRACE_AVERTISSEMENT("La cible {} a répondu au challenge de stockage par un document invalide.",
                                        challenge.auditrice);
            } catch (const std::exception& e) {
                const auto* probleme = dynamic_cast<const Probleme*>(&e);
                TRACE_AVERTISSEMENT("Le challenge de stockage confié à la cible {} a échoué : {}", challenge.auditrice,
                                    probleme ? probleme->versLog() : std::string(e.what()));
            }
        }
    };
    {
        const ContexteCorrelation contexte = propagerCorrelationId();
        std::vector<std::future<void>> aides;
        // Starts at 1 because the calling thread takes a share: 3 challenges need 2 helpers, 8 or
        // more need 7, and a single one needs none.
        for (std::size_t t = 1; t < std::min(kChallengesSimultanes, challenges.size()); ++t)
            aides.push_back(std::async(std::launch::async, contexte.lier(travailler)));
        travailler();
        // get() waits for each helper and rethrows what escaped it; the issues may be read only
        // after this.
        for (auto& aide : aides) aide.get();
    }

    std::int64_t audites = 0, succes = 0, compromis = 0, autres = 0, echoues = 0;
    const auto instant = maintenant();
    // Per holder: whether every copy audited this round came back intact.
    std::map<std::string, bool> detentrices;
    base.enTransaction([&] {
        for (const auto& challenge : challenges) {
            if (!challenge.issues) {
                ++echoues;
                continue;
            }
            for (std::size_t j = 0; j < challenge.copies.size(); ++j) {
                const auto& copie = copies[challenge.copies[j]];
                const auto& issue = (*challenge.issues)[j];
                // The order follows the placeholders: the first two values are for SET, the last
                // four for kCopie.
                std::vector<ValeurSQL> parametres{instant, challenge.auditrice, copie.idSegment, copie.rang,
                                                  copie.detentrice, copie.condensat};
                ++audites;
                // The copy is named whole: a repair that moved it meanwhile keeps its new record.
                constexpr std::string_view kCopie =
                    " WHERE id_segment = ? AND rang = ? AND id_cible = ? AND condensat = ?";
                if (issue == "succes") {
                    ++succes;
                    base.executeEtCharge(std::string("UPDATE sc_bloc SET audit_succes = ?, echecs_consecutifs = 0, "
                                                     "auditeur = ?, perte = CASE WHEN perte = 'echecs' THEN NULL "
                                                     "ELSE perte END") + std::string(kCopie),
                                         parametres);
                    // try_emplace does not overwrite, so one bad copy earlier in the round keeps
                    // its holder at false whatever succeeds afterwards, while the plain assignment
                    // for failures replaces an earlier true.
                    detentrices.try_emplace(copie.detentrice, true);
                    continue;
                }
                detentrices[copie.detentrice] = false;
                if (issue == "blocCompromis") {
                    ++compromis;
                    TRACE_AVERTISSEMENT("Bloc {} du segment {} compromis sur la cible {} (audité par {}).", copie.rang,
                                        copie.idSegment, copie.detentrice, challenge.auditrice);
                    base.executeEtCharge(std::string("UPDATE sc_bloc SET audit_echec = ?, echecs_consecutifs = "
                                                     "echecs_consecutifs + 1, auditeur = ?, perte = 'compromis'") +
                                             std::string(kCopie),
                                         parametres);
                    continue;
                }
                ++autres;
                // The threshold goes in after the first two values, since its placeholder stands
                // in SET, before those of kCopie. SQL reads the old count on the right-hand side,
                // hence the + 1: a copy at 4 failures reaches 5 and is marked 'echecs', unless it
                // already bears a mark.
                parametres.insert(parametres.begin() + 2, kEchecsAvantPerte);
                base.executeEtCharge(std::string("UPDATE sc_bloc SET audit_echec = ?, echecs_consecutifs = "
                                                 "echecs_consecutifs + 1, auditeur = ?, perte = CASE WHEN perte IS "
                                                 "NULL AND echecs_consecutifs + 1 >= ? THEN 'echecs' ELSE perte END") +
                                         std::string(kCopie),
                                     parametres);
            }
        }
        // A holder is counted once per round: twelve failed copies add 1 to its
        // echecs_consecutifs, and one failed copy among intact ones prevents the reset.
        for (const auto& [id, intacte] : detentrices)
            base.executeEtCharge(intacte ? "UPDATE sc_cible SET audit_succes = ?, echecs_consecutifs = 0 WHERE id_agent = ?"
                                         : "UPDATE sc_cible SET audit_echec = ?, echecs_consecutifs = "
                                           "echecs_consecutifs + 1 WHERE id_agent = ?",
                                 {instant, id});
    });
    // Counts the marks of the whole store, whatever their cause, and not just this round's.
    const auto pertes = base.executeEtCharge("SELECT COUNT(*) AS n FROM sc_bloc WHERE perte IS NOT NULL").front().entier("n");
    TRACE_INFO("Audit du stockage : {} blocs audités, {} intacts, {} compromis, {} autres erreurs, {} challenges "
               "échoués ; {} blocs perdus.",
               audites, succes, compromis, autres, echoues, pertes);
    return Json{{"blocs_audites", audites}, {"succes", succes},           {"compromis", compromis},
                {"autres_erreurs", autres}, {"challenges_echoues", echoues}, {"pertes", pertes}};
}

}  // namespace olvex::sc
