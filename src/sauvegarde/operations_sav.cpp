#include "sauvegarde/operations_sav.hpp"

#include <chrono>
#include <future>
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

constexpr auto kPauseSynchronisation = std::chrono::milliseconds(100);
constexpr std::string_view kNomThreads = "envoi_seg";

}  // namespace

Televersement::Televersement(Parametres iParametres) : mP(std::move(iParametres)) {
    if (!mP.ioFournisseur || !mP.iAdapChiff || !mP.ioCanal || !mP.ioCibles || (!mP.iPivot && !mP.iRegistre))
        throw ErreurFatale({.titre = "Le téléversement a été construit sans ses éléments obligatoires."});
}

void Televersement::executer() {
    if (mP.iTailleTransfert) mP.ioCanal->progresAbsolu(0, mP.iTailleTransfert);
    if (mP.iConcurrenceSeg > 1) boucleThreadPool();
    else boucleExecutionDirecte();
}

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
    // Each batch holds at most n segments and each of them has its own worker at once, so no
    // submitted work ever waits for a thread; a failure leaves the running ones to finish, and
    // the futures' destruction waits for them.
    std::vector<std::pair<std::future<std::tuple<std::int64_t, std::string, Json>>, std::int64_t>> lot;
    const auto contexte = propagerCorrelationId();
    while (true) {
        SegmentFourni segment = mP.ioFournisseur->lireSegment();
        if (segment.estSynchronisation() && lot.empty()) {
            TRACE_DEBUG("Demande de synchronisation reçue sans segment en cours.");
            std::this_thread::sleep_for(kPauseSynchronisation);
            continue;
        }
        const bool estSegment = segment.index >= 0;
        if (estSegment) {
            lot.emplace_back(std::async(std::launch::async,
                                        [this, contexte, octets = std::move(*segment.octets)]() mutable {
                                            InscriptionThread inscription{std::string(kNomThreads)};
                                            return contexte.executer(
                                                [&] { return envoiSegment(std::move(octets)); });
                                        }),
                             segment.index);
        }
        if (!estSegment || static_cast<int>(lot.size()) >= n) {
            for (auto& [futur, index] : lot) enregistrer(index, futur.get());
            lot.clear();
        }
        if (segment.estFin()) {
            TRACE_INFO("Epuisement de la source du téléversement. Fin du traitement.");
            return;
        }
    }
}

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
    const auto taille = static_cast<std::int64_t>(iOctets.size());
    Segment segment(std::move(iOctets));
    const std::string condensat = segment.accCondensat();
    if (mP.ioArchive) {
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
        mOctetsEnvoyes += static_cast<std::int64_t>(segment.accBinaire().size());
        return {taille, condensat, Json(id)};
    }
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
