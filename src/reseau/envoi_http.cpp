/*
 * Sends POST requests and retries those that failed before anything was sent. `envoyer` loops and
 * sleeps in the calling thread; `envoyerParLot` splits its requests into groups, each with an
 * `Etat` and a thread running `conduireLot`, which drives the group's transfers on one multi
 * handle and settles one promise per request. Meanwhile the caller reads the progress or sets
 * flags through atomics. `AvisLots` wakes the caller, and the `pilote` pointer, guarded by its
 * mutex, lets the caller wake the driver.
 */
#include "reseau/envoi_http.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <thread>

#include "commun/coeurs.hpp"
#include "commun/probleme.hpp"
#include "commun/reserve_threads.hpp"
#include "commun/traces.hpp"
#include "reseau/essais.hpp"
#include "reseau/pilote_multi.hpp"
#include "reseau/reserve_multi.hpp"

namespace olvex {
namespace {

using Horloge = std::chrono::steady_clock;

// The longest wait the driver asks for between two rounds, so flags and retry times are looked at
// again even when the network is silent.
constexpr std::chrono::milliseconds kTour{100};

// One thread per block of the default code (5 + 3): each encrypts and sends its own block. More
// would only split a segment's blocks finer than its destinations.
constexpr std::size_t kMaxGroupes = 8;

std::chrono::duration<double> secondes(double iSecondes) { return std::chrono::duration<double>(iSecondes); }

void tracerNouvelEssai(std::string_view iUrl, const EchecTransport& iEchec, int iRang, const Essais& iEssais,
                       double iPause) {
    TRACE_AVERTISSEMENT("Nouvel essai {} sur {} de l'appel à {} dans {} s, la requête n'ayant pas pu être envoyée : {}",
                        iRang, iEssais.accTotal(), iUrl, iPause, iEchec.what());
}

std::optional<AuthentificationJWT> authentification(const std::optional<std::string>& iJeton) {
    if (!iJeton || iJeton->empty()) return std::nullopt;
    return AuthentificationJWT(*iJeton);
}

}  // namespace

ReponseClient envoyer(std::string_view iUrl, ChampsRequete iContenu, const OptionsEnvoi& iOptions) {
    const Essais essais = Essais::standard(iOptions.nEssais, iOptions.delaiAttente);
    RequeteHttp requete{.url = std::string(iUrl),
                        .champs = std::move(iContenu),
                        .json = iOptions.json ? std::optional(Codec::encoder(*iOptions.json)) : std::nullopt,
                        .authentification = authentification(iOptions.jetonSecurite),
                        .echeance = iOptions.echeance,
                        .certifPrive = std::nullopt};
    if (iOptions.certAC) requete.certifPrive = AdaptateurCertifPrive{*iOptions.certAC, iOptions.nomCertDest};

    for (int rang = 1;; ++rang) {
        try {
            return ReponseClient::ouvrir(requete, iOptions.flux);
        } catch (const EchecTransport& e) {
            // A failure after sending began is thrown at once, since the server may already have
            // acted on the POST. `rang` is the number of the retry to come: with 5 retries,
            // failures 1 to 5 lead to a new attempt and the sixth is thrown.
            if (!e.accAvantEnvoi() || rang > essais.accTotal()) throw;
            const double pause = essais.pauseAvantEssai(rang);
            tracerNouvelEssai(iUrl, e, rang, essais, pause);
            std::this_thread::sleep_for(secondes(pause));
        }
    }
}

struct LotEnvoi::Etat {
    // What the caller may read or ask of one transfer while the driver runs it.
    struct Partage {
        // Counts every failed attempt, the last one included, unlike `Suivi::rang`, which counts
        // retries.
        std::atomic<int> echecs{0};
        // Steady-clock ticks, turned back into a time point by `observer`.
        std::atomic<Horloge::rep> debut{0};
        // 0 while nothing came in this attempt.
        std::atomic<Horloge::rep> vie{0};
        // Set by the caller and read by the driver at each round; it is not cleared, so giving up
        // is final.
        std::atomic<bool> abandon{false};
    };

    explicit Etat(const Essais& iEssais) : essais(iEssais) {}

    // A batch may have no `avis`; its caller then waits on the futures themselves.
    void notifier() const {
        if (avis) avis->notifier();
    }
    void reveiller() {
        // The lock keeps the driver from withdrawing its handle during the wake-up. A null pointer
        // means that the driver has not started or is done; in the first case it will find the
        // flags, set beforehand, when it enters its loop.
        std::lock_guard verrou(mutexPilote);
        if (pilote) pilote->reveiller();
    }

    // The request, the promise and the shared counters of a transfer have the same rank in these
    // three. They are filled before the driver starts and not resized afterwards, as the driver
    // uses them without a lock.
    std::vector<RequeteHttp> requetes;
    std::vector<std::promise<ReponseHttp>> promesses;
    std::unique_ptr<Partage[]> partages;
    std::shared_ptr<AvisLots> avis;
    Essais essais;
    std::atomic<bool> arret{false};
    // The driver's multi handle while it runs, so that a request to stop ends its wait at once.
    std::mutex mutexPilote;
    PiloteMulti* pilote = nullptr;
};

void AvisLots::notifier() {
    {
        std::lock_guard verrou(mMutex);
        mNotifie = true;
    }
    mCondition.notify_all();
}

void AvisLots::attendre(std::chrono::steady_clock::time_point iEcheance) {
    std::unique_lock verrou(mMutex);
    // The flag keeps a notice given before the wait began, so it is not lost. Several notices
    // between two returns merge into one: the caller has to look at all its pending answers after
    // each return, not just one.
    mCondition.wait_until(verrou, iEcheance, [this] { return mNotifie; });
    mNotifie = false;
}

// Not to be asked once `get` has taken the answer, as the future is then no longer valid.
bool LotEnvoi::pret(std::size_t iIndex) const {
    return mResultats.at(iIndex).wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Each value is loaded on its own, so together they are not a snapshot of a single instant.
ObservationTransfert LotEnvoi::observer(std::size_t iIndex) const {
    const auto [groupe, rang] = mPlaces.at(iIndex);
    const auto& partage = mEtats[groupe]->partages[rang];
    ObservationTransfert oObservation{.echecs = partage.echecs.load(),
                                      .debut = Horloge::time_point(Horloge::duration(partage.debut.load())),
                                      .derniereVie = std::nullopt};
    if (const auto vie = partage.vie.load(); vie != 0) oObservation.derniereVie = Horloge::time_point(Horloge::duration(vie));
    return oObservation;
}

void LotEnvoi::abandonner(std::size_t iIndex) {
    const auto [groupe, rang] = mPlaces.at(iIndex);
    // The flag goes first, so that the driver, once woken, finds it. A transfer already concluded
    // is skipped by the driver, and its answer stays as it is.
    mEtats[groupe]->partages[rang].abandon = true;
    mEtats[groupe]->reveiller();
}

namespace {

// Runs every transfer of the batch on one multi handle, restarting those that failed before
// sending anything after their pause, until each promise is kept.
void conduireLot(LotEnvoi::Etat& ioEtat);

}  // namespace

LotEnvoi::~LotEnvoi() {
    // Every driver is told to stop before any is waited for, so the groups wind down together
    // rather than one after the other. The wait itself is needed because the requests borrow bytes
    // that the caller may free once the batch is gone. A moved-from batch has empty lists and does
    // nothing here.
    for (auto& etat : mEtats) {
        etat->arret = true;
        etat->reveiller();
    }
    for (auto& conducteur : mConducteurs) conducteur.wait();
}

namespace {

// The group of each URL: the URLs in the order of their destinations are dealt to the groups in
// turn. With the same destinations from one batch to the next, each group gets the same ones
// again and its driver finds its kept connections.
std::vector<std::size_t> grouperParDestination(const std::vector<std::string>& iUrls) {
    std::vector<std::pair<std::string, std::size_t>> ordre;
    for (std::size_t i = 0; i < iUrls.size(); ++i) ordre.emplace_back(destination(iUrls[i]).value_or(""), i);
    std::ranges::stable_sort(ordre, {}, &std::pair<std::string, std::size_t>::first);
    const std::size_t nombre = std::min(coeursDisponibles(), kMaxGroupes);
    std::vector<std::size_t> oGroupes(iUrls.size());
    // With three groups and destinations c, a, b, a, d, the sorted order is a, a, b, c, d, dealt
    // to groups 0, 1, 2, 0, 1; in the order of the URLs that gives 0, 0, 2, 1, 1. Two requests to
    // the same destination can thus be in different groups.
    for (std::size_t rang = 0; rang < ordre.size(); ++rang) oGroupes[ordre[rang].second] = rang % nombre;
    return oGroupes;
}

}  // namespace

LotEnvoi envoyerParLot(std::vector<std::string> iUrls, std::vector<ChampsRequete> iContenus,
                       const OptionsLot& iOptions) {
    const std::size_t n = iUrls.size();
    if (iContenus.size() != n)
        throw ErreurFatale({.titre = fmt::format("Le nombre d'adresses ({}) ne correspond pas au nombre de contenus ({}).",
                                                 n, iContenus.size())});
    if (iOptions.certAC && iOptions.nomsCertDest.size() != n)
        throw ErreurFatale(
            {.titre = fmt::format("Le nombre d'adresses ({}) ne correspond pas au nombre de noms de serveurs ({}).", n,
                                  iOptions.nomsCertDest.size())});
    if (!iOptions.jetonsSecurite.empty() && iOptions.jetonsSecurite.size() != n)
        throw ErreurFatale({.titre = fmt::format("Le nombre d'adresses ({}) ne correspond pas au nombre de Jetons ({}).",
                                                 n, iOptions.jetonsSecurite.size())});

    const auto groupes = grouperParDestination(iUrls);
    const auto essais = Essais::standard(iOptions.nEssais, iOptions.delaiAttente);
    LotEnvoi oLot;
    oLot.mResultats.resize(n);
    oLot.mPlaces.resize(n);
    // The groups are dealt in turn, so they are numbered from 0 without gaps.
    const std::size_t nombreGroupes = n == 0 ? 0 : *std::ranges::max_element(groupes) + 1;
    for (std::size_t g = 0; g < nombreGroupes; ++g) {
        oLot.mEtats.push_back(std::make_shared<LotEnvoi::Etat>(essais));
        // One notice object serves all the groups, so the caller can wait for whichever answers
        // first.
        oLot.mEtats.back()->avis = iOptions.avis;
    }
    for (std::size_t i = 0; i < n; ++i) {
        RequeteHttp requete{.url = std::move(iUrls[i]),
                            .champs = std::move(iContenus[i]),
                            .json = std::nullopt,
                            .authentification = std::nullopt,
                            .echeance = iOptions.echeance,
                            .certifPrive = std::nullopt};
        if (!iOptions.jetonsSecurite.empty()) requete.authentification = authentification(iOptions.jetonsSecurite[i]);
        if (iOptions.certAC) requete.certifPrive = AdaptateurCertifPrive{*iOptions.certAC, iOptions.nomsCertDest[i]};
        auto& etat = *oLot.mEtats[groupes[i]];
        // Read before the request is added, the size is the rank it is about to take.
        oLot.mPlaces[i] = {groupes[i], etat.requetes.size()};
        etat.requetes.push_back(std::move(requete));
        oLot.mResultats[i] = etat.promesses.emplace_back().get_future();
    }
    for (const auto& etat : oLot.mEtats) {
        // Atomics cannot be moved, so the array is allocated once the group's size is final. The
        // start time is set here so that `observer` gives a sensible one even before the driver's
        // thread has begun.
        etat->partages = std::make_unique<LotEnvoi::Etat::Partage[]>(etat->requetes.size());
        for (std::size_t rang = 0; rang < etat->requetes.size(); ++rang)
            etat->partages[rang].debut = Horloge::now().time_since_epoch().count();
    }
    // The drivers start last, when nothing more is written to the lists they read. Each holds its
    // own reference to its state. If a launch throws, the destructor of `oLot` stops and awaits
    // those already started.
    for (const auto& etat : oLot.mEtats)
        oLot.mConducteurs.push_back(lancerSurThreadGarde("envoi_lot", [etat] { conduireLot(*etat); }));
    return oLot;
}

namespace {

// At the end of a round a transfer is in one of three states: running (`transfert` set), pausing
// before a retry (`reprise` set) or settled (`fini`). `rang` is the number of retries already
// granted and survives the restarts.
struct Suivi {
    std::unique_ptr<TransfertHttp> transfert;
    int rang = 0;
    std::optional<Horloge::time_point> reprise;
    bool fini = false;
};

void conduireLot(LotEnvoi::Etat& ioEtat) {
    const std::size_t n = ioEtat.requetes.size();
    // Declared first, destroyed last: every transfer leaves it before it goes.
    PiloteReserve reserve = ReserveMulti::instance().prendre(ioEtat.requetes);
    PiloteMulti& pilote = *reserve.pilote;
    {
        std::lock_guard verrou(ioEtat.mutexPilote);
        ioEtat.pilote = &pilote;
    }
    std::vector<Suivi> suivis(n);
    std::size_t restants = n;
    // Tells whether the multi handle may go back to the reserve; after a failure of the driver it
    // is dropped instead of being reused.
    bool sain = true;
    // To be called after the promise is settled: the notice wakes a caller that expects to find
    // the answer ready.
    const auto conclure = [&](std::size_t i) {
        suivis[i].transfert.reset();
        suivis[i].reprise.reset();
        suivis[i].fini = true;
        --restants;
        ioEtat.notifier();
    };
    try {
        auto demarrer = [&](std::size_t i) {
            // Each attempt has its own start and signs of life, so those of the previous one must
            // not carry over.
            ioEtat.partages[i].debut = Horloge::now().time_since_epoch().count();
            ioEtat.partages[i].vie = 0;
            suivis[i].transfert = std::make_unique<TransfertHttp>(ioEtat.requetes[i], false);
            pilote.ajouter(*suivis[i].transfert);
            suivis[i].transfert->debutAttente();
        };
        for (std::size_t i = 0; i < n; ++i) demarrer(i);

        // A stop leaves the remaining promises unsettled; a future moved out of the batch would
        // then report a broken promise.
        while (restants > 0 && !ioEtat.arret) {
            pilote.avancer();
            const auto maintenant = Horloge::now();
            auto prochainTour = maintenant + kTour;
            for (std::size_t i = 0; i < n; ++i) {
                Suivi& suivi = suivis[i];
                if (suivi.fini) continue;
                // Looked at before the pause, so a transfer waiting for its retry is given up
                // without starting again.
                if (ioEtat.partages[i].abandon) {
                    ioEtat.promesses[i].set_exception(
                        std::make_exception_ptr(EchecTransport(NatureEchec::autre, false, "transfert abandonné")));
                    conclure(i);
                    continue;
                }
                if (suivi.reprise) {
                    if (maintenant >= *suivi.reprise) {
                        suivi.reprise.reset();
                        demarrer(i);
                        // Makes the wait below zero, so the next round moves the new transfer on
                        // at once.
                        prochainTour = maintenant;
                    } else {
                        prochainTour = std::min(prochainTour, *suivi.reprise);
                    }
                    continue;
                }
                TransfertHttp& transfert = *suivi.transfert;
                if (const auto vie = transfert.derniereVie())
                    ioEtat.partages[i].vie = vie->time_since_epoch().count();
                if (!transfert.termine()) continue;
                if (const auto echec = transfert.echec()) {
                    ++ioEtat.partages[i].echecs;
                    // The same count as in `envoyer`: with 5 retries, the sixth failure goes to
                    // the promise.
                    if (transfert.echecAvantEnvoi() && suivi.rang < ioEtat.essais.accTotal()) {
                        ++suivi.rang;
                        const double pause = ioEtat.essais.pauseAvantEssai(suivi.rang);
                        try {
                            // Rethrown just to read its message for the log. An exception of
                            // another type would escape this catch and fail the whole group
                            // through the outer one.
                            std::rethrow_exception(echec);
                        } catch (const EchecTransport& e) {
                            tracerNouvelEssai(ioEtat.requetes[i].url, e, suivi.rang, ioEtat.essais, pause);
                        }
                        // The failed transfer is dropped now, but its request stays in the state
                        // for the next attempt. With a pause of 0 the retry is due immediately and
                        // the driver does not wait before the next round.
                        suivi.transfert.reset();
                        suivi.reprise = maintenant + std::chrono::duration_cast<Horloge::duration>(secondes(pause));
                        prochainTour = std::min(prochainTour, *suivi.reprise);
                        ioEtat.notifier();
                        continue;
                    }
                    ioEtat.promesses[i].set_exception(echec);
                } else {
                    // Whatever its status, an HTTP answer is a result here, not a failure.
                    ioEtat.promesses[i].set_value(
                        ReponseHttp{.status = transfert.status(), .entetes = transfert.entetes(),
                                    .corps = std::move(transfert.tampon())});
                }
                conclure(i);
            }
            const auto attente = std::chrono::duration_cast<std::chrono::milliseconds>(prochainTour - Horloge::now());
            // If a retry is due in 30 ms, the driver waits 30 ms at most, not the full 100.
            if (restants > 0 && attente.count() > 0) pilote.attendre(std::min(attente, kTour));
        }
    } catch (...) {
        // A failure of the driver itself fails every answer still pending.
        const auto erreur = std::current_exception();
        // Settled promises are skipped, as setting one twice would throw.
        for (std::size_t i = 0; i < n; ++i)
            if (!suivis[i].fini) ioEtat.promesses[i].set_exception(erreur);
        ioEtat.notifier();
        sain = false;
    }
    // The transfers must be gone before the handle is handed back, and the pointer withdrawn under
    // the lock, or a late wake-up could reach a handle already lent to another batch.
    suivis.clear();
    {
        std::lock_guard verrou(ioEtat.mutexPilote);
        ioEtat.pilote = nullptr;
    }
    if (sain) ReserveMulti::instance().rendre(std::move(reserve));
}

}  // namespace
}  // namespace olvex
