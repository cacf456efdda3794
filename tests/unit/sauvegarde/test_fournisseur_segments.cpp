/*
 * Exercises the two segment providers, the one that cuts a single file or pipe into segments and
 * the tarball one that chains several binaries. Both follow one protocol: read a segment, register
 * its metadata under the same index in increasing order, then ask for the composition, which needs
 * every produced segment registered. The file provider is driven from the test thread, with a
 * writer thread where the pipe carries large data. The tarball provider sits between a producer,
 * which opens and closes flows, and a consumer, which reads segments and answers synchronisation
 * requests. The last tests stop it from either side and check that blocked and later calls raise
 * the stop or the given error.
 */
#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <thread>

#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "outils/outils_test.hpp"
#include "sauvegarde/fournisseur_segment.hpp"
#include "sauvegarde/fournisseur_segments_tarball.hpp"
#include "sauvegarde/pipe_fichier.hpp"

using namespace olvex;

namespace {

// The bytes repeat only every 251 positions, and 4096 % 251 is 80, so consecutive 4096-byte
// segments start at different points of the pattern. Swapped, lost or repeated segments therefore
// show up when the bytes are compared. The seed shifts the pattern, which tells one binary from
// another.
Octets motif(std::size_t iTaille, unsigned iGraine = 1) {
    Octets octets(iTaille);
    for (std::size_t i = 0; i < iTaille; ++i) octets[i] = static_cast<std::byte>((i * 31 + iGraine) % 251);
    return octets;
}

// The record depends on the index alone, so a test can write the expected composition directly:
// meta(2) holds "seg2".
Json meta(std::int64_t iIndex) { return Json{{"condensat", "seg" + std::to_string(iIndex)}}; }

// Gives access to the fields of the error and not only to its title. The result is null when the
// action throws nothing, and exceptions other than Probleme pass through to the test.
template <typename F>
const Probleme* capturer(F&& iAction, std::exception_ptr& oErreur) {
    try {
        iAction();
    } catch (const Probleme&) {
        // The caller's exception_ptr holds the exception after this function returns, so it has to
        // stay alive and unchanged while the returned pointer is in use.
        oErreur = std::current_exception();
        try {
            std::rethrow_exception(oErreur);
        } catch (const Probleme& e) {
            return &e;
        }
    }
    return nullptr;
}

// Writes the bytes into the pipe in messages of at most `iMessage` bytes.
void ecrireParMessages(AdaptateurPipeFichier& ioPipe, const Octets& iOctets, std::size_t iMessage) {
    for (std::size_t debut = 0; debut < iOctets.size(); debut += iMessage) {
        // The last message takes what is left: 8292 bytes in messages of 1000 give eight full ones
        // and one of 292. Empty input writes no message, and closing the pipe is left to the
        // caller.
        const auto fin = std::min(iOctets.size(), debut + iMessage);
        ioPipe.write(Octets(iOctets.begin() + static_cast<std::ptrdiff_t>(debut),
                            iOctets.begin() + static_cast<std::ptrdiff_t>(fin)));
    }
}

}  // namespace

TEST(FournisseurSegmentsFichier, DecoupeAuxFrontieresExactes) {
    struct Cas {
        std::size_t longueur;
        std::size_t tailleSegment;
        std::vector<std::size_t> attendus;
    };
    // Covers a short last segment, a length that is an exact multiple (no empty segment may
    // follow), an empty source, a source smaller than one segment, and a single byte past a
    // boundary.
    const std::vector<Cas> cas = {
        {20 * kMio, 8 * kMio, {8 * kMio, 8 * kMio, 4 * kMio}},
        {16 * kMio, 8 * kMio, {8 * kMio, 8 * kMio}},
        {0, 8 * kMio, {}},
        {5, 8 * kMio, {5}},
        {3 * kMio + 1, kMio, {kMio, kMio, kMio, 1}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.longueur);
        const Octets source = motif(c.longueur);
        // Through a file and through a pipe written in 1 MiB messages.
        test::DossierTemp dossier;
        test::ecrireFichier(dossier / "source", std::string(vueTexte(source)));
        auto [producteur, consommateur] = construireConnexion();
        // The pipe is written from its own thread because a write can block once the pipe is full,
        // and the file is read first, before anyone drains the pipe. The lambda uses `source` by
        // reference, so the join has to come before the end of the iteration.
        std::thread ecrivain([&, p = producteur] {
            ecrireParMessages(*p, source, kMio);
            p->close();
        });
        std::vector<std::shared_ptr<FluxLecture>> flux = {
            std::make_shared<FluxFichierLecture>(dossier / "source"), consommateur};

        for (auto& f : flux) {
            FournisseurSegmentsFichier fournisseur(f, c.tailleSegment, Json{{"cle", "k"}});
            Octets relu;
            std::vector<std::size_t> tailles;
            // The end marker is a segment too and carries no data, so it is tested before index or
            // bytes are used. An empty source gives it on the first read.
            for (SegmentFourni s = fournisseur.lireSegment(); !s.estFin(); s = fournisseur.lireSegment()) {
                EXPECT_EQ(s.index, static_cast<std::int64_t>(tailles.size()));
                tailles.push_back(s.octets->size());
                relu.insert(relu.end(), s.octets->begin(), s.octets->end());
                // Each segment is registered before the next read, which keeps the indexes in
                // order and leaves nothing pending when the composition is requested.
                fournisseur.enregistrerMetaSegment(s.index, meta(s.index));
            }
            EXPECT_EQ(tailles, c.attendus);
            EXPECT_EQ(relu, source);
            const auto composition = fournisseur.obtenirCompositionBinaires();
            // An empty source still counts as one binary, with size 0 and no segments.
            ASSERT_EQ(composition.size(), 1u);
            EXPECT_EQ(composition[0].taille, static_cast<std::int64_t>(c.longueur));
            EXPECT_EQ(composition[0].segments.size(), c.attendus.size());
            EXPECT_EQ(composition[0].meta_chiffrement, (Json{{"cle", "k"}}));
            // After cleanup the provider counts as stopped, so its state check raises the stop
            // error from then on.
            fournisseur.nettoyer();
            EXPECT_EQ(test::titreErreur([&] { fournisseur.assertOK(); }), "Arrêt de la tâche demandé");
        }
        ecrivain.join();
    }
}

TEST(FournisseurSegmentsFichier, EnregistrementsHorsOrdreOuIncoherents) {
    auto [producteur, consommateur] = construireConnexion();
    // Three messages of 10 bytes match the segment size, giving segments 0, 1 and 2. They are
    // written and closed before any read in the same thread, so the pipe has to hold them all
    // without blocking.
    ecrireParMessages(*producteur, motif(30), 10);
    producteur->close();
    FournisseurSegmentsFichier fournisseur(consommateur, 10);
    for (int i = 0; i < 3; ++i) fournisseur.lireSegment();

    std::exception_ptr erreur;
    // Index 1 was produced, but nothing is registered yet (last registered is -1), so only index 0
    // is acceptable. The private fields show both bounds of the check: 3 segments produced, -1
    // registered.
    const Probleme* e = capturer([&] { fournisseur.enregistrerMetaSegment(1, meta(1)); }, erreur);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->accTitre(), "Tentative d'enregistrement d'un segment d'index invalide.");
    EXPECT_EQ(e->accPrivees(), (Json{{"iIndex", 1}, {"_indexSegment", 3}, {"_dernierSegmentEnregistre", -1}}));

    fournisseur.enregistrerMetaSegment(0, meta(0));
    // The index is the right one this time. The refusal comes from the form of the metadata, a
    // plain string after segment 0 was registered as an object.
    EXPECT_EQ(test::titreErreur([&] { fournisseur.enregistrerMetaSegment(1, "id-sc-1"); }),
              "La modélisation des segments doit rester cohérente au sein d'une même sauvegarde.");
    // Index 3 fails on both counts: only 0 to 2 were produced, and 1 is the next one due.
    EXPECT_EQ(test::titreErreur([&] { fournisseur.enregistrerMetaSegment(3, meta(3)); }),
              "Tentative d'enregistrement d'un segment d'index invalide.");

    // Segments 1 and 2 are still unregistered, the refused attempts having left no trace, so a
    // composition would be incomplete.
    e = capturer([&] { fournisseur.obtenirCompositionBinaires(); }, erreur);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->accTitre(), "Impossible de donner la composition de l'instantané.");
    EXPECT_EQ(e->accDetails(), "Certains segments générés n'ont pas été enregistrés.");
}

TEST(FournisseurSegmentsFichier, ErreurDeLectureDeLaSource) {
    {
        // A pipe message longer than a segment is a read failure of the source.
        auto [producteur, consommateur] = construireConnexion();
        // The pipe stays open here: 20 bytes against a limit of 10 must fail at once, without
        // waiting for more data or for the end.
        producteur->write(motif(20));
        FournisseurSegmentsFichier fournisseur(consommateur, 10);
        std::exception_ptr erreur;
        const Probleme* e = capturer([&] { fournisseur.lireSegment(); }, erreur);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->accTitre(), "Erreur lors de la lecture des données");
        EXPECT_TRUE(e->correspondAuCode(CodeErreur::telErreurLectureDonnees));
    }
    {
        // The stop error goes through unchanged.
        auto [producteur, consommateur] = construireConnexion();
        // Unlike the failure above, a stop is not wrapped in a reading error, so callers can still
        // tell a requested stop from a broken source by its type.
        producteur->propagerErreur(std::make_exception_ptr(ErreurStopTraitement()));
        FournisseurSegmentsFichier fournisseur(consommateur, 10);
        EXPECT_THROW(fournisseur.lireSegment(), ErreurStopTraitement);
    }
}

namespace {

// The upload loop's way of draining a tarball provider: registrations are deferred until a
// synchronisation request, as segments in progress would be.
struct ConsommateurTest {
    // Held by reference, so the provider must outlive the consumer and its thread. The other
    // fields are filled without a lock, and the tests read them only after joining that thread.
    FournisseurSegmentsTarball& fournisseur;
    Octets recu;
    std::vector<std::size_t> tailles;
    std::size_t synchronisations = 0;

    void executer() {
        std::vector<std::int64_t> enCours;
        while (true) {
            SegmentFourni s = fournisseur.lireSegment();
            if (s.estFin()) break;
            if (s.estSynchronisation()) {
                ++synchronisations;
                // The producer may be waiting in `obtenirCompositionBinaires` for these
                // registrations, and holding them back would leave both sides waiting. The list is
                // in reading order, which is the order the provider demands.
                for (auto i : enCours) fournisseur.enregistrerMetaSegment(i, meta(i));
                // A request can also arrive with nothing left to register. The short sleep keeps
                // the loop from spinning until the producer moves on.
                if (enCours.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                enCours.clear();
                continue;
            }
            tailles.push_back(s.octets->size());
            recu.insert(recu.end(), s.octets->begin(), s.octets->end());
            enCours.push_back(s.index);
        }
        // Segments read since the last synchronisation are still unregistered when the end
        // arrives, and the final composition needs them.
        for (auto i : enCours) fournisseur.enregistrerMetaSegment(i, meta(i));
    }
};

}  // namespace

TEST(FournisseurSegmentsTarball, PoigneeDeMainEntreBinairesPuisBinaireExterne) {
    constexpr std::size_t kSegment = 4096;
    FournisseurSegmentsTarball fournisseur(kSegment, Json{{"meta", 1}});
    // The first binary gives segments of 4096, 4096 and 100 bytes, the second exactly three full
    // ones.
    const Octets binaire0 = motif(2 * kSegment + 100, 1);
    const Octets binaire1 = motif(3 * kSegment, 2);

    ConsommateurTest consommateur{fournisseur};
    // The consumer has to run before the producer starts, since the composition request below
    // waits for segments to be read and registered.
    std::thread threadConsommateur([&] { consommateur.executer(); });

    auto flux = fournisseur.ouvrirNouveauFlux();
    // Messages of 1000 bytes do not line up with segments: the fifth covers bytes 4000 to 4999 and
    // so crosses the boundary at 4096.
    ecrireParMessages(*flux, binaire0, 1000);
    flux->close();
    // Asks for the first binary while the backup is still open. Its last segment may be held back
    // by the consumer, so this call is what brings about a synchronisation request.
    const auto composition0 = fournisseur.obtenirCompositionBinaires(std::vector<std::size_t>{0});
    ASSERT_EQ(composition0.size(), 1u);
    EXPECT_EQ(composition0[0].taille, static_cast<std::int64_t>(binaire0.size()));
    EXPECT_EQ(composition0[0].segments, (Json{meta(0), meta(1), meta(2)}));

    flux = fournisseur.ouvrirNouveauFlux();
    ecrireParMessages(*flux, binaire1, kSegment);
    flux->close();
    // The second flow is closed, but the backup is not finalised, so an external binary is still
    // refused.
    EXPECT_EQ(test::titreErreur([&] { fournisseur.enregistrerBinaireExterne({}); }),
              "enregistrerBinaireExterne ne peut être appelé qu'après la fin de la consommation de la sauvegarde.");
    // Finalising lets the consumer receive the end marker. The wait then returns once consumption
    // is over, and only after that can the thread be joined and its results read.
    fournisseur.finaliserSauvegarde();
    fournisseur.attendreFinConsommation();
    threadConsommateur.join();

    Octets attendu = binaire0;
    attendu.insert(attendu.end(), binaire1.begin(), binaire1.end());
    EXPECT_EQ(consommateur.recu, attendu);
    // The 100-byte segment shows that segments never span two binaries: the second one starts a
    // new segment instead of filling up the last.
    EXPECT_EQ(consommateur.tailles, (std::vector<std::size_t>{kSegment, kSegment, 100, kSegment, kSegment, kSegment}));
    // The exact number of requests depends on thread timing, so only a minimum is checked.
    EXPECT_GE(consommateur.synchronisations, 1u);

    const MetaBinaire externe{.taille = 42, .meta_chiffrement = Json{{"meta", 2}}, .segments = Json{meta(90), meta(91)}};
    // The returned number is the binary's position in the composition, after the two streamed ones
    // at 0 and 1.
    EXPECT_EQ(fournisseur.enregistrerBinaireExterne(externe), 2u);
    // String identifiers are refused where earlier segments were objects. The refused binary is
    // not kept, since the composition below has three entries.
    EXPECT_EQ(test::titreErreur([&] { fournisseur.enregistrerBinaireExterne({.segments = Json{"id-sc"}}); }),
              "La modélisation des segments doit rester cohérente au sein d'une même sauvegarde.");

    const auto composition = fournisseur.obtenirCompositionBinaires();
    ASSERT_EQ(composition.size(), 3u);
    EXPECT_EQ(composition[1].taille, static_cast<std::int64_t>(binaire1.size()));
    // Segment indexes run on across binaries, so the second one starts at 3.
    EXPECT_EQ(composition[1].segments, (Json{meta(3), meta(4), meta(5)}));
    EXPECT_EQ(composition[1].meta_chiffrement, (Json{{"meta", 1}}));
    EXPECT_EQ(composition[2].versDict(), externe.versDict());
    // The selection follows the order requested, not the order of production.
    const auto selection = fournisseur.obtenirCompositionBinaires(std::vector<std::size_t>{2, 0});
    ASSERT_EQ(selection.size(), 2u);
    EXPECT_EQ(selection[0].taille, 42);
    EXPECT_EQ(selection[1].taille, composition0[0].taille);
}

TEST(FournisseurSegmentsTarball, BinaireVide) {
    FournisseurSegmentsTarball fournisseur(1024);
    ConsommateurTest consommateur{fournisseur};
    std::thread threadConsommateur([&] { consommateur.executer(); });
    // A flow closed without a write is still a binary, and the consumer sees no segment for it.
    fournisseur.ouvrirNouveauFlux()->close();
    const auto composition = fournisseur.obtenirCompositionBinaires();
    ASSERT_EQ(composition.size(), 1u);
    EXPECT_EQ(composition[0].taille, 0);
    EXPECT_TRUE(composition[0].segments.empty());
    // Nothing in progress and the flow exhausted: the composition comes at once.
    EXPECT_EQ(fournisseur.obtenirCompositionBinaires().size(), 1u);
    fournisseur.finaliserSauvegarde();
    fournisseur.attendreFinConsommation();
    threadConsommateur.join();
    EXPECT_TRUE(consommateur.tailles.empty());
}

TEST(FournisseurSegmentsTarball, ArretUrgenceDuConsommateurBloqueSurLePipe) {
    FournisseurSegmentsTarball fournisseur(1024);
    auto flux = fournisseur.ouvrirNouveauFlux();
    flux->write(motif(10));
    // The consumer takes the first segment's bytes and then blocks on the silent pipe.
    auto lecture = std::async(std::launch::async, [&] { return fournisseur.lireSegment(); });
    // Gives the reader time to block: 10 bytes do not fill a segment of 1024, and the flow is not
    // closed. If it were late, the read would still raise the stop, as the last checks show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fournisseur.arretUrgenceDemande();
    EXPECT_THROW(lecture.get(), ErreurStopTraitement);
    // The producer's next write and every later wait raise the same stop.
    EXPECT_THROW(flux->write(motif(10)), ErreurStopTraitement);
    EXPECT_THROW(fournisseur.obtenirCompositionBinaires(), ErreurStopTraitement);
    EXPECT_THROW(fournisseur.attendreFinConsommation(), ErreurStopTraitement);
    EXPECT_THROW(fournisseur.lireSegment(), ErreurStopTraitement);
    EXPECT_THROW(fournisseur.assertOK(), ErreurStopTraitement);
}

TEST(FournisseurSegmentsTarball, ArretUrgenceDepuisChaqueCote) {
    // Producer waiting in `ouvrirNouveauFlux` for a flow nobody reads.
    {
        FournisseurSegmentsTarball fournisseur(1024);
        auto flux = fournisseur.ouvrirNouveauFlux();
        // The first flow is neither closed nor read, so the second opening has to wait.
        auto ouverture = std::async(std::launch::async, [&] { return fournisseur.ouvrirNouveauFlux(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fournisseur.arretUrgenceDemande();
        EXPECT_THROW(ouverture.get(), ErreurStopTraitement);
    }
    // Consumer failure while the producer is blocked writing into a full pipe: the producer
    // wakes with the consumer's error, the consumer's waits raise it too.
    {
        FournisseurSegmentsTarball fournisseur(kMio);
        auto flux = fournisseur.ouvrirNouveauFlux();
        auto production = std::async(std::launch::async, [&] {
            // 64 messages of 1 MiB are more than the pipe holds, so the producer blocks partway
            // even though one segment is read.
            for (int i = 0; i < 64; ++i) flux->write(motif(kMio));
        });
        fournisseur.lireSegment();
        // An error given with the stop replaces the default stop error on both sides, so the
        // producer learns why the upload failed.
        fournisseur.arretUrgenceDemande(std::make_exception_ptr(ErreurTraitement({.titre = "échec d'envoi"})));
        EXPECT_EQ(test::titreErreur([&] { production.get(); }), "échec d'envoi");
        EXPECT_EQ(test::titreErreur([&] { fournisseur.lireSegment(); }), "échec d'envoi");
    }
    // Producer failure while the consumer waits for a flow.
    {
        FournisseurSegmentsTarball fournisseur(1024);
        // No flow has been opened yet, so the consumer waits for the first one and not on a pipe.
        auto lecture = std::async(std::launch::async, [&] { return fournisseur.lireSegment(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fournisseur.arretUrgenceDemande(std::make_exception_ptr(ErreurTraitement({.titre = "échec du tar"})));
        EXPECT_EQ(test::titreErreur([&] { lecture.get(); }), "échec du tar");
    }
}
