// The backup command run in-process by a linked agent against the test's central server and
// real storage targets: the kinds of backup, companions, registration, the checks that refuse
// a run, and a failure of the upload stopping the producer.
#include "e2e/test_televersement_outils.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "commun/dossiers.hpp"
#include "commun/param_olvex.hpp"
#include "crypto/condensat.hpp"
#include "sauvegarde/archive_binaires.hpp"
#include "sauvegarde/etats_fichiers.hpp"
#include "sauvegarde/televersement.hpp"

namespace olvex {
namespace {

using namespace banc_televersement;
namespace fs = std::filesystem;

// Runs whole backups inside the test process and compares what the command returned with what the
// test's central server received. Each test writes files with repeatable contents, builds a
// configuration on top of the defaults, runs the command, then reads the last registration. The
// server's state is guarded by a mutex and gets back a working allocation plan and an empty list
// of registrations before each test. Previous maps are taken from those same registrations, which
// is how a second version finds the first. The last test runs the program as a separate process
// against the same server.
constexpr std::int64_t kTailleSegments = 1048576;

// The agent is linked once for the suite, while the files and the log channel are new for each
// test. Each test keeps to volume names of its own, so that its first version is number 0 whatever
// ran before.
class CommandeTeleversementTest : public BancTeleversement {
protected:
    static void SetUpTestSuite() {
        // Must come first: linking uses the environment's database and keys.
        BancTeleversement::SetUpTestSuite();
        lierAgent(*sEnv->base);
    }

    // What linking leaves in an agent's state database.
    static void lierAgent(BaseEtat& base) {
        // Applied both to the suite's database and to the fresh one of the separate process, so
        // that both present themselves to the server as the same agent.
        Configuration::enregistrerValeursParams(base, {{P::serveurCentral, Json(adresseSC())},
                                                       {P::confCentrale, Json("off")},
                                                       {P::idSC, Json(std::string(kIdSC))},
                                                       {P::compte, Json(std::string(kCompte))},
                                                       {P::idCible, Json(std::string(kClient))},
                                                       {P::urlWS, Json("")}});
        RegistreSignatures registre(base);
        registre.enregisterCoupleSignature(kClient, TexteJeton(Role::cibleStockage), sEnv->cleClient.privee,
                                           sEnv->cleClient.publique);
        registre.enregistrerCert(PSM::AC, TexteJeton(Role::authoriteStockage), sEnv->certAC);
        // Unlike the signing pair, which comes from the environment, the sender key and the
        // keyring are generated at each call, so two linked databases do not share them.
        CodecBoxNaCl::genCleExpediteur().enregistrerSignExpediteurDansBase(base);
        Trousseau trousseau;
        trousseau.ajouterCleAleatoire();
        trousseau.enregistrerDansBase(base);
    }

    // Undoes what a test may have changed in the shared server: one of them replaces the
    // allocation with a function that throws, and the counts of registrations rely on starting
    // from zero.
    void SetUp() override {
        std::lock_guard verrou(sc().mutex);
        sc().allocation = plan({"ab", "bc", "cd", "da"});
        sc().enregistrements.clear();
    }

    static Configuration configuration(const std::string& iSource, const std::string& iVolume,
                                       const Json& iAjouts = Json::object()) {
        Json valeurs = Json::object();
        // Parameters without a default stay absent. The order of the layers matters: defaults,
        // then the bench's values, then iAjouts, so a test can override anything. For instance
        // tailleSegments ends at 20971521 when a test asks for it, in place of the 1048576 set
        // below.
        for (ParametresOlvex p : tousLesParametres())
            if (const auto& defaut = parametre(p).defaut) valeurs[std::string(nom(p))] = *defaut;
        valeurs["sourceSav"] = iSource;
        valeurs["nomVolumeSav"] = iVolume;
        valeurs["nombreBlocs"] = 2;
        valeurs["parite"] = 2;
        valeurs["tailleSegments"] = kTailleSegments;
        valeurs["nbEssaisTel"] = 1;
        valeurs["concurrenceSegments"] = 2;
        for (const auto& [cle, valeur] : iAjouts.items()) valeurs[cle] = valeur;
        return Configuration(valeurs);
    }

    // The previous map as the restore side would give it: here the inline map of the volume's
    // last registration.
    static std::string cartePrecedente(const ContexteCartePrecedente& iContexte) {
        std::lock_guard verrou(sc().mutex);
        // Searches from the newest registration back and passes over versions whose map was not
        // sent inline. A test that chains several versions must therefore keep compagnonEnBase on,
        // or it would be given an older map than the last one.
        for (auto it = sc().enregistrements.rbegin(); it != sc().enregistrements.rend(); ++it)
            if (it->requete.at("nom_volume") == iContexte.volume.at("nom") && it->parties.contains("compagnon_base"))
                return it->parties.at("compagnon_base");
        throw std::runtime_error("aucune carte en base");
    }

    // Runs the command in this process, so its exceptions reach the test directly and can be
    // checked by type and title.
    ResultatTeleversement sauvegarder(const Configuration& iConfig) {
        return executerTeleversement(iConfig, *sEnv->base, cartePrecedente, {.canal = &mCanal});
    }

    // Returns a copy made under the lock, so a test can keep references into it afterwards. At
    // least one registration must exist, since back() on an empty list is undefined.
    static Enregistrement dernierEnregistrement() {
        std::lock_guard verrou(sc().mutex);
        return sc().enregistrements.back();
    }

    static std::size_t nombreEnregistrements() {
        std::lock_guard verrou(sc().mutex);
        return sc().enregistrements.size();
    }

    // Every segment of the binaries: its blocks' proofs name targets that hold them.
    static void verifierBlocsStockes(const Json& iBinaires) {
        for (const auto& binaire : iBinaires)
            for (const auto& segment : binaire.at("segments")) {
                // Two data blocks and two parity blocks, as set in configuration(). A fatal
                // failure leaves only this helper; the calling test goes on.
                ASSERT_EQ(segment.at("preuves_blocs").size(), 4u);
                for (const auto& preuve : segment.at("preuves_blocs")) {
                    // Only the claims are needed here, so the proof is decoded without checking
                    // its signature. Its issuer is the target, whose last character selects the
                    // store to look in.
                    const Json revendications = decodageSansVerification(preuve.get<std::string>());
                    const std::string cible = revendications.at("iss").get<std::string>();
                    EXPECT_TRUE(stocke(cible.back(), revendications.at("cBloc").get<std::string>()));
                    EXPECT_EQ(revendications.at("prn"), kCompte);
                }
            }
    }

    static void ecrire(const fs::path& iChemin, std::size_t iTaille, char iGraine) {
        fs::create_directories(iChemin.parent_path());
        std::string contenu(iTaille, ' ');
        // Repeatable contents that differ with the seed: with 'a' (97) the first bytes are 97,
        // 110, 123. A size of 0 gives an empty file.
        for (std::size_t i = 0; i < iTaille; ++i) contenu[i] = static_cast<char>((i * 13 + iGraine) % 251);
        test::ecrireFichier(iChemin, contenu);
    }

    test::DossierTemp mDossier{"olvex-televersement"};
    CanalLog mCanal;
};

TEST_F(CommandeTeleversementTest, FichierPuisNouvelleVersion) {
    const fs::path fichier = mDossier / "donnees.bin";
    // Two full segments and a remainder of 12345 bytes, hence the three segments expected below.
    ecrire(fichier, 2 * kTailleSegments + 12345, 'f');
    for (std::int64_t version : {0, 1}) {
        const auto resultat = sauvegarder(configuration(fichier.string(), "Fichier"));
        EXPECT_EQ(resultat.numero, version);
        EXPECT_FALSE(resultat.rapport.has_value());
        const auto enregistrement = dernierEnregistrement();
        const Json& requete = enregistrement.requete;
        EXPECT_EQ(requete.at("mode_sauvegarde"), "Fichier_Entier");
        // The registration names the version it follows, so the first one carries -1 and the
        // second 0. The file has not changed in between, yet the second version again sends all
        // three segments.
        EXPECT_EQ(requete.at("num_dernier_instantane"), version - 1);
        EXPECT_EQ(requete.at("id_op"), nullptr);
        EXPECT_EQ(requete.at("erreurs_partielles"), false);
        EXPECT_TRUE(requete.at("compagnons").empty());
        // A single file has no map and no statistics to send along.
        EXPECT_TRUE(enregistrement.parties.empty());
        ASSERT_EQ(requete.at("principaux").size(), 1u);
        EXPECT_EQ(requete.at("principaux")[0].at("taille"), 2 * kTailleSegments + 12345);
        EXPECT_EQ(requete.at("principaux")[0].at("segments").size(), 3u);
        verifierBlocsStockes(requete.at("principaux"));
    }
}

TEST_F(CommandeTeleversementTest, IncrementsAvecCompagnonEnBasePuisBinaire) {
    const fs::path dossier = mDossier / "arbre";
    ecrire(dossier / "a.txt", 1000, 'a');
    ecrire(dossier / "sous" / "b.bin", kTailleSegments + 10, 'b');
    ecrire(dossier / "sous" / "c.txt", 0, 'c');
    // The one file that default exclusions leave out: the map counts it under exclus, and the
    // three others, the empty one included, under introduits.
    ecrire(dossier / "exclu.pst", 10, 'x');

    // First version: the map travels inline with the registration.
    auto resultat = sauvegarder(configuration(dossier.string(), "Arbre", Json{{"compagnonEnBase", true}}));
    EXPECT_EQ(resultat.numero, 0);
    auto enregistrement = dernierEnregistrement();
    EXPECT_EQ(enregistrement.requete.at("mode_sauvegarde"), "Tar_Incremental");
    EXPECT_TRUE(enregistrement.requete.at("compagnons").empty());
    const Json carte = Json::parse(enregistrement.parties.at("compagnon_base"));
    EXPECT_EQ(carte.at("increment"), 0);
    EXPECT_EQ(carte.at("introduits").size(), 3u);
    EXPECT_EQ(carte.at("exclus").size(), 1u);
    const Json stats = Json::parse(enregistrement.parties.at("statistiques_sav"));
    // An exact comparison: both categories must be present with a count of zero, not merely lack
    // errors.
    EXPECT_EQ(stats.at("erreurs"), (Json{{"fichiers", {{"nb", 0}}}, {"dossiers", {{"nb", 0}}}}));
    verifierBlocsStockes(enregistrement.requete.at("principaux"));
    // Nothing left behind by a successful run.
    EXPECT_FALSE(fs::exists(nomFichierPersistanceArchivesBin("Arbre", 0)));
    for (const auto& entree : fs::directory_iterator(Dossiers::cartesSauvegarde()))
        EXPECT_NE(entree.path().extension(), ".tmp");

    // Second version against the first map; the map goes as a companion binary.
    ecrire(dossier / "a.txt", 1001, 'A');
    ecrire(dossier / "d.txt", 5, 'd');
    // Without compagnonEnBase this time, which moves the map from the inline part to a companion
    // binary with segments of its own.
    resultat = sauvegarder(configuration(dossier.string(), "Arbre"));
    EXPECT_EQ(resultat.numero, 1);
    enregistrement = dernierEnregistrement();
    EXPECT_EQ(enregistrement.requete.at("num_dernier_instantane"), 0);
    EXPECT_FALSE(enregistrement.parties.contains("compagnon_base"));
    ASSERT_EQ(enregistrement.requete.at("compagnons").size(), 1u);
    verifierBlocsStockes(enregistrement.requete.at("compagnons"));
    const Json stats2 = Json::parse(enregistrement.parties.at("statistiques_sav"));
    EXPECT_EQ(stats2.at("increment"), 1);
}

TEST_F(CommandeTeleversementTest, FichiersInchangesGardesSansRelectureJusquAUnChangement) {
    const fs::path dossier = mDossier / "rapide";
    ecrire(dossier / "a.txt", 1000, 'a');
    ecrire(dossier / "sous" / "b.bin", kTailleSegments + 10, 'b');
    // A status is recorded only once it is older than the timestamps' tick allows to tell apart.
    const auto ancien = [](const fs::path& iFichier) {
        struct stat etat {};
        EXPECT_EQ(::stat(iFichier.c_str(), &etat), 0);
        // The change time is used because rewriting a file updates it and a program cannot set it
        // back, as it can the modification time.
        const auto ctime = std::chrono::seconds(etat.st_ctim.tv_sec) + std::chrono::nanoseconds(etat.st_ctim.tv_nsec);
        return std::chrono::system_clock::now().time_since_epoch() - ctime > kMargeRecence + std::chrono::milliseconds(100);
    };
    // Waits at most 100 times 50 ms, 5 s in all. Looking at b.bin is enough, since it was written
    // last.
    for (int i = 0; i < 100 && !ancien(dossier / "sous" / "b.bin"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ancien(dossier / "sous" / "b.bin"));

    // Each version sends its map inline, both to return it here and to let cartePrecedente find it
    // for the next version.
    const auto version = [&](const Json& iAjouts = Json::object()) {
        Json ajouts{{"compagnonEnBase", true}};
        ajouts.update(iAjouts);
        sauvegarder(configuration(dossier.string(), "Rapide", ajouts));
        return Json::parse(dernierEnregistrement().parties.at("compagnon_base"));
    };
    const auto chemins = [](const Json& iCarte, const char* iCategorie) {
        std::set<std::string> oChemins;
        for (const auto& entree : iCarte.at(iCategorie)) oChemins.insert(entree.at("chemin").get<std::string>());
        return oChemins;
    };
    // The first run has nothing to compare with; it creates the record that later runs rely on.
    version();
    const fs::path enregistrement = EtatsFichiers::cheminPour("Rapide");
    ASSERT_TRUE(fs::exists(enregistrement));
    EXPECT_EQ(fs::status(enregistrement).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Kept from their status, then from a full read: the same entries.
    const Json rapide = version();
    // Nothing changes between the two runs, so a full read has to reach the same result as the
    // statuses did, category by category.
    const Json relue = version({{"relectureComplete", "on"}});
    EXPECT_EQ(chemins(rapide, "conserves"), (std::set<std::string>{"a.txt", "sous/b.bin"}));
    for (const char* categorie : {"conserves", "introduits", "modifies", "deplaces", "effaces"})
        EXPECT_EQ(rapide.at(categorie), relue.at(categorie)) << categorie;

    // Rewritten in place with its modification time put back: still seen.
    std::string contenu = test::lireFichier(dossier / "sous" / "b.bin");
    // One byte changes and the size stays the same, so neither the size nor the restored
    // modification time gives the change away.
    contenu[77] = static_cast<char>(contenu[77] + 1);
    struct stat etat {};
    // The times must be read before the rewrite below replaces them.
    ASSERT_EQ(::stat((dossier / "sous" / "b.bin").c_str(), &etat), 0);
    test::ecrireFichier(dossier / "sous" / "b.bin", contenu);
    // utimensat expects the access time first, then the modification time.
    const struct timespec temps[2] = {etat.st_atim, etat.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dossier / "sous" / "b.bin").c_str(), temps, 0), 0);
    const Json apres = version();
    EXPECT_EQ(chemins(apres, "modifies"), (std::set<std::string>{"sous/b.bin"}));
    EXPECT_EQ(chemins(apres, "conserves"), (std::set<std::string>{"a.txt"}));
    // The digest is that of the new contents, which shows the file was read again and its old
    // entry not reused.
    EXPECT_EQ(apres.at("modifies")[0].at("condensat_act"), CondensatFichiers.condensatTxt(contenu));

    // Turned off: the record goes.
    version({{"cheminRapide", "off"}});
    EXPECT_FALSE(fs::exists(enregistrement));
}

TEST_F(CommandeTeleversementTest, DossierEntierPuisModeIncompatible) {
    const fs::path dossier = mDossier / "entier";
    ecrire(dossier / "x" / "y.bin", 300000, 'y');
    const auto resultat = sauvegarder(configuration(dossier.string(), "Entier", Json{{"complet", "on"}}));
    EXPECT_EQ(resultat.numero, 0);
    const auto enregistrement = dernierEnregistrement();
    EXPECT_EQ(enregistrement.requete.at("mode_sauvegarde"), "Tar_Entier");
    EXPECT_TRUE(enregistrement.parties.empty());
    // The archive adds headers and padding to the contents, so it must be larger than the one file
    // it holds.
    EXPECT_GT(enregistrement.requete.at("principaux")[0].at("taille").get<std::int64_t>(), 300000);

    // The volume now holds whole-folder versions, so a run in the default incremental mode is
    // refused. The message has to name both modes.
    const auto erreur = test::capturer<Probleme>([&] { sauvegarder(configuration(dossier.string(), "Entier")); });
    const std::string texte = erreur.versTexte();
    EXPECT_NE(texte.find("Dossier entier"), std::string::npos) << texte;
    EXPECT_NE(texte.find("Dossier par incrément"), std::string::npos) << texte;
}

TEST_F(CommandeTeleversementTest, ExecutionsRefusees) {
    const fs::path fichier = mDossier / "f.bin";
    ecrire(fichier, 10, 'f');
    // This run must succeed: it ties the volume to op-1, which the second case below then
    // contradicts.
    sauvegarder(configuration(fichier.string(), "AvecOperation", Json{{"idOperation", "op-1"}}));
    const std::size_t avant = nombreEnregistrements();

    struct Cas {
        Configuration config;
        std::string titre;
    };
    // Each configuration has one thing wrong with it, so the title identifies the check that
    // refused it. 20971521 is 20 * 1048576 + 1, a single byte over 20 MiB.
    const std::vector<Cas> cas{
        {configuration((mDossier / "absent").string(), "Absent"), "Erreur lors de l'accès aux données à sauvegarder"},
        {configuration(fichier.string(), "AvecOperation", Json{{"idOperation", "op-2"}}),
         "idOperation incohérent entre le volume existant et la tâche."},
        {configuration(fichier.string(), "Gros", Json{{"tailleSegments", 20971521}}), "Taille maximale des segments dépassée."},
        {configuration(fichier.string(), "Chiffre", Json{{"algoChiffrement", "ROT13"}}), "Format de chiffrement non supporté."},
        {configuration(fichier.string(), "../evasion"), "Nom de sauvegarde invalide."},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.titre);
        EXPECT_EQ(test::titreErreur([&] { sauvegarder(c.config); }), c.titre);
    }
    // The one registration made above is still the only one: no refused run got as far as
    // registering a version.
    EXPECT_EQ(nombreEnregistrements(), avant);
}

TEST_F(CommandeTeleversementTest, EchecDeLEnvoiArreteLeProducteur) {
    const fs::path dossier = mDossier / "volumineux";
    // Six files of 1 MiB against a tailleMaxBin of 2 MiB, so the producer still has work left when
    // the first allocation is refused.
    for (int i = 0; i < 6; ++i) ecrire(dossier / fmt::format("f{}.bin", i), kTailleSegments, static_cast<char>('0' + i));
    {
        // The lock covers only the replacement: the helpers called afterwards take the same mutex.
        // SetUp restores the plan for the next test.
        std::lock_guard verrou(sc().mutex);
        sc().allocation = [](const Json&) -> Json {
            throw ErreurEntree({.titre = "Allocation refusée par le test"});
        };
    }
    // The upload fails on its first segments while the producer still has files to write: the
    // run ends with the upload's error and no version.
    const auto erreur = test::capturer<ErreurAppelExterne>(
        [&] { sauvegarder(configuration(dossier.string(), "Volumineux", Json{{"tailleMaxBin", 2 * kTailleSegments}})); });
    EXPECT_FALSE(erreur.accTitre().empty());
    // Getting here at all shows that the run ended instead of leaving the producer waiting for an
    // upload that had stopped.
    EXPECT_EQ(nombreEnregistrements(), 0u);
}

TEST_F(CommandeTeleversementTest, PivotParHttp) {
    const fs::path dossier = mDossier / "pivot";
    // Half a segment of data, so that the archive fits in a single segment with its headers.
    ecrire(dossier / "p.bin", kTailleSegments / 2, 'p');
    const auto resultat =
        sauvegarder(configuration(dossier.string(), "Pivot", Json{{"pivot", "on"}, {"compagnonEnBase", true}}));
    EXPECT_EQ(resultat.numero, 0);
    const auto requete = dernierEnregistrement().requete;
    ASSERT_EQ(requete.at("principaux").size(), 1u);
    const Json& references = requete.at("principaux")[0].at("segments_ref");
    ASSERT_EQ(references.size(), 1u);
    // A result of 0 from rfind with position 0 means that the text starts with this prefix.
    EXPECT_EQ(references[0].get<std::string>().rfind("seg-pivot-", 0), 0u);
}

TEST_F(CommandeTeleversementTest, EntreeStandardParLaLigneDeCommande) {
    test::DossierTemp prefixe{"olvex-agent"};
    {
        // The inner scope closes the database before the separate process opens it.
        BaseEtat base(prefixe / std::string(kNomBaseDefaut));
        lierAgent(base);
    }
    std::string entree(300000, ' ');
    for (std::size_t i = 0; i < entree.size(); ++i) entree[i] = static_cast<char>(i % 97);
    // A source of "-" makes the command read its standard input, which is given as the last
    // argument. The environment variable points the process to the database linked above.
    const auto resultat = test::executer({test::binaireOlvex(), "televersement", "--sourceSav", "-", "--nomVolumeSav",
                                          "Entree", "--nombreBlocs", "2", "--parite", "2", "--nbEssaisTel", "1",
                                          "--json", "on", "--progresJson", "on"},
                                         {{"VORLANE_PREFIX", prefixe.chemin().string()}}, entree);
    ASSERT_EQ(resultat.statut, 0) << resultat.erreur;
    Json document = Json::parse(resultat.sortie);
    const Json resume = document.at("resume");
    document.erase("resume");
    // With resume taken out, the comparison is exact: any further key in the output would fail.
    EXPECT_EQ(document, (Json{{"nom_volume", "Entree"}, {"numero", 0}, {"rapport", nullptr}}));
    // Null rather than 0: a stream has no files to count.
    EXPECT_EQ(resume.at("fichiers"), nullptr);
    EXPECT_EQ(resume.at("octets_lus"), entree.size());
    EXPECT_EQ(resume.at("code_effacement"), (Json{{"blocs_donnees", 2}, {"blocs_parite", 2}}));
    EXPECT_EQ(resume.at("relais"), false);
    // Two data blocks and two parity blocks of the encrypted segment: twice its size at least.
    EXPECT_GE(resume.at("octets_envoyes").get<std::int64_t>(), 2 * static_cast<std::int64_t>(entree.size()));
    // For 300000 bytes read, the amount sent must lie from 600000 up to but not including 900000,
    // which leaves room for the overhead of encryption but not for a third copy's worth of blocks.
    EXPECT_LT(resume.at("octets_envoyes").get<std::int64_t>(), 3 * static_cast<std::int64_t>(entree.size()));
    EXPECT_GT(resume.at("duree").get<double>(), 0.0);
    // Progress as JSON lines on the standard error, ending with the same summary.
    std::istringstream lignes(resultat.erreur);
    std::vector<Json> documents;
    // Every line must be JSON by itself: any other text on the standard error makes the parse
    // throw and fails the test.
    for (std::string ligne; std::getline(lignes, ligne);) documents.push_back(Json::parse(ligne));
    ASSERT_GE(documents.size(), 2u) << resultat.erreur;
    for (std::size_t i = 0; i + 1 < documents.size(); ++i) EXPECT_EQ(documents[i].at("type"), "statut");
    // The last status before the summary must already account for the whole input.
    EXPECT_EQ(documents[documents.size() - 2].at("octets_faits"), entree.size());
    Json dernier = documents.back();
    EXPECT_EQ(dernier.at("type"), "resume");
    dernier.erase("type");
    EXPECT_EQ(dernier.at("numero"), 0);
    // type and numero are checked and removed first, because the summary on the standard output
    // has neither.
    dernier.erase("numero");
    EXPECT_EQ(dernier, resume);
    // The separate process talked to the server held by this test, so its registration can be read
    // here like that of an in-process run.
    const auto enregistrement = dernierEnregistrement();
    EXPECT_EQ(enregistrement.requete.at("mode_sauvegarde"), "Défini_Utilisateur");
    ASSERT_EQ(enregistrement.requete.at("principaux").size(), 1u);
    EXPECT_EQ(enregistrement.requete.at("principaux")[0].at("taille"), entree.size());
    EXPECT_TRUE(enregistrement.requete.at("compagnons").empty());
    EXPECT_TRUE(enregistrement.parties.empty());
    verifierBlocsStockes(enregistrement.requete.at("principaux"));
}

}  // namespace
}  // namespace olvex
