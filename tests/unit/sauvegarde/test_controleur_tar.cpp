/*
 * Drives the tar controller on real temporary directories and checks the binaries it produces by
 * reading them back with libarchive. The test thread hands files to the controller, which writes
 * into a segment provider, while a consumer thread takes the segments out and registers an
 * identifier for each. Once the controller is closed and the consumer joined, the binaries are
 * rebuilt from the provider's composition and compared with the map. That order matters: the
 * consumer returns only when the provider reports its end. The last test compares a directory
 * traversal with a file by file run, and bounds the bytes read from disk.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <fstream>
#include <map>
#include <thread>

#include "commun/probleme.hpp"
#include "crypto/condensat.hpp"
#include "outils/outils_test.hpp"
#include "sauvegarde/controleur_tar.hpp"
#include "sauvegarde/parcours_incremental.hpp"
#include "sauvegarde/volume_sauvegarde.hpp"

using namespace olvex;

namespace {

// Set during static initialisation, before a test runs. A C++ program starts in the "C" locale,
// and libarchive's handling of accented member names depends on LC_CTYPE. The result is null where
// C.UTF-8 is not installed, which the tests that assert this constant report first.
const bool kLocaleUtf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

// Drains the provider like the upload loop, keeping every segment's bytes by description.
class Consommateur {
public:
    explicit Consommateur(FournisseurSegmentsTarball& ioFournisseur)
        : mFournisseur(ioFournisseur), mThread([this] { executer(); }) {}
    // Covers a test that leaves before attendre(): destroying a thread that is still joinable
    // would terminate the process. After attendre() there is nothing left to join.
    ~Consommateur() {
        if (mThread.joinable()) mThread.join();
    }
    // To be called once, after the controller is closed. There is no lock on tailles and
    // mSegments, so this join is what orders the thread's writes before the test's reads.
    void attendre() { mThread.join(); }

    // The bytes of a binary, rebuilt from its composition.
    std::string binaire(const MetaBinaire& iBinaire) const {
        std::string octets;
        // A segment that did not pass through this consumer makes at() throw, so only binaries
        // produced during the run can be rebuilt, not those reused from an archive.
        for (const auto& segment : iBinaire.segments) octets += mSegments.at(segment.get<std::string>());
        return octets;
    }
    // Segment sizes in order of arrival, across binaries: the first segment of the second binary
    // directly follows the last one of the first.
    std::vector<std::size_t> tailles;

private:
    void executer() {
        while (true) {
            SegmentFourni s = mFournisseur.lireSegment();
            if (s.estFin()) return;
            // Neither the end nor a segment: there is nothing to store, so the loop pauses briefly
            // and asks again instead of spinning.
            if (s.estSynchronisation()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            // The identifier is derived from the index, so segment 0 becomes "seg-0". The
            // composition later lists these same identifiers, which is how binaire() finds the
            // bytes again.
            const std::string id = "seg-" + std::to_string(s.index);
            tailles.push_back(s.octets->size());
            mSegments[id] = std::string(vueTexte(*s.octets));
            mFournisseur.enregistrerMetaSegment(s.index, id);
        }
    }

    // Held by reference: the provider has to outlive the thread. Tests declare it before the
    // consumer, so it is destroyed after the consumer's join.
    FournisseurSegmentsTarball& mFournisseur;
    std::map<std::string, std::string> mSegments;
    // Declared last because members are initialised in declaration order: the thread starts at
    // once and uses tailles, mFournisseur and mSegments, which must exist by then.
    std::thread mThread;
};

DescripteurFichier ecrire(const test::DossierTemp& iDossier, const std::string& iChemin, const std::string& iContenu) {
    std::filesystem::create_directories((iDossier / iChemin).parent_path());
    test::ecrireFichier(iDossier / iChemin, iContenu);
    // The digest and size come from the text in memory, not from the stored file, so they are an
    // independent expectation for what the controller reads.
    return {.condensat = CondensatFichiers.condensatTxt(iContenu),
            .taille = static_cast<std::int64_t>(iContenu.size()),
            .chemin = iChemin};
}

// (member name, content) of every member of a tar, read with libarchive.
std::vector<std::pair<std::string, std::string>> membres(const std::string& iTar) {
    std::vector<std::pair<std::string, std::string>> resultat;
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    // libarchive reads straight from this buffer without copying it, so iTar must stay alive until
    // the archive is freed.
    EXPECT_EQ(archive_read_open_memory(a, iTar.data(), iTar.size()), ARCHIVE_OK);
    archive_entry* entree = nullptr;
    // Any status other than ARCHIVE_OK ends the loop, so a damaged tar shows up as missing members
    // in the caller's comparison.
    while (archive_read_next_header(a, &entree) == ARCHIVE_OK) {
        std::string contenu(static_cast<std::size_t>(archive_entry_size(entree)), '\0');
        archive_read_data(a, contenu.data(), contenu.size());
        resultat.emplace_back(archive_entry_pathname_utf8(entree), contenu);
    }
    // Also releases the entry, which belongs to the archive reader and must not be freed
    // separately.
    archive_read_free(a);
    return resultat;
}

// Keeps the order of the map's entries without sorting, so comparing the result checks their order
// as well as their binary numbers.
std::vector<std::int64_t> ibins(const Json& iCarte, std::string_view iCategorie) {
    std::vector<std::int64_t> resultat;
    for (const auto& entree : iCarte.at(iCategorie)) resultat.push_back(entree.at("ibin"));
    return resultat;
}

}  // namespace

TEST(ControleurTar, LimiteDeTailleDecoupeEnBinairesEtExporteLesComplets) {
    ASSERT_TRUE(kLocaleUtf8);
    test::DossierTemp dossier;
    const auto a = ecrire(dossier, "a", "AAAA");
    const auto b = ecrire(dossier, "sous/b", "BBBB");
    const auto c = ecrire(dossier, "c", "CCCC");

    auto fournisseur = std::make_shared<FournisseurSegmentsTarball>(kMio);
    std::vector<Json> exports;
    // The limit is 10 bytes of file content, headers not counted: a and b make 8 and fit together,
    // while c would make 12, so binary 0 is closed and c opens binary 1.
    ControleurTar controleur(dossier.chemin(), fournisseur, 10, [&](const Json& iBinaire) { exports.push_back(iBinaire); });
    controleur.definirIncrement(0);
    Consommateur consommateur(*fournisseur);
    controleur.fichierIntroduit(a);
    controleur.fichierModifie(b, "ancien", 3);
    controleur.fichierIntroduit(c);
    controleur.cloturer();
    consommateur.attendre();

    const Json carte = controleur.exporterCarte();
    EXPECT_EQ(ibins(carte, "introduits"), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(ibins(carte, "modifies"), (std::vector<std::int64_t>{0}));

    const auto composition = fournisseur->obtenirCompositionBinaires();
    ASSERT_EQ(composition.size(), 2u);
    const std::string binaire0 = consommateur.binaire(composition[0]);
    const std::string binaire1 = consommateur.binaire(composition[1]);
    // Members follow the order of the calls, whatever the category: the modified file sits beside
    // the introduced one in the same tar.
    EXPECT_EQ(membres(binaire0), (std::vector<std::pair<std::string, std::string>>{{"a", "AAAA"}, {"sous/b", "BBBB"}}));
    EXPECT_EQ(membres(binaire1), (std::vector<std::pair<std::string, std::string>>{{"c", "CCCC"}}));
    EXPECT_EQ(binaire0.size() % EcrivainTar::kTailleEnregistrement, 0u);
    // The size recorded is that of the whole tar stream, with headers and padding, not the 8 bytes
    // of content.
    EXPECT_EQ(composition[0].taille, static_cast<std::int64_t>(binaire0.size()));

    // Only the binary closed to make room is exported; the last one never is.
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_EQ(exports[0].at("segments"), composition[0].versDict().at("segments"));
    // Two objects in braces make a JSON array, so this expects both descriptors in the order they
    // were added.
    EXPECT_EQ(exports[0].at("fichiers"), (Json{a.versDict(), b.versDict()}));
}

TEST(ControleurTar, FichierTropGrandFermeUnBinaireVideEtArchiveVide) {
    test::DossierTemp dossier;
    const auto gros = ecrire(dossier, "gros", std::string(3 * kMio + 7, 'g'));
    auto fournisseur = std::make_shared<FournisseurSegmentsTarball>(2 * kMio);
    // With a limit of 100 bytes the file of 3 MiB and 7 bytes can fit nowhere. It is not split:
    // the current binary is closed although empty, and the file goes whole into the next.
    ControleurTar controleur(dossier.chemin(), fournisseur, 100);
    controleur.definirIncrement(2);
    Consommateur consommateur(*fournisseur);
    controleur.fichierIntroduit(gros);
    controleur.cloturer();
    consommateur.attendre();

    const auto composition = fournisseur->obtenirCompositionBinaires();
    ASSERT_EQ(composition.size(), 2u);
    // An archive with no member: the end blocks padded to one record, sent as one segment.
    EXPECT_EQ(consommateur.binaire(composition[0]), std::string(EcrivainTar::kTailleEnregistrement, '\0'));
    EXPECT_EQ(composition[0].segments.size(), 1u);
    const std::string binaire1 = consommateur.binaire(composition[1]);
    ASSERT_EQ(membres(binaire1).size(), 1u);
    EXPECT_EQ(membres(binaire1)[0].second.size(), 3 * kMio + 7);
    // Segments of exactly the segment size but the last; writes of 1 MiB never cross them.
    ASSERT_GE(consommateur.tailles.size(), 3u);
    // Index 0 is the empty archive's single record. Index 1 is the first full segment of the large
    // file's tar, and the remaining 1 MiB and more arrives after it.
    EXPECT_EQ(consommateur.tailles[1], 2 * kMio);
    EXPECT_EQ(ibins(controleur.exporterCarte(), "introduits"), (std::vector<std::int64_t>{1}));
}

TEST(ControleurTar, FichierIllisibleEstNonRecuperable) {
    test::DossierTemp dossier;
    auto fournisseur = std::make_shared<FournisseurSegmentsTarball>(kMio);
    ControleurTar controleur(dossier.chemin(), fournisseur);
    controleur.definirIncrement(0);
    // No such file is created in the directory, so the failure comes from reading it.
    const DescripteurFichier disparu{.condensat = "x", .taille = 3, .chemin = "disparu"};
    try {
        controleur.fichierIntroduit(disparu);
        FAIL();
    } catch (const ErreurRoutineNonRecuperable& e) {
        EXPECT_EQ(e.accTitre(), "Une exception non récupérable au eu lieu pendant l'ajout du fichier au tarfile.");
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::telErreurNonRecuperable));
        // The private details carry the whole descriptor, which tells which file stopped the
        // backup.
        EXPECT_EQ(e.accPrivees(), disparu.versDict());
    }
    // Segments smaller than one write of the tar writer could never be cut from the pipe.
    EXPECT_THROW(ControleurTar(dossier.chemin(), std::make_shared<FournisseurSegmentsTarball>(kMio - 1)),
                 ErreurConfiguration);
    // The producer's failure path: the stop reaches the provider and the close raises it.
    controleur.arretUrgenceDemande(std::make_exception_ptr(ErreurStopTraitement()));
    EXPECT_THROW(controleur.cloturer(), ErreurStopTraitement);
    // Raising the error in cloturer() does not clear it: a later check raises the same stop again.
    EXPECT_THROW(controleur.assertTraitementOk(), ErreurStopTraitement);
}

TEST(ControleurTar, BinairesReutilisesIndexesApresLesProduits) {
    test::DossierTemp dossier;
    const auto repris1 = ecrire(dossier, "repris1", "R1");
    const auto repris2 = ecrire(dossier, "repris2", "R2");
    const auto nouveau = ecrire(dossier, "nouveau", "N");
    // Builds one archive line describing a binary from an earlier run: one file, held in one
    // segment whose identifier is already known.
    auto binaireArchive = [](const DescripteurFichier& iFichier, const std::string& iSegment) {
        return ArchiveBinairesBase::versLigne(Json{{"taille", 10240},
                                                  {"meta_chiffrement", nullptr},
                                                  {"segments", Json{iSegment}},
                                                  {"fichiers", Json::array({iFichier.versDict()})}});
    };
    auto archive = std::make_shared<ArchiveBinairesLocaux>(binaireArchive(repris1, "ancien-1") +
                                                           binaireArchive(repris2, "ancien-2"));
    auto fournisseur = std::make_shared<FournisseurSegmentsTarball>(kMio);
    ControleurTar controleur(dossier.chemin(), fournisseur, ControleurTar::kTailleMaxBinDefaut, {}, archive);
    controleur.definirIncrement(1);
    Consommateur consommateur(*fournisseur);
    // The reused file is handed over first on purpose. Its final number cannot be known yet, since
    // produced binaries take the first numbers: nouveau gets 0, then repris2 gets 1 and repris1
    // gets 2, in the order they were met.
    controleur.fichierIntroduit(repris2);
    controleur.fichierIntroduit(nouveau);
    controleur.fichierModifie(repris1, "avant", 1);
    // A reused file counts as handled even though its content is not written to a tar.
    EXPECT_TRUE(controleur.cheminsTraites().contains("repris1"));
    controleur.cloturer();
    consommateur.attendre();

    EXPECT_EQ(controleur.accIndexBinairesReutilises(), (std::vector<std::int64_t>{1, 2}));
    const Json carte = controleur.exporterCarte();
    EXPECT_EQ(ibins(carte, "introduits"), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(carte.at("introduits")[1].at("chemin"), "repris2");
    EXPECT_EQ(ibins(carte, "modifies"), (std::vector<std::int64_t>{2}));
    // Reuse keeps the category: repris1 is still a modification and retains the digest of its
    // former content.
    EXPECT_EQ(carte.at("modifies")[0].at("condensat_orig"), "avant");

    const auto composition = fournisseur->obtenirCompositionBinaires();
    ASSERT_EQ(composition.size(), 3u);
    // Only nouveau went through the tar writer. The reused binaries keep their old segment
    // identifiers, checked below without rebuilding them.
    EXPECT_EQ(membres(consommateur.binaire(composition[0])).size(), 1u);
    EXPECT_EQ(composition[1].segments, Json{"ancien-2"});
    EXPECT_EQ(composition[2].segments, Json{"ancien-1"});
}

// Exporting the same binary twice must give two lines: the file is appended to, neither
// overwritten nor freed of duplicates.
TEST(ControleurTar, PersistanceDesBinairesAjouteUneLigneParBinaire) {
    test::DossierTemp dossier;
    const auto exporter = persistanceBinairesSurDisque(dossier / "archive.json");
    const Json binaire{{"taille", 1}, {"meta_chiffrement", nullptr}, {"segments", Json{"s"}}, {"fichiers", Json::array()}};
    exporter(binaire);
    exporter(binaire);
    EXPECT_EQ(test::lireFichier(dossier / "archive.json"), ArchiveBinairesBase::versLigne(binaire) +
                                                               ArchiveBinairesBase::versLigne(binaire));
}

TEST(VolumeSauvegarde, ModeCompatibleEtDerniereVersion) {
    // A null volume has no earlier version to conflict with, so any mode is accepted here.
    EXPECT_NO_THROW(assertModeSauvegardeCompatible(nullptr, ModeSauvegarde::tar_incremental));
    EXPECT_NO_THROW(assertModeSauvegardeCompatible(Json{{"nom", "v"}, {"mode_sauvegarde", "Tar_Incremental"}},
                                                   ModeSauvegarde::tar_incremental));
    try {
        assertModeSauvegardeCompatible(Json{{"nom", "v"}, {"mode_sauvegarde", "Tar_Entier"}},
                                       ModeSauvegarde::tar_incremental);
        FAIL();
    } catch (const ErreurEntree& e) {
        EXPECT_EQ(e.accTitre(), "Mode de sauvegarde incompatible avec ce volume");
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::telModeSauvegardeIncompatible));
        const std::string details = e.accDetails();
        // Three line breaks, so the details span four lines, of which the first is checked in
        // full.
        EXPECT_EQ(std::count(details.begin(), details.end(), '\n'), 3);
        EXPECT_TRUE(details.starts_with("Le mode de sauvegarde de la nouvelle version (Dossier par incrément) est "
                                        "incompatible avec le mode de sauvegarde des versions précédentes "
                                        "(Dossier entier)."));
        EXPECT_EQ(e.accPubliques().at("volume"), "v");
    }
    struct Cas {
        Json volume;
        std::int64_t attendu;
    };
    // The number is the count of versions less one: three versions give 2, while a null volume or
    // an empty list gives -1.
    for (const auto& cas : {Cas{nullptr, -1}, Cas{Json{{"detail_versions", Json::array()}}, -1},
                            Cas{Json{{"detail_versions", Json{Json::object(), Json::object(), Json::object()}}}, 2}}) {
        EXPECT_EQ(calculNumDernierInstantanee(cas.volume), cas.attendu);
    }
}

namespace {

// The exported map with the rebuilt bytes of each binary, in composition order, so that two runs
// can be compared entirely.
struct Production {
    Json carte;
    std::vector<std::string> binaires;
};

// A whole traversal into a tar controller, or, with `iReference`, the same files handed one by
// one in the map's order to a controller that reads each from disk itself.
Production produire(const test::DossierTemp& iDossier, const CarteSauvegarde& iPrecedente,
                    const Json* iReference = nullptr) {
    auto fournisseur = std::make_shared<FournisseurSegmentsTarball>(kMio);
    ControleurTar controleur(iDossier.chemin(), fournisseur, 4 * kMio);
    Consommateur consommateur(*fournisseur);
    if (iReference) {
        controleur.definirIncrement(iReference->at("increment").get<std::int64_t>());
        for (const auto& entree : iReference->at("introduits")) {
            DescripteurFichier d{.condensat = entree.at("condensat"), .taille = entree.at("taille"), .chemin = entree.at("chemin")};
            controleur.fichierIntroduit(d);
        }
        for (const auto& entree : iReference->at("modifies")) {
            DescripteurFichier d{.condensat = entree.at("condensat_act"), .taille = entree.at("taille_act"), .chemin = entree.at("chemin")};
            // The former digest and size exist only in the map, since the disk holds the new
            // content, so they are passed on from the entry.
            controleur.fichierModifie(d, entree.at("condensat_orig"), entree.at("taille_orig"));
        }
        for (const auto& entree : iReference->at("conserves"))
            controleur.fichierConserve(FichierExistant::depuisCarte(entree));
        controleur.cloturer();
    } else {
        test::CanalMuet canal;
        // Neither definirIncrement() nor cloturer() is called in this branch: the traversal does
        // both, and attendre() below relies on the stream having been ended.
        parcoursIncremental(iDossier.chemin(), iPrecedente, controleur, 0, canal);
    }
    consommateur.attendre();
    Production oProduction{.carte = controleur.exporterCarte()};
    for (const auto& binaire : fournisseur->obtenirCompositionBinaires())
        oProduction.binaires.push_back(consommateur.binaire(binaire));
    return oProduction;
}

}  // namespace

TEST(ControleurTar, ParcoursLitChaqueFichierUneFoisEtProduitLesMemesOctets) {
    ASSERT_TRUE(kLocaleUtf8);
    test::DossierTemp dossier;
    std::int64_t total = 0;
    const auto creer = [&](const std::string& iChemin, std::size_t iTaille, char iGraine) {
        std::string contenu(iTaille, '\0');
        // A pattern that repeats every 251 bytes and is shifted by the seed: i = 35 adds 245, i =
        // 36 adds 252 % 251 = 1. As 251 does not divide block sizes that are powers of two, blocks
        // swapped or repeated by mistake change the bytes.
        for (std::size_t i = 0; i < iTaille; ++i) contenu[i] = static_cast<char>(iGraine + i * 7 % 251);
        ecrire(dossier, iChemin, contenu);
        total += static_cast<std::int64_t>(iTaille);
    };
    // Small files kept in memory, a file just over the cap and a larger one digested as stored,
    // an empty one; binaries of 4 MiB so that one is closed midway.
    for (int i = 0; i < 20; ++i) creer("petits/p" + std::to_string(i), 1000 + 37 * i, static_cast<char>(i));
    creer("limite", static_cast<std::size_t>(kTailleMaxEnMemoire), 'l');
    creer("au-dela", static_cast<std::size_t>(kTailleMaxEnMemoire) + 1, 'm');
    creer("grands/g", 3 * kMio + 11, 'g');
    creer("grands/h", 2 * kMio + 5, 'h');
    creer("vide", 0, 'v');

    // The counter covers the whole process, so only the difference around the traversal is
    // meaningful.
    const std::int64_t avant = test::octetsLusParLeProcessus();
    const Production premiere = produire(dossier, CarteSauvegarde::chargerCarteVide());
    const std::int64_t lus = test::octetsLusParLeProcessus() - avant;
    EXPECT_GE(avant, 0);
    EXPECT_GE(lus, total);
    // Reading the tree twice would give about twice the total. The quarter of slack leaves room
    // for reads unrelated to the files.
    EXPECT_LT(lus, total + total / 4) << "lus " << lus << " pour " << total;
    // Twenty small files plus limite, au-dela, grands/g, grands/h and vide.
    EXPECT_EQ(premiere.carte.at("introduits").size(), 25u);

    // Must run before the files are rewritten below, because this controller reads them from disk
    // again.
    const Production reference = produire(dossier, CarteSauvegarde::chargerCarteVide(), &premiere.carte);
    EXPECT_EQ(Codec::encoder(premiere.carte), Codec::encoder(reference.carte));
    ASSERT_EQ(premiere.binaires.size(), reference.binaires.size());
    // Compared through a boolean so that a failure prints the binary's index rather than megabytes
    // of bytes.
    for (std::size_t i = 0; i < premiere.binaires.size(); ++i) EXPECT_TRUE(premiere.binaires[i] == reference.binaires[i]) << i;

    // A second version where a big file changed size, another changed content but not size,
    // and a small one changed content: the first is streamed, the other two taken from memory
    // once digested, all as a plain read would store them; every file is read once.
    creer("grands/g", 3 * kMio + 12, 'G');
    // Same 2 MiB and 5 bytes as before with another seed, so the size reveals nothing and only the
    // digest shows the change.
    creer("grands/h", 2 * kMio + 5, 'H');
    ecrire(dossier, "petits/p3", std::string(1000 + 37 * 3, 'Q'));
    const auto precedente = CarteSauvegarde::chargerDict(premiere.carte);
    const std::int64_t avantSeconde = test::octetsLusParLeProcessus();
    const Production seconde = produire(dossier, precedente);
    const std::int64_t lusSeconde = test::octetsLusParLeProcessus() - avantSeconde;
    EXPECT_EQ(seconde.carte.at("modifies").size(), 3u);
    // Measured on disk rather than taken from total, which by now counts both versions of the
    // rewritten files.
    std::int64_t tailleArbre = 0;
    for (const auto& entree : std::filesystem::recursive_directory_iterator(dossier.chemin()))
        if (entree.is_regular_file()) tailleArbre += static_cast<std::int64_t>(entree.file_size());
    EXPECT_GE(lusSeconde, tailleArbre);
    // The slack of 2 MiB is tight enough to catch a single second read of either large file:
    // grands/h has 5 bytes more than that, grands/g over 1 MiB more.
    EXPECT_LT(lusSeconde, tailleArbre + 2 * static_cast<std::int64_t>(kMio)) << "lus " << lusSeconde << " pour " << tailleArbre;
    const Production referenceSeconde = produire(dossier, precedente, &seconde.carte);
    EXPECT_EQ(Codec::encoder(seconde.carte), Codec::encoder(referenceSeconde.carte));
    EXPECT_TRUE(seconde.binaires == referenceSeconde.binaires);
}
