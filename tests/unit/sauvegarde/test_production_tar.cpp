/*
 * Makes complete backups of a real folder through the tar producer and reads the resulting
 * archives back. A producer thread walks the folder and feeds tar data to a
 * FournisseurSegmentsTarball, while Consommateur drains the segments in its own thread, keeps
 * their bytes and registers metadata for each one. Once both threads are joined, the provider's
 * composition says which segments make up each binary; these are joined, unpacked with libarchive
 * and compared with the files and the exported map. The second test makes either side fail and
 * checks that both threads end and that no file descriptor stays open.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <map>
#include <thread>

#include "commun/affichage.hpp"
#include "commun/correlation_id.hpp"
#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "outils/outils_test.hpp"
#include "sauvegarde/carte_sauvegarde.hpp"
#include "sauvegarde/production_tar.hpp"

using namespace olvex;
namespace fs = std::filesystem;

namespace {

// Set during static initialisation, before the tests run. libarchive converts member names
// according to LC_CTYPE, so accented names need a UTF-8 locale; the first test asserts that it was
// available.
const bool kLocaleUtf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

// Drains the provider like the upload loop: segments in progress are registered when the
// producer asks for a synchronisation. Optionally fails after a number of segments.
class Consommateur {
public:
    Consommateur(FournisseurSegmentsTarball& ioFournisseur, std::optional<std::size_t> iEchecApres = std::nullopt)
        : mFournisseur(ioFournisseur), mEchecApres(iEchecApres), mThread([this] { executer(); }) {}
    ~Consommateur() {
        // Destroying a std::thread that is still joinable ends the program, so this covers a test
        // that leaves before attendre().
        if (mThread.joinable()) mThread.join();
    }
    // Must come before reading tailles, erreur or binaire(): the thread writes them without a
    // lock, and the join makes its writes visible. Call it once, as joining a second time throws.
    void attendre() { mThread.join(); }

    std::string binaire(const MetaBinaire& iBinaire) const {
        std::string octets;
        // Rebuilds the tar by following the order of the binary's segments. The "condensat"
        // registered for a segment is its key in mSegments, for example "s4" for index 4, and an
        // unknown key throws.
        for (const auto& segment : iBinaire.segments) octets += mSegments.at(segment.at("condensat").get<std::string>());
        return octets;
    }
    std::vector<std::size_t> tailles;
    std::exception_ptr erreur;

private:
    void executer() {
        // Indices of segments received but not yet registered, like uploads still under way.
        std::vector<std::int64_t> enCours;
        try {
            while (true) {
                SegmentFourni s = mFournisseur.lireSegment();
                if (s.estFin()) break;
                if (s.estSynchronisation()) {
                    for (auto i : enCours) enregistrer(i);
                    // With nothing left to register, a short pause keeps the loop from spinning
                    // while the provider goes on asking for a synchronisation.
                    if (enCours.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    enCours.clear();
                    continue;
                }
                mSegments["s" + std::to_string(s.index)] = std::string(vueTexte(*s.octets));
                tailles.push_back(s.octets->size());
                // The size grows by one per segment, so the equality holds exactly once. The loop
                // then carries on, and the stop is expected to come back as an exception from a
                // later call to the provider.
                if (mEchecApres && tailles.size() == *mEchecApres) {
                    // The upload loop's reaction to a failed segment.
                    mFournisseur.arretUrgenceDemande(
                        std::make_exception_ptr(ErreurTraitement({.titre = "échec d'envoi du segment"})));
                }
                enCours.push_back(s.index);
            }
            // No synchronisation follows the end marker, so the segments still waiting are
            // registered here; otherwise they would have no metadata in the composition.
            for (auto i : enCours) enregistrer(i);
        } catch (const std::exception&) {
            // An exception leaving a thread function would end the program, so it is kept for the
            // test to inspect after the join.
            erreur = std::current_exception();
        }
    }
    void enregistrer(std::int64_t iIndex) {
        mFournisseur.enregistrerMetaSegment(iIndex, Json{{"condensat", "s" + std::to_string(iIndex)}});
    }

    FournisseurSegmentsTarball& mFournisseur;
    std::optional<std::size_t> mEchecApres;
    std::map<std::string, std::string> mSegments;
    // Declared last on purpose: members are initialised in declaration order, and the thread uses
    // the others as soon as it starts.
    std::thread mThread;
};

// Unpacks a tar held in memory into a map from member name to content. Reading stops at the first
// header that does not return ARCHIVE_OK, which includes the normal end of the archive.
std::map<std::string, std::string> membres(const std::string& iTar) {
    std::map<std::string, std::string> resultat;
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    archive_read_open_memory(a, iTar.data(), iTar.size());
    archive_entry* entree = nullptr;
    while (archive_read_next_header(a, &entree) == ARCHIVE_OK) {
        std::string contenu(static_cast<std::size_t>(archive_entry_size(entree)), '\0');
        archive_read_data(a, contenu.data(), contenu.size());
        resultat[archive_entry_pathname_utf8(entree)] = contenu;
    }
    archive_read_free(a);
    return resultat;
}

std::set<std::string> chemins(const Json& iCarte, std::string_view iCategorie, std::string_view iCle = "chemin") {
    std::set<std::string> resultat;
    for (const auto& entree : iCarte.at(iCategorie)) resultat.insert(entree.at(iCle).get<std::string>());
    return resultat;
}

std::size_t descripteursOuverts() {
    // The descriptor opened to list the folder is itself counted, but equally in each call, so
    // comparing two results remains valid. Needs the Linux /proc file system.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Result of one backup: the exported map, the members of each tar at the position that ibin refers
// to, and the segment sizes in order of arrival across all binaries.
struct Version {
    Json carte;
    std::vector<std::map<std::string, std::string>> binaires;
    std::vector<std::size_t> tailles;
};

// One backup of the folder against the previous map, through the producer thread.
Version sauvegarder(const fs::path& iDossier, const std::string& iCartePrecedente, std::int64_t iTailleMax,
                    std::size_t iTailleSegments) {
    auto fournisseur = std::make_shared<FournisseurSegmentsTarball>(iTailleSegments);
    ControleurTar controleur(iDossier, fournisseur, iTailleMax);
    CanalLog canal;
    // Started before the producer, so that segments are drained while they are being made.
    Consommateur consommateur(*fournisseur);
    std::thread producteur = producteurInc({.dossier = iDossier, .cartePrecedente = iCartePrecedente}, canal, controleur);
    producteur.join();
    consommateur.attendre();
    EXPECT_FALSE(consommateur.erreur);
    // Read only after both joins, when neither thread can still change the map or the sizes.
    Version version{.carte = controleur.exporterCarte(), .binaires = {}, .tailles = consommateur.tailles};
    for (const auto& binaire : fournisseur->obtenirCompositionBinaires()) {
        const std::string octets = consommateur.binaire(binaire);
        EXPECT_EQ(binaire.taille, static_cast<std::int64_t>(octets.size()));
        EXPECT_EQ(octets.size() % EcrivainTar::kTailleEnregistrement, 0u);
        version.binaires.push_back(membres(octets));
    }
    return version;
}

}  // namespace

TEST(ProductionTar, DeuxVersionsDUnDossierReel) {
    ASSERT_TRUE(kLocaleUtf8);
    test::DossierTemp dossier;
    const fs::path racine = dossier / "racine";
    const std::string gros(3 * kMio + 5, 'g');
    fs::create_directories(racine / "sous" / "profond");
    const std::map<std::string, std::string> fichiers = {
        {"a.txt", "version 1"},         {"sous/profond/été ünïcode.txt", "accents"},
        {"sous/vide", ""},              {"sous/gros.bin", gros},
        {"efface.txt", "sera effacé"},
    };
    for (const auto& [chemin, contenu] : fichiers) test::ecrireFichier(racine / chemin, contenu);
    test::ecrireFichier(racine / "thumbs.db", "exclu");
    test::ecrireFichier(racine / "boite.pst", "exclue");

    const std::string carteVide = test::lireFichier(test::racineSources() / CarteSauvegarde::kCarteVide);
    // The 1024-byte limit per binary is far below the size of gros.bin, which forces a split into
    // several binaries; the loop below expects that file to be alone in its own.
    const auto v1 = sauvegarder(racine, carteVide, 1024, kMio);
    EXPECT_EQ(chemins(v1.carte, "exclus"), (std::set<std::string>{"thumbs.db", "boite.pst"}));
    std::map<std::string, std::string> archives;
    for (std::size_t i = 0; i < v1.binaires.size(); ++i) {
        for (const auto& [nom, contenu] : v1.binaires[i]) {
            archives[nom] = contenu;
            if (nom == "sous/gros.bin") {
                EXPECT_EQ(v1.binaires[i].size(), 1u);
            }
        }
    }
    // Merging the members of all binaries must give back exactly the files written, without the
    // two excluded ones.
    EXPECT_EQ(archives, fichiers);
    for (const auto& entree : v1.carte.at("introduits")) {
        const auto ibin = entree.at("ibin").get<std::size_t>();
        const auto chemin = entree.at("chemin").get<std::string>();
        ASSERT_LT(ibin, v1.binaires.size());
        EXPECT_TRUE(v1.binaires[ibin].contains(chemin)) << chemin;
    }
    // 1 MiB segments, only the last one of each binary shorter.
    for (std::size_t i = 0; i + 1 < v1.tailles.size(); ++i) EXPECT_LE(v1.tailles[i], kMio);
    // Only gros.bin fills whole segments: its 3 MiB + 5 bytes, plus tar header and padding, give
    // three full ones and a shorter remainder.
    EXPECT_EQ(std::count(v1.tailles.begin(), v1.tailles.end(), kMio), 3);

    test::ecrireFichier(racine / "a.txt", "version 2");
    fs::rename(racine / "sous/profond/été ünïcode.txt", racine / "sous/déplacé.txt");
    fs::remove(racine / "efface.txt");
    test::ecrireFichier(racine / "nouveau", "nouveau contenu");
    // The first map goes back in as encoded text, the form in which the producer receives a
    // previous map.
    const auto v2 = sauvegarder(racine, Codec::encoder(v1.carte), ControleurTar::kTailleMaxBinDefaut, kMio);
    EXPECT_EQ(chemins(v2.carte, "modifies"), (std::set<std::string>{"a.txt"}));
    EXPECT_EQ(chemins(v2.carte, "deplaces", "chemin_act"), (std::set<std::string>{"sous/déplacé.txt"}));
    EXPECT_EQ(chemins(v2.carte, "effaces"), (std::set<std::string>{"efface.txt"}));
    EXPECT_EQ(chemins(v2.carte, "introduits"), (std::set<std::string>{"nouveau"}));
    EXPECT_EQ(chemins(v2.carte, "conserves"), (std::set<std::string>{"sous/vide", "sous/gros.bin"}));
    ASSERT_EQ(v2.binaires.size(), 1u);
    // Only the modified and the new file are stored again; the moved file and the kept ones stay
    // in the binaries of the first version.
    EXPECT_EQ(v2.binaires[0], (std::map<std::string, std::string>{{"a.txt", "version 2"}, {"nouveau", "nouveau contenu"}}));
}

TEST(ProductionTar, ArretUrgenceDepuisChaqueCoteTermineLesDeuxThreads) {
    test::DossierTemp dossier;
    // With 1 MiB segments this file takes more than eight, so plenty is left to produce when the
    // consumer fails after the first one.
    test::ecrireFichier(dossier / "gros", std::string(8 * kMio, 'x'));
    const std::string carteVide = test::lireFichier(test::racineSources() / CarteSauvegarde::kCarteVide);
    struct Cas {
        std::string nom;
        std::string cartePrecedente;
        std::optional<std::size_t> echecConsommateurApres;
    };
    // The first case stops from the consumer during the transfer. The second gives the producer a
    // previous map that is not valid JSON, so the failure starts on its side.
    const std::vector<Cas> cas = {
        {"consommateur", carteVide, 1},
        {"producteur", "{pas une carte", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // Counted before the inner block and again after it, once the provider, the controller and
        // the consumer are destroyed.
        const auto descripteursAvant = descripteursOuverts();
        {
            auto fournisseur = std::make_shared<FournisseurSegmentsTarball>(kMio);
            ControleurTar controleur(dossier.chemin(), fournisseur);
            CanalLog canal;
            Consommateur consommateur(*fournisseur, c.echecConsommateurApres);
            std::thread producteur = producteurInc(
                {.dossier = dossier.chemin(), .cartePrecedente = c.cartePrecedente}, canal, controleur);
            // Both joins return only if the stop reaches the other side; a thread left waiting
            // would hang the test here.
            producteur.join();
            consommateur.attendre();
            // The consumer ends with an exception in both cases, including when the failure came
            // from the producer.
            EXPECT_TRUE(consommateur.erreur);
            EXPECT_THROW(fournisseur->assertOK(), Probleme);
        }
        EXPECT_EQ(descripteursOuverts(), descripteursAvant);
    }
}
