// The task manager and the remote operations' tasks: launch, progress, one-time result, the
// answer forms of success and failure, the task limit, stops, and the access scan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "cible/gestionnaire_taches.hpp"
#include "cible/scan_acces.hpp"
#include "cible/taches_distantes.hpp"
#include "outils/outils_test.hpp"
#include "sauvegarde/fournisseur_segments_tarball.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

// A task that runs the function it is given.
class TacheFonction : public Tache {
public:
    // The body receives the task itself, which is how a test's lambda reaches its manager, its
    // identifier and the stop flag. It may return a plain Json or a ResultatTache, both converting
    // to the variant.
    explicit TacheFonction(std::function<std::variant<Json, ResultatTache>(TacheFonction&)> iCorps)
        : mCorps(std::move(iCorps)) {}
    using Tache::gestionnaire;
    using Tache::stopDemande;

protected:
    // Whatever the body throws leaves through here to the manager; the failure tests depend on it.
    std::variant<Json, ResultatTache> _exec() override { return mCorps(*this); }

private:
    std::function<std::variant<Json, ResultatTache>(TacheFonction&)> mCorps;
};

// Opened once by the test, awaited by the tasks.
class Porte {
public:
    // The flag changes under the mutex, so a task between its check and its sleep cannot miss the
    // notification.
    void ouvrir() {
        std::lock_guard verrou(mMutex);
        mOuverte = true;
        mCondition.notify_all();
    }
    void attendre() {
        std::unique_lock verrou(mMutex);
        // With the predicate, a gate opened before the task arrives lets it through at once, and a
        // spurious wake-up goes back to waiting.
        mCondition.wait(verrou, [this] { return mOuverte; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mOuverte = false;
};

// Polls for about five seconds (1000 tries of 5 ms). It looks with statut first because
// traiterStatutTache uses up a finished task's answer: it is called once, at the end, and what it
// throws reaches the caller. An identifier without a status counts as not finished.
Json attendreFin(GestionnaireTaches& ioGestionnaire, const std::string& iId) {
    for (int essai = 0; essai < 1000; ++essai) {
        const auto statut = ioGestionnaire.statut(iId);
        if (statut && statut->terminee) return traiterStatutTache(ioGestionnaire, iId);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("tâche jamais terminée");
}

// True only for the "unknown task" code; another ErreurTraitement gives false, and other
// exceptions escape. On a finished task that is still unread, this call would consume the answer.
bool inconnue(GestionnaireTaches& ioGestionnaire, const std::string& iId) {
    try {
        traiterStatutTache(ioGestionnaire, iId);
    } catch (const ErreurTraitement& e) {
        return e.correspondAuCode(CodeErreur::tacheCibleInconnueAgent);
    }
    return false;
}

class GestionnaireTachesTest : public ::testing::Test {
protected:
    // Declared before the manager built on it, so it is destroyed after it.
    boost::asio::thread_pool mPool{4};
    GestionnaireTaches mGestionnaire{mPool};
    // Waits for the running tasks while the manager still exists, since members are destroyed only
    // after this body.
    ~GestionnaireTachesTest() override { mPool.join(); }
};

TEST_F(GestionnaireTachesTest, ProgresPuisResultatLuUneSeuleFois) {
    // Keeps the task running while the test looks at its progress. The task uses it by reference,
    // so the test must see the task end before returning.
    Porte porte;
    const auto id = mGestionnaire.lancerTache(std::make_shared<TacheFonction>([&](TacheFonction& t) {
        // Progress goes through the task's own manager and identifier: 3 of 10 comes back as
        // "fait" 3 and "total" 10 in the answer's meta.
        CanalStatut canal(t.gestionnaire(), t.accId());
        canal.progresAbsolu(3, 10);
        porte.attendre();
        // A result with errors attached is still a success: the null first part becomes "meta",
        // the second becomes "erreurs".
        return ResultatTache{Json(), Json{{"fichiers_err", Json::array({"a"})}}};
    }));
    // Launching returns before the body has necessarily run, so the test waits for the first
    // progress. The status can be dereferenced because the closed gate keeps the task from
    // finishing.
    for (int essai = 0; essai < 1000 && mGestionnaire.statut(id)->infos.is_null(); ++essai)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Reading a running task does not use it up: the same identifier is polled again below.
    EXPECT_EQ(traiterStatutTache(mGestionnaire, id),
              (Json{{"statut", "Execution"}, {"meta", {{"fait", 3}, {"total", 10}}}, {"erreurs", nullptr}}));
    EXPECT_EQ(mGestionnaire.accNbActives(), 1u);
    porte.ouvrir();
    EXPECT_EQ(attendreFin(mGestionnaire, id),
              (Json{{"statut", "Succes"}, {"meta", nullptr}, {"erreurs", {{"fichiers_err", Json::array({"a"})}}}}));
    EXPECT_EQ(mGestionnaire.accNbActives(), 0u);
    EXPECT_TRUE(inconnue(mGestionnaire, id));
    // A second poll that saw the task finished before the first one read it.
    EXPECT_TRUE(test::capturer<ErreurTraitement>([&] { mGestionnaire.resultat(id); })
                    .correspondAuCode(CodeErreur::tacheCibleInconnueAgent));
    // Progress arriving late for a read task changes nothing.
    mGestionnaire._soumettreInfos(id, Json{{"fait", 1}, {"total", nullptr}});
    EXPECT_FALSE(mGestionnaire.statut(id));
    EXPECT_TRUE(inconnue(mGestionnaire, "00000000-0000-0000-0000-000000000000"));
}

TEST_F(GestionnaireTachesTest, ResultatSeulEtEchecAuModeleDErreur) {
    // A plain Json lands whole under "meta", with null errors.
    const auto seul = mGestionnaire.lancerTache(
        std::make_shared<TacheFonction>([](TacheFonction&) { return Json{{"nb", 2}}; }));
    EXPECT_EQ(attendreFin(mGestionnaire, seul), (Json{{"statut", "Succes"}, {"meta", {{"nb", 2}}}, {"erreurs", nullptr}}));

    // The return type is spelled out because a lambda that only throws would be deduced as void,
    // which does not convert to the variant.
    const auto echec = mGestionnaire.lancerTache(std::make_shared<TacheFonction>([](TacheFonction&) -> Json {
        throw ErreurEntree({.titre = "Volume introuvable", .details = "d", .specialisation = CodeErreur::volumeInconnu});
    }));
    const auto reponse = attendreFin(mGestionnaire, echec);
    // The exception becomes an ordinary answer: its title, details and code fill the error
    // document, the code as the end of "type".
    EXPECT_EQ(reponse.at("statut"), "Echec");
    EXPECT_EQ(reponse.at("meta"), Json::object());
    EXPECT_EQ(reponse.at("erreurs").at("title"), "Volume introuvable");
    EXPECT_EQ(reponse.at("erreurs").at("detail"), "d");
    EXPECT_EQ(reponse.at("erreurs").at("status"), 400);
    EXPECT_TRUE(reponse.at("erreurs").at("type").get<std::string>().ends_with(valeur(CodeErreur::volumeInconnu)));
    EXPECT_TRUE(inconnue(mGestionnaire, echec));

    // Any other failure is not an answer: the call fails.
    const auto autre = mGestionnaire.lancerTache(
        std::make_shared<TacheFonction>([](TacheFonction&) -> Json { throw std::runtime_error("panne"); }));
    EXPECT_THROW(attendreFin(mGestionnaire, autre), std::runtime_error);
}

TEST_F(GestionnaireTachesTest, MaximumDeTachesEtEteindre) {
    // A separate manager on the same pool, limited to one task at a time.
    GestionnaireTaches limite(mPool, 1);
    // Holds the only place until a stop is asked, then ends with the stop exception, as a
    // cooperative task does.
    const auto id = limite.lancerTache(std::make_shared<TacheFonction>([](TacheFonction& t) -> Json {
        while (!t.stopDemande()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        throw t.genExepStop();
    }));
    // Caught by hand rather than with EXPECT_THROW so that the error's code can be checked too.
    try {
        limite.lancerTache(std::make_shared<TacheFonction>([](TacheFonction&) { return Json(); }));
        ADD_FAILURE() << "seconde tâche acceptée";
    } catch (const ErreurTraitement& e) {
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::nombreMaxTacheServeur));
    }
    // Ends the loop above; the pool could not be joined while that task kept running.
    limite.eteindre();
    const auto reponse = attendreFin(limite, id);
    EXPECT_EQ(reponse.at("statut"), "Echec");
    EXPECT_TRUE(reponse.at("erreurs").at("type").get<std::string>().ends_with(valeur(CodeErreur::arretTacheServeurDemande)));
    // Turning off stops the tasks under way but does not close the manager: with the place free
    // again, a new launch is accepted.
    EXPECT_NO_THROW(limite.lancerTache(std::make_shared<TacheFonction>([](TacheFonction&) { return Json(); })));
    // This manager is local and dies before the fixture's destructor joins the pool, so the last
    // task must be finished here.
    mPool.join();
}

TEST(TacheTeleversement, ArretAvantLEnregistrementDuControleurEtApres) {
    test::initialiserDossiers();
    test::DossierTemp dossier;
    BaseEtat base(dossier / "etat.sqlite", true);
    auto fournisseur = std::make_shared<FournisseurSegmentsTarball>(std::size_t{1} << 20);
    ControleurTar controleur(dossier.chemin(), fournisseur);

    TacheTeleversement arretee(Configuration(), base, nullptr);
    // First order of events: the stop comes before any controller is known, so registering one
    // must itself throw the stop error.
    arretee.stop();
    try {
        arretee.definirPropagationStop(controleur);
        ADD_FAILURE() << "enregistrement accepté après l'arrêt";
    } catch (const ErreurStopTraitement& e) {
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::arretTacheServeurDemande));
    }
    // The refused controller was left untouched, which also lets the second half use it again.
    EXPECT_NO_THROW(controleur.assertTraitementOk());

    TacheTeleversement enCours(Configuration(), base, nullptr);
    // Second order: the controller is known first, so the stop reaches it and its next check
    // throws.
    enCours.definirPropagationStop(controleur);
    enCours.stop();
    EXPECT_THROW(controleur.assertTraitementOk(), ErreurStopTraitement);
}

// Records every progress report.
class CanalReleve : public CanalLog {
public:
    void progresAbsolu(std::int64_t iFait, std::optional<std::int64_t> iTotal) override {
        releves.emplace_back(iFait, iTotal);
    }
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> releves;
};

TEST(ScanAcces, ComptesListesEtProgres) {
    test::DossierTemp dossier;
    const auto racine = dossier / "racine";
    fs::create_directories(racine / "sous" / "vide");
    // With a.txt, 245 + 1 = 246 readable files, and 245 × 5 + 3 = 1228 bytes. The three folders
    // are the root, "sous" and the empty one.
    for (int i = 0; i < 245; ++i) test::ecrireFichier(racine / "sous" / ("f" + std::to_string(i)), "12345");
    test::ecrireFichier(racine / "a.txt", "abc");
    test::ecrireFichier(racine / "Thumbs.db", "x");
    test::ecrireFichier(racine / "boite.pst", "x");
    test::ecrireFichier(racine / "archive.tar.gz", "x");
    // A link to nothing and a named pipe are listed as unsupported. An ordinary open of the pipe
    // for reading would block, since nobody writes to it.
    fs::create_symlink(racine / "absent", racine / "lien_casse");
    ASSERT_EQ(::mkfifo((racine / "tube").c_str(), 0600), 0);

    CanalReleve canal;
    // "thumbs.db" must match "Thumbs.db", so names are compared without case. Extensions are given
    // without their leading dot and may have two parts.
    const auto stats = scannerAccesArborescence(racine, canal, {"thumbs.db"}, {"pst", "tar.gz"});
    EXPECT_EQ(stats.nb_dossiers_accessibles, 3);
    EXPECT_EQ(stats.nb_fichiers_accessibles, 246);
    EXPECT_EQ(stats.taille_fichiers_accessibles, 245 * 5 + 3);
    auto exclus = stats.liste_fichiers_exclus;
    // Directory iteration has no guaranteed order, so lists are sorted before comparison.
    std::ranges::sort(exclus);
    EXPECT_EQ(exclus, (std::vector<std::string>{(racine / "Thumbs.db").generic_string(),
                                                (racine / "archive.tar.gz").generic_string(),
                                                (racine / "boite.pst").generic_string()}));
    auto nonSupportes = stats.liste_fichiers_non_supportes;
    std::ranges::sort(nonSupportes);
    EXPECT_EQ(nonSupportes, (std::vector<std::string>{(racine / "lien_casse").generic_string(),
                                                      (racine / "tube").generic_string()}));
    EXPECT_TRUE(stats.liste_fichiers_inaccessibles.empty());
    // 251 entries: progress at the start, every hundred, and at the end.
    using R = std::pair<std::int64_t, std::optional<std::int64_t>>;
    // The 251 leaves the folders out: 246 readable files, 3 excluded and 2 unsupported.
    EXPECT_EQ(canal.releves, (std::vector<R>{{0, std::nullopt}, {100, std::nullopt}, {200, std::nullopt}, {251, std::nullopt}}));

    // Lists are cut in the answer form, counts are not.
    StatsScanArborescence grand;
    grand.nb_fichiers_accessibles = 7;
    grand.liste_fichiers_exclus.assign(150, "x");
    const auto reponse = grand.versReponse();
    EXPECT_EQ(reponse.at("liste_fichiers_exclus").size(), kMaxEntreesListeScan);
    EXPECT_EQ(reponse.at("nb_fichiers_accessibles"), 7);
    // Alphabetical order would put the "liste_" keys first, so this shows that the answer keeps
    // its own field order.
    EXPECT_EQ(reponse.begin().key(), "nb_dossiers_accessibles");
}

TEST(ScanAcces, DossiersEtFichiersIllisibles) {
    // Permission bits do not stop root, so nothing would be unreadable.
    if (::geteuid() == 0) GTEST_SKIP() << "root lit tout";
    test::DossierTemp dossier;
    const auto racine = dossier / "racine";
    fs::create_directories(racine / "ferme");
    test::ecrireFichier(racine / "secret", "s");
    fs::permissions(racine / "secret", fs::perms::none);
    fs::permissions(racine / "ferme", fs::perms::none);
    CanalReleve canal;
    const auto stats = scannerAccesArborescence(racine, canal, {}, {});
    // Given back right after the scan and before the checks, so the folder can be opened again for
    // cleanup whatever they find.
    fs::permissions(racine / "ferme", fs::perms::owner_all);
    EXPECT_EQ(stats.liste_fichiers_inaccessibles, std::vector<std::string>{(racine / "secret").generic_string()});
    EXPECT_EQ(stats.liste_dossiers_inaccessibles, std::vector<std::string>{(racine / "ferme").generic_string()});
    // Only the root counts; the closed folder appears in the inaccessible list instead.
    EXPECT_EQ(stats.nb_dossiers_accessibles, 1);
}

}  // namespace
}  // namespace olvex
