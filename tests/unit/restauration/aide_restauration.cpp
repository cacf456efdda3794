/*
 * Builds the inputs of the restore tests and pushes them through the code under test.
 * sauvegarderVersion runs a real backup with a producer and a consumer thread and returns the map
 * with the segments of each binary; archivePython writes a tar from a Python script instead.
 * FluxMessages then serves such bytes and alimenter pumps them into a consumer's pipe, whose slot
 * gives the outcome. ecrire and contenus prepare and read back the trees compared on disk.
 */
#include "aide_restauration.hpp"

#include <gtest/gtest.h>

#include "outils/outils_test.hpp"
#include "sauvegarde/carte_sauvegarde.hpp"
#include "sauvegarde/production_tar.hpp"

namespace olvex::test {
namespace fs = std::filesystem;

// Hands out one whole message per call, never cut or joined, so iTaille is only a limit. An
// exhausted list gives empty bytes, which alimenter takes as the end; an empty message in the list
// would therefore end the feeding too.
Octets FluxMessages::read(std::size_t iTaille) {
    if (mSuivant == mMessages.size()) return {};
    const std::string& message = mMessages[mSuivant++];
    if (message.size() > iTaille) throw std::length_error("message plus grand que la lecture");
    const auto vue = vueOctets(message);
    return Octets(vue.begin(), vue.end());
}

std::string carteVide() { return lireFichier(racineSources() / CarteSauvegarde::kCarteVide); }

VersionProduite sauvegarderVersion(const fs::path& iDossier, const std::string& iCartePrecedente,
                                   std::size_t iTailleSegments, std::int64_t iTailleMaxBinaire) {
    auto fournisseur = std::make_shared<FournisseurSegmentsTarball>(iTailleSegments);
    ControleurTar controleur(iDossier, fournisseur, iTailleMaxBinaire);
    CanalLog canal;
    // Keyed by segment index, because the composition read at the end refers to segments by that
    // index.
    std::map<std::int64_t, std::string> segments;
    std::exception_ptr erreur;
    // Drains the provider like the upload loop: segments in progress are registered when the
    // producer asks for a synchronisation.
    std::thread consommateur([&] {
        std::vector<std::int64_t> enCours;
        const auto enregistrer = [&] {
            for (auto i : enCours) fournisseur->enregistrerMetaSegment(i, Json{{"index", i}});
            enCours.clear();
        };
        try {
            while (true) {
                SegmentFourni s = fournisseur->lireSegment();
                if (s.estFin()) break;
                if (s.estSynchronisation()) {
                    // With nothing to register, the pause keeps repeated synchronisation requests
                    // from spinning this loop.
                    if (enCours.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    enregistrer();
                    continue;
                }
                segments[s.index] = std::string(vueTexte(*s.octets));
                enCours.push_back(s.index);
            }
            enregistrer();
        } catch (const std::exception&) {
            // An exception leaving a thread's function would terminate the process, so it is kept
            // for the check after the join.
            erreur = std::current_exception();
        }
    });
    std::thread producteur = producteurInc({.dossier = iDossier, .cartePrecedente = iCartePrecedente}, canal, controleur);
    // Both threads must have ended before segments and erreur are read here, since no lock
    // protects them.
    producteur.join();
    consommateur.join();
    EXPECT_FALSE(erreur);
    VersionProduite oVersion{.carte = controleur.exporterCarte(), .binaires = {}};
    for (const auto& binaire : fournisseur->obtenirCompositionBinaires()) {
        std::vector<std::string> morceaux;
        for (const auto& segment : binaire.segments) morceaux.push_back(segments.at(segment.at("index").get<std::int64_t>()));
        oVersion.binaires.push_back(std::move(morceaux));
    }
    return oVersion;
}

fs::path archivePython(const fs::path& iDossier, const std::string& iScript, const std::vector<std::string>& iArguments) {
    // Shared by all calls, so two archives in one folder get different names.
    static int compteur = 0;
    const fs::path sortie = iDossier / ("archive" + std::to_string(++compteur) + ".tar");
    std::vector<std::string> arguments{sortie.string()};
    arguments.insert(arguments.end(), iArguments.begin(), iArguments.end());
    const auto resultat = python("import io, sys, tarfile\nsortie = sys.argv[1]\narg = sys.argv[2:]\n" + iScript, arguments);
    EXPECT_EQ(resultat.statut, 0) << resultat.erreur;
    return sortie;
}

std::exception_ptr alimenter(ConsommateurTar& ioConsommateur, FluxLecture& ioSource, std::size_t iTaille,
                             std::size_t* oMessagesEcrits) {
    std::thread thread(ioConsommateur.corps);
    try {
        for (Octets octets = ioSource.read(iTaille); !octets.empty(); octets = ioSource.read(iTaille)) {
            ioConsommateur.flux->write(std::move(octets));
            if (oMessagesEcrits) ++*oMessagesEcrits;
        }
    } catch (const std::exception&) {
        // The consumer stopped reading: its own error is in the slot.
    }
    // Also reached after a failed write; the slot is read only once the thread has ended.
    ioConsommateur.flux->close();
    thread.join();
    return ioConsommateur.flux->accCapsuleExp()->lire();
}

void ecrire(const fs::path& iChemin, const std::string& iContenu) {
    fs::create_directories(iChemin.parent_path());
    ecrireFichier(iChemin, iContenu);
}

std::map<std::string, std::string> contenus(const fs::path& iDossier) {
    std::map<std::string, std::string> oContenus;
    for (const auto& entree : fs::recursive_directory_iterator(iDossier))
        if (entree.is_regular_file() && !entree.is_symlink())
            oContenus[entree.path().lexically_relative(iDossier).generic_string()] = lireFichier(entree.path());
    return oContenus;
}

}  // namespace olvex::test
