// The upload loop driven over real segment providers, with a pivot sender of the test in place
// of the central server; version registration requests; waits and the quota error.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "crypto/adaptateur_chiffrement.hpp"
#include "crypto/condensat.hpp"
#include "crypto/trousseau.hpp"
#include "outils/outils_test.hpp"
#include "sauvegarde/envoi_metadonnees.hpp"
#include "sauvegarde/flux_octets.hpp"
#include "sauvegarde/operations_sav.hpp"

namespace olvex {
namespace {

// The provider under test and `condensats` must cut at the same size, or the expected digests
// would not match those of the segments sent.
constexpr std::size_t kTailleSegment = 4096;

Octets motif(std::size_t iTaille) {
    Octets octets(iTaille);
    // Adding the segment number shifts the pattern from one segment to the next: byte 0 is 0 and
    // byte 4096 is (126976 + 1) % 251 = 222. Segments then have different digests, which the tests
    // rely on to check order, find archive entries and make a single segment fail.
    for (std::size_t i = 0; i < iTaille; ++i) octets[i] = static_cast<std::byte>((i * 31 + i / kTailleSegment) % 251);
    return octets;
}

// Records what reaches the central server and how many segments are in flight at once.
class PivotTest final : public InterfacePivot {
public:
    std::string executer(Segment& ioSegment, const Configuration&, const Parametres& iParametres,
                         const AdaptateurChiffrement&, ClientWebsocket*) override {
        // The incremented value includes this call, so the maximum recorded below is a true count
        // of simultaneous sends.
        const int enCours = ++mEnCours;
        {
            // Several pool threads can be here at once. The counters are atomic, but the maximum,
            // the thread set and the parameters need the lock.
            std::lock_guard verrou(mMutex);
            mMaxEnCours = std::max(mMaxEnCours, enCours);
            mThreads.insert(std::this_thread::get_id());
            mParametres = iParametres;
        }
        // Keeps each call open long enough for parallel ones to overlap, otherwise a breach of the
        // concurrency limit could go unnoticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Comes before the possible throw, so a failed segment does not stay counted as in flight.
        --mEnCours;
        if (mEchec && ioSegment.accCondensat() == *mEchec)
            throw ErreurTraitement({.titre = "Échec du segment de test"});
        // Counts successful sends only, since a failing segment has already left through the
        // throw.
        ++mEnvois;
        // The identifier is built from the digest, so the expected composition can be computed
        // from the source bytes alone.
        return "id-" + ioSegment.accCondensat();
    }

    // Digest of the segment that must fail, or empty for none. It is read without the lock, so a
    // test sets it before starting the upload.
    std::optional<std::string> mEchec;
    std::atomic<int> mEnCours = 0;
    std::atomic<int> mEnvois = 0;
    int mMaxEnCours = 0;
    std::set<std::thread::id> mThreads;
    Parametres mParametres;
    std::mutex mMutex;
};

class BoucleEnvoi : public ::testing::Test {
protected:
    void SetUp() override {
        test::initialiserDossiers();
        // The key goes into the keyring before the encryption adapter is built on it.
        mTrousseau.ajouterCleAleatoire();
        mAdaptateur = std::make_unique<AdaptateurFernet>(mTrousseau);
    }

    std::shared_ptr<FournisseurSegmentsFichier> fournisseur(const Octets& iOctets) {
        // The counter gives each source its own file, so a test can build several providers
        // without overwriting an earlier one.
        const auto chemin = mDossier / ("source-" + std::to_string(mNumero++));
        test::ecrireFichier(chemin, std::string(reinterpret_cast<const char*>(iOctets.data()), iOctets.size()));
        return std::make_shared<FournisseurSegmentsFichier>(std::make_shared<FluxFichierLecture>(chemin),
                                                           kTailleSegment);
    }

    Televersement::Parametres parametres(std::shared_ptr<BaseFournisseurSegment> iFournisseur, int iConcurrence,
                                         ArchiveSegments* ioArchive = nullptr) {
        // Adapter, pivot, channel and archive are passed as plain pointers, so the upload must
        // finish while the fixture and the archive are alive. With `iPivot` set, segments go to
        // the test sender and no server is contacted at the address given.
        return {.ioFournisseur = std::move(iFournisseur),
                .iIdUtilisateur = "compte-1",
                .iIdAgent = "agent-1",
                .iAdapChiff = mAdaptateur.get(),
                .iServeurCentral = "https://127.0.0.1:1",
                .iTailleTransfert = std::nullopt,
                .ioArchive = ioArchive,
                .iPivot = &mPivot,
                .ioCanal = &mCanal,
                .iJetonSc = "jeton",
                .iConcurrenceSeg = iConcurrence};
    }

    static std::vector<std::string> condensats(const Octets& iOctets) {
        std::vector<std::string> oCondensats;
        // Repeats the provider's cutting rule, short last piece included: 7 * 4096 - 100 bytes
        // give seven digests, the last over 3996 bytes. The digests cover the clear bytes, and
        // empty input gives an empty list.
        for (std::size_t debut = 0; debut < iOctets.size(); debut += kTailleSegment) {
            const auto fin = std::min(iOctets.size(), debut + kTailleSegment);
            oCondensats.push_back(CondensatDonnees.condensatTxt(
                VueOctets(iOctets).subspan(debut, fin - debut)));
        }
        return oCondensats;
    }

    test::DossierTemp mDossier{"olvex-boucle"};
    int mNumero = 0;
    // Declared before the adapter, so the adapter is destroyed first.
    Trousseau mTrousseau;
    std::unique_ptr<AdaptateurChiffrement> mAdaptateur;
    PivotTest mPivot;
    CanalLog mCanal;
};

TEST_F(BoucleEnvoi, SegmentsEnregistresDansLOrdreParLotsBornes) {
    struct Cas {
        int concurrence;
        std::size_t segments;
    };
    // More segments than slots, strictly sequential sending, and an empty source.
    for (const Cas cas : {Cas{3, 7}, Cas{1, 4}, Cas{3, 0}}) {
        SCOPED_TRACE(cas.concurrence);
        // The pivot is shared by all cases, so what the previous one recorded has to be cleared.
        mPivot.mMaxEnCours = 0;
        mPivot.mThreads.clear();
        // Taking off 100 bytes makes the last segment short. The condition avoids an unsigned
        // underflow when there are no segments.
        const Octets octets = motif(cas.segments * kTailleSegment - (cas.segments ? 100 : 0));
        auto source = fournisseur(octets);
        Televersement(parametres(source, cas.concurrence)).executer();

        const auto composition = source->obtenirCompositionBinaires();
        ASSERT_EQ(composition.size(), 1u);
        Json attendus = Json::array();
        for (const auto& condensat : condensats(octets)) attendus.push_back("id-" + condensat);
        // The array comparison also checks order: parallel sends may finish in any order, yet they
        // must be registered by index.
        EXPECT_EQ(composition[0].segments, attendus);
        EXPECT_EQ(composition[0].taille, static_cast<std::int64_t>(octets.size()));
        EXPECT_LE(mPivot.mMaxEnCours, cas.concurrence);
        if (cas.concurrence == 1 && cas.segments > 0) {
            // Processed in the calling thread, no pool.
            EXPECT_EQ(mPivot.mThreads, (std::set<std::thread::id>{std::this_thread::get_id()}));
        }
    }
    // The last case sends nothing, so these parameters come from an earlier one.
    EXPECT_EQ(mPivot.mParametres.idAgent, "agent-1");
    EXPECT_EQ(mPivot.mParametres.nombreBlocs, 5);
}

TEST_F(BoucleEnvoi, ArchiveDeSegmentsEviteLesRenvois) {
    const Octets octets = motif(5 * kTailleSegment);
    ArchiveSegments archive(mDossier / "archive.txt");
    // The "arch-" prefix differs from the pivot's "id-", so the composition shows where each
    // identifier came from.
    for (const auto& condensat : condensats(octets)) archive.enregistrerMetaSegment(condensat, Json("arch-" + condensat));

    // A resumed run whose archive knows every segment sends nothing.
    ArchiveSegments reprise(mDossier / "archive.txt");
    // Reads the records back from the file while the object that wrote them still exists, so each
    // record must reach the file when it is registered and not at destruction.
    reprise.charger();
    auto source = fournisseur(octets);
    Televersement(parametres(source, 3, &reprise)).executer();
    // No send at all, yet the composition is complete: the metadata of each segment comes from the
    // archive, looked up by digest.
    EXPECT_EQ(mPivot.mEnvois, 0);
    Json attendus = Json::array();
    for (const auto& condensat : condensats(octets)) attendus.push_back("arch-" + condensat);
    EXPECT_EQ(source->obtenirCompositionBinaires()[0].segments, attendus);

    // A run without archive entry records what it sends.
    ArchiveSegments neuve(mDossier / "neuve.txt");
    // One byte past two segments, so three entries must be recorded, the last for a single byte.
    const Octets autres = motif(2 * kTailleSegment + 1);
    Televersement(parametres(fournisseur(autres), 2, &neuve)).executer();
    ArchiveSegments relue(mDossier / "neuve.txt");
    relue.charger();
    for (const auto& condensat : condensats(autres))
        EXPECT_EQ(relue.segmentDepuisCondensat(condensat), Json("id-" + condensat));
}

TEST_F(BoucleEnvoi, EchecDUnSegmentRemonte) {
    const Octets octets = motif(6 * kTailleSegment);
    // Fails the fifth of six segments, so the error arises after others have already succeeded.
    mPivot.mEchec = condensats(octets)[4];
    // Runs the failure both in the calling thread and in the pool, where it has to be carried back
    // to the caller with its title unchanged. The source is rebuilt each time because the previous
    // round has consumed it.
    for (int concurrence : {1, 3}) {
        SCOPED_TRACE(concurrence);
        auto source = fournisseur(octets);
        EXPECT_EQ(test::titreErreur([&] { Televersement(parametres(source, concurrence)).executer(); }),
                  "Échec du segment de test");
    }
}

TEST(EnvoiMetadonnees, RequeteEtCompagnons) {
    MetaBinaire principal{.taille = 10, .segments = Json::array({"id-1", "id-2"})};
    DemandeEnregistrement demande{.nomVolume = "Photos",
                                  .mode = ModeSauvegarde::tar_incremental,
                                  .principaux = {principal},
                                  .compagnonBase = Octets{std::byte{'{'}, std::byte{'}'}},
                                  .numDernierInstantane = -1};
    const Json requete = EnvoiMetadonnees::requete(demande, "agent-1");
    // The whole object is compared, so an extra or missing field fails too. The companion held as
    // bytes does not appear in the request, `compagnons` stays an empty array, and an unset
    // operation identifier is sent as null, not left out.
    EXPECT_EQ(requete, (Json{{"source", "agent-1"},
                             {"nom_volume", "Photos"},
                             {"mode_sauvegarde", "Tar_Incremental"},
                             {"principaux", Json::array({principal.versModeleSC()})},
                             {"compagnons", Json::array()},
                             {"erreurs_partielles", false},
                             {"id_op", nullptr},
                             {"num_dernier_instantane", -1}}));
    demande.idOperation = "op-7";
    EXPECT_EQ(EnvoiMetadonnees::requete(demande, "agent-1")["id_op"], "op-7");

    // Both forms of companion are refused before anything is sent.
    demande.compagnons = {principal};
    // The title shows that the check comes first: a connection attempt would fail with a different
    // error.
    EXPECT_EQ(test::titreErreur([&] { EnvoiMetadonnees::executer(demande, "https://127.0.0.1:1", "jeton", "a"); }),
              "Impossible d'avoir en même temps un compagnon en base et un compagnon binaire.");
}

TEST(EnvoiBlocs, AttentesEtQuota) {
    struct Cas {
        int essai;
        double attendu;
    };
    // The wait is the base raised to the attempt number, capped at the maximum: 1.2^26 is about
    // 114.5 and passes as it is, while 1.2^27 is about 137.4 and becomes 120.
    for (const Cas cas : {Cas{1, 1.2}, Cas{2, 1.44}, Cas{26, std::pow(1.2, 26)}, Cas{27, 120.0}, Cas{99, 120.0}})
        EXPECT_NEAR(calculer_attente(1.2, cas.essai, 120.0), cas.attendu, 1e-9) << cas.essai;

    // An error with another code gives no result, which leaves the caller to handle the original
    // error.
    const ErreurAppelExterne autre({.titre = "autre"}, CodeErreur::httpRequeteKOAutres, std::nullopt);
    EXPECT_FALSE(traiterErreurQuota(autre).has_value());

    // The figures are exact in binary units: 1610612736 is 1.5 * 2^30 and 2147483648 is 2 * 2^30,
    // hence the 1.5 Gio and 2.0 Gio in the message.
    const ErreurAppelExterne distante(
        {.titre = "Le service externe a rencontré une erreur",
         .publiques = Json{{"infos_ut", {{"quota", 1610612736}, {"demande", 2147483648}}}}},
        CodeErreur::allocationCibleDepasseQuotas, std::nullopt);
    const auto quota = traiterErreurQuota(distante);
    ASSERT_TRUE(quota.has_value());
    EXPECT_EQ(quota->accTitre(), "Dépassement de vos quotas de stockage");
    EXPECT_EQ(quota->accDetails(),
              "Votre quota est de 1.5 Gio, et votre consommation de 2.0 Gio dépasse ce quota. Nous vous recommandons de "
              "contacter l'administrateur de votre Cloud pour qu'il augmente votre quota de stockage.");
    // The figures arrive under `infos_ut` in the remote error and are passed on under `infos`,
    // still in bytes.
    EXPECT_EQ(quota->accPubliques()["infos"], (Json{{"quota", 1610612736}, {"demande", 2147483648}}));
    // The translated error keeps the quota code, so callers that test the code still recognise it.
    EXPECT_EQ(quota->accCodeExterne(), CodeErreur::allocationCibleDepasseQuotas);
    EXPECT_TRUE(quota->correspondAuCode(CodeErreur::allocationCibleDepasseQuotas));
}

}  // namespace
}  // namespace olvex
