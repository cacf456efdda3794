/*
 * Moves a backup's segments from a provider to storage, either one by one or with several workers,
 * and reports progress as it goes. The constructor checks the collaborators, then executer picks
 * the loop from the configured concurrency. In both loops the calling thread alone reads segments
 * and records results, while envoiSegment digests and sends one segment and may run on a worker
 * thread. Descriptions therefore reach the provider in reading order, and only the count of sent
 * bytes has to be atomic.
 */
#include "sauvegarde/operations_sav.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "commun/correlation_id.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "commun/traces_threads.hpp"
#include "sauvegarde/conditionnement.hpp"
#include "sauvegarde/segment.hpp"

namespace olvex {
namespace {

// Delay before the provider is asked again when it returns a synchronisation request and no
// segment is in progress; without it the loops would spin.
constexpr auto kPauseSynchronisation = std::chrono::milliseconds(100);
constexpr std::string_view kNomThreads = "envoi_seg";

}  // namespace

Televersement::Televersement(Parametres iParametres) : mP(std::move(iParametres)) {
    // One of iPivot and iRegistre is enough: envoiSegment dereferences the registry only when
    // there is no pivot. ioArchive may stay null, as each use tests it.
    if (!mP.ioFournisseur || !mP.iAdapChiff || !mP.ioCanal || !mP.ioCibles || (!mP.iPivot && !mP.iRegistre))
        throw ErreurFatale({.titre = "Le téléversement a été construit sans ses éléments obligatoires."});
}

void Televersement::executer() {
    // This tests that a total was given, not its value: a total of 0 is still reported.
    if (mP.iTailleTransfert) mP.ioCanal->progresAbsolu(0, mP.iTailleTransfert);
    if (mP.iConcurrenceSeg > 1) boucleThreadPool();
    else boucleExecutionDirecte();
}

// Called only from the thread running the loop, so mTransfere needs no lock. The archive reads the
// description before the provider's call moves it away.
void Televersement::enregistrer(std::int64_t iIndex, std::tuple<std::int64_t, std::string, Json> iResultat) {
    auto& [taille, condensat, description] = iResultat;
    mTransfere += taille;
    if (mP.ioArchive) mP.ioArchive->enregistrerMetaSegment(condensat, description);
    mP.ioFournisseur->enregistrerMetaSegment(iIndex, std::move(description));
    if (mP.iTailleTransfert) mP.ioCanal->progresAbsolu(mTransfere, mP.iTailleTransfert);
    mP.ioCanal->avancement({.octetsFaits = mTransfere, .octetsTotal = mP.iTailleTransfert});
}

void Televersement::boucleThreadPool() {
    const int n = mP.iConcurrenceSeg;
    TRACE_INFO("Sauvegarde avec concurrence = {}.", n);
    // Up to n segments are worked on at once, each by its own worker: a new one starts as soon as
    // any ends, not when the slowest of a batch does. A finished segment only keeps its
    // description, so memory stays bounded by the n running ones; the descriptions go back in
    // the order the segments were taken. A failure stops taking segments and leaves the running
    // ones to finish: the futures' destruction waits for them.
    using Resultat = std::tuple<std::int64_t, std::string, Json>;
    // The future is valid only until its result is stored in resultat, so each access tests
    // resultat first.
    struct Travail {
        std::int64_t index;
        std::future<Resultat> futur;
        std::optional<Resultat> resultat;
    };
    // State shared between the loop and its workers, guarded by the mutex. Once set, echec is
    // never cleared.
    struct Fenetre {
        std::mutex mutex;
        std::condition_variable fin;
        int actifs = 0;
        bool echec = false;
    };
    auto fenetre = std::make_shared<Fenetre>();
    std::deque<Travail> travaux;
    const auto contexte = propagerCorrelationId();
    // Takes the results of the ended segments (raising the first failure) and hands on, in
    // order, those whose predecessors are all done.
    const auto recolter = [&] {
        // A zero wait polls without blocking. If segments 4, 5 and 6 are running and 5 ends first,
        // its result stays in the queue; once 4 ends, both are recorded, 4 before 5.
        for (auto& travail : travaux)
            if (!travail.resultat && travail.futur.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                travail.resultat = travail.futur.get();
        while (!travaux.empty() && travaux.front().resultat) {
            enregistrer(travaux.front().index, std::move(*travaux.front().resultat));
            travaux.pop_front();
        }
    };
    // Blocks on each future in reading order, so the earliest failed segment is the one whose
    // exception is raised. Otherwise every result is present and recolter empties the queue.
    const auto toutAttendre = [&] {
        for (auto& travail : travaux)
            if (!travail.resultat) travail.resultat = travail.futur.get();
        recolter();
    };
    const auto attendrePlace = [&] {
        // The flag is copied out so that the mutex is released before toutAttendre: ending workers
        // need that mutex, and waiting for them while holding it would deadlock.
        bool echec = false;
        {
            std::unique_lock verrou(fenetre->mutex);
            fenetre->fin.wait(verrou, [&] { return fenetre->echec || fenetre->actifs < n; });
            echec = fenetre->echec;
        }
        // The failed segment's future may not be ready yet: waiting for all of them raises it.
        if (echec) toutAttendre();
        recolter();
    };
    while (true) {
        SegmentFourni segment = mP.ioFournisseur->lireSegment();
        if (segment.estSynchronisation() && travaux.empty()) {
            TRACE_DEBUG("Demande de synchronisation reçue sans segment en cours.");
            std::this_thread::sleep_for(kPauseSynchronisation);
            continue;
        }
        // A negative index marks a request, not data. Everything in progress is recorded first, so
        // the provider has all earlier descriptions before it is read again or the loop returns.
        if (segment.index < 0) {
            toutAttendre();
            if (segment.estFin()) {
                TRACE_INFO("Epuisement de la source du téléversement. Fin du traitement.");
                return;
            }
            continue;
        }
        attendrePlace();
        {
            // The slot is counted here rather than in the worker: a thread that starts late would
            // otherwise let the loop launch more than n.
            std::lock_guard verrou(fenetre->mutex);
            ++fenetre->actifs;
        }
        // The async policy is required: a deferred task would never be reported ready by
        // recolter's poll, nor free its slot.
        travaux.push_back(Travail{
            .index = segment.index,
            .futur = std::async(std::launch::async,
                                [this, contexte, fenetre, octets = std::move(*segment.octets)]() mutable {
                                    // Declared first in the task, so its destructor runs last, on
                                    // return as well as on an exception. It frees the slot before
                                    // the future becomes ready, so recolter may miss a segment
                                    // that has just ended and take it on a later pass.
                                    struct Sortie {
                                        Fenetre& fenetre;
                                        bool reussi = false;
                                        ~Sortie() {
                                            std::lock_guard verrou(fenetre.mutex);
                                            --fenetre.actifs;
                                            if (!reussi) fenetre.echec = true;
                                            fenetre.fin.notify_all();
                                        }
                                    } sortie{*fenetre};
                                    InscriptionThread inscription{std::string(kNomThreads)};
                                    auto oResultat =
                                        contexte.executer([&] { return envoiSegment(std::move(octets)); });
                                    sortie.reussi = true;
                                    return oResultat;
                                }),
            .resultat = std::nullopt});
        recolter();
    }
}

// Each segment is sent and recorded before the next is read, so a synchronisation request finds
// nothing pending and only needs the pause.
void Televersement::boucleExecutionDirecte() {
    TRACE_INFO("Sauvegarde avec téléversement direct.");
    while (true) {
        SegmentFourni segment = mP.ioFournisseur->lireSegment();
        if (segment.estFin()) {
            TRACE_INFO("Epuisement de la source du téléversement. Fin du traitement.");
            return;
        }
        if (segment.estSynchronisation()) {
            TRACE_DEBUG("Demande de synchronisation reçue.");
            std::this_thread::sleep_for(kPauseSynchronisation);
            continue;
        }
        enregistrer(segment.index, envoiSegment(std::move(*segment.octets)));
    }
}

std::tuple<std::int64_t, std::string, Json> Televersement::envoiSegment(Octets iOctets) const {
    // Taken before the bytes are moved into the segment; this raw length drives the progress,
    // whatever size is finally sent.
    const auto taille = static_cast<std::int64_t>(iOctets.size());
    Segment segment(std::move(iOctets));
    const std::string condensat = segment.accCondensat();
    if (mP.ioArchive) {
        // A known digest returns the stored description without sending: the segment counts as
        // transferred but adds nothing to mOctetsEnvoyes.
        if (auto description = mP.ioArchive->segmentDepuisCondensat(condensat)) {
            TRACE_INFO("Le segment {} a déjà été traité lors un lancement précédent, passage au suivant.", condensat);
            return {taille, condensat, std::move(*description)};
        }
    }
    TRACE_INFO("Traitement d'un nouveau segment de condensat {}.", condensat);
    if (mP.iPivot) {
        const std::string id = mP.iPivot->executer(segment, mP.iConfig,
                                                   {.nombreBlocs = mP.iNombreBlocs,
                                                    .parite = mP.iParite,
                                                    .compression = mP.iCompression,
                                                    .serveurCentral = mP.iServeurCentral,
                                                    .nombreEssaisMax = mP.iNombreEssaisMax,
                                                    .jetonSc = mP.iJetonSc,
                                                    .idAgent = mP.iIdAgent},
                                                   *mP.iAdapChiff, mP.ioWS);
        // Added only after the pivot call returns, so a segment whose sending throws is not
        // counted. In this mode the description is just the returned id.
        mOctetsEnvoyes += static_cast<std::int64_t>(segment.accBinaire().size());
        return {taille, condensat, Json(id)};
    }
    // Packaging comes first, as the storage step works on the same segment object, whose blocks
    // and metadata are read afterwards.
    Conditionnement::executer(segment, mP.iNombreBlocs, mP.iParite, *mP.iAdapChiff, mP.iCompression);
    envoi_blocs_tel::StockageBlocsLocal(segment,
                       {.idAgent = mP.iIdAgent,
                        .idUtilisateur = mP.iIdUtilisateur,
                        .serveurCentral = mP.iServeurCentral,
                        .nombreEssaisMax = mP.iNombreEssaisMax,
                        .jetonSc = mP.iJetonSc,
                        .etatCibles = mP.ioCibles.get(),
                        .canal = mP.ioCanal},
                       *mP.iRegistre)
        .executer();
    for (const Bloc& bloc : segment.accBlocs()) mOctetsEnvoyes += static_cast<std::int64_t>(bloc.accTaille());
    return {taille, condensat, segment.exportMetadonnees()};
}

}  // namespace olvex
