// Interrupted backups on a local grid (olvex-sc, storage targets and the user agent as real
// processes): a default-mode backup killed and run again sends only what was not stored yet;
// the blocks of abandoned attempts are deleted from the targets by the server's clean-up and
// nothing else is; a backup overtaken by another one of the same volume is made again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "outils/grille_test.hpp"
#include "outils/magasin_grille_test.hpp"
#include "outils/outils_test.hpp"
#include "outils/processus_test.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kUnMio = 1048576;

using test::attendreQue;
using test::octetsAleatoires;
using test::OlvexEnFond;

// Block files per target (file names: the blocks' identifiers in hexadecimal).
std::map<std::size_t, std::set<std::string>> blocsSurDisques(const test::GrilleTest& iGrille, std::size_t iNbCibles) {
    std::map<std::size_t, std::set<std::string>> oBlocs;
    for (std::size_t i = 0; i < iNbCibles; ++i) {
        auto& blocs = oBlocs[i];
        std::error_code erreur;
        for (fs::recursive_directory_iterator it(iGrille.dossierCible(i), erreur), fin; !erreur && it != fin;
             it.increment(erreur))
            if (it->path().parent_path().filename() == "Blocs" && it->is_regular_file(erreur))
                blocs.insert(it->path().filename().string());
    }
    return oBlocs;
}

std::size_t total(const std::map<std::size_t, std::set<std::string>>& iBlocs) {
    std::size_t oTotal = 0;
    for (const auto& [_, blocs] : iBlocs) oTotal += blocs.size();
    return oTotal;
}

// The blocks the registered versions refer to, per target identifier, as file names.
std::map<std::string, std::set<std::string>> blocsEnregistres(const test::GrilleTest& iGrille) {
    std::map<std::string, std::set<std::string>> oBlocs;
    for (const auto& ligne : test::requeteMagasin(iGrille.dossierSC(),
                                                  "SELECT b.condensat, b.id_cible FROM sc_bloc b JOIN sc_binaire_segment bs "
                                                  "ON bs.id_segment = b.id_segment"))
        oBlocs[ligne.texte("id_cible")].insert(test::nomFichierBloc(ligne.texte("condensat")));
    return oBlocs;
}

std::string idCible(const test::GrilleTest& iGrille, std::size_t iIndice) {
    return Codec::decoder(test::lireFichier(iGrille.dossierCible(iIndice) / "cible.json")).at("idCible").get<std::string>();
}

std::size_t nombreLignes(const fs::path& iFichier) {
    std::error_code erreur;
    if (!fs::exists(iFichier, erreur)) return 0;
    const std::string texte = test::lireFichier(iFichier);
    return static_cast<std::size_t>(std::count(texte.begin(), texte.end(), '\n'));
}

std::string journaux(const fs::path& iDossier) {
    std::string oTexte;
    std::error_code erreur;
    for (fs::recursive_directory_iterator it(iDossier, erreur), fin; !erreur && it != fin; it.increment(erreur))
        if (it->is_regular_file(erreur)) oTexte += test::lireFichier(it->path());
    return oTexte;
}

std::size_t occurrences(const std::string& iTexte, const std::string& iMotif) {
    std::size_t oNombre = 0;
    for (auto pos = iTexte.find(iMotif); pos != std::string::npos; pos = iTexte.find(iMotif, pos + 1)) ++oNombre;
    return oNombre;
}

std::vector<std::string> sauvegarde(const std::string& iVolume, const fs::path& iSource) {
    return {"televersement", "--nomVolumeSav", iVolume, "--sourceSav", iSource.string(), "--tailleSegments",
            std::to_string(kUnMio)};
}

// A tree of `iNbFichiers` random files of 1 MiB: one binary in the default mode.
void ecrireArbre(const fs::path& iDossier, int iNbFichiers, std::uint64_t iGraine) {
    fs::create_directories(iDossier / "sous");
    for (int i = 0; i < iNbFichiers; ++i)
        test::ecrireFichier(iDossier / (i % 2 ? "sous" : ".") / ("f" + std::to_string(i)),
                            octetsAleatoires(static_cast<std::size_t>(kUnMio), iGraine + static_cast<unsigned>(i)));
}

// The last version, or version `iNumero`.
void assertRestaure(const test::GrilleTest& iGrille, const std::string& iVolume, const fs::path& iDestination,
                    const fs::path& iSource, std::optional<int> iNumero = std::nullopt) {
    fs::create_directories(iDestination);
    std::vector<std::string> arguments{"restauration", "--nomVolumeRest", iVolume, "--sortieRest",
                                       iDestination.string(), "--nbEssaisRest", "1"};
    if (iNumero) arguments.insert(arguments.end(), {"--numeroInstantane", std::to_string(*iNumero)});
    const auto restauration = iGrille.olvex(arguments);
    ASSERT_EQ(restauration.statut, 0) << restauration.sortie << restauration.erreur;
    EXPECT_EQ(test::etatArbre(iDestination), test::etatArbre(iSource));
}

// Interrupts a backup once its segments archive holds `iLignes` segments.
std::size_t interrompre(const test::GrilleTest& iGrille, const std::vector<std::string>& iArguments,
                        const fs::path& iArchive, std::size_t iLignes, const fs::path& iSortie) {
    OlvexEnFond envoi(iGrille, iArguments, iSortie);
    attendreQue([&] { return nombreLignes(iArchive) >= iLignes; }, "segments dans l'archive");
    envoi.signaler(SIGKILL);
    EXPECT_EQ(envoi.attendre(), -SIGKILL);
    return nombreLignes(iArchive);
}

TEST(RepriseGrille, SauvegardeParDefautTueePuisRelanceeEtConcurrente) {
    test::GrilleTest grille(8);
    test::DossierTemp temp;
    const fs::path dossier = temp / "dossier";
    ecrireArbre(dossier, 20, 7);
    const fs::path archive = grille.dossierAgent() / "ArchivesSegments" / "archive-defaut-0.txt";

    // Direct sending, binaries archive on, one binary: killed after its first segments.
    const std::size_t archives = interrompre(grille, sauvegarde("defaut", dossier), archive, 6, temp / "1.log");
    ASSERT_GE(archives, 6u);
    const std::size_t avant = total(blocsSurDisques(grille, 8));
    const auto relance = grille.olvex(sauvegarde("defaut", dossier));
    ASSERT_EQ(relance.statut, 0) << relance.sortie << relance.erreur;
    const std::size_t envoyes = total(blocsSurDisques(grille, 8)) - avant;
    std::size_t segments = 0;
    for (const auto& [_, blocs] : blocsEnregistres(grille)) segments += blocs.size();
    segments /= 8;
    // The 20 MiB tree and its map: each segment not archived costs one set of 8 blocks.
    EXPECT_GE(segments, 21u);
    EXPECT_LE(envoyes, (segments - archives) * 8);
    EXPECT_GE(occurrences(journaux(grille.dossierAgent() / "logs"), "a déjà été traité lors un lancement précédent"),
              archives);
    std::cout << "segments " << segments << ", archivés " << archives << ", blocs envoyés à la relance " << envoyes
              << std::endl;
    EXPECT_FALSE(fs::exists(archive));
    assertRestaure(grille, "defaut", temp / "restauration-1", dossier);

    // Two backups of the same volume at once, both built on version 0: the one that registers
    // second is refused and made again on version 1.
    test::ecrireFichier(dossier / "nouveau", octetsAleatoires(static_cast<std::size_t>(3 * kUnMio), 99));
    const fs::path archive1 = grille.dossierAgent() / "ArchivesSegments" / "archive-defaut-1.txt";
    OlvexEnFond premiere(grille, sauvegarde("defaut", dossier), temp / "premiere.log");
    attendreQue([&] { return nombreLignes(archive1) >= 1; }, "premier segment de la première sauvegarde");
    premiere.signaler(SIGSTOP);
    test::ecrireFichier(dossier / "autre", octetsAleatoires(static_cast<std::size_t>(kUnMio), 98));
    const auto seconde = grille.olvex(sauvegarde("defaut", dossier));
    ASSERT_EQ(seconde.statut, 0) << seconde.sortie << seconde.erreur;
    premiere.signaler(SIGCONT);
    ASSERT_EQ(premiere.attendre(), 0) << premiere.sortie();
    EXPECT_NE(premiere.sortie().find("la sauvegarde est refaite sur la nouvelle dernière version"), std::string::npos)
        << premiere.sortie();
    const auto volumes = grille.sc({"lister", "volumes", "--json"});
    EXPECT_NE(volumes.sortie.find("\"nombre_fichiers\": 3"), std::string::npos) << volumes.sortie;
    assertRestaure(grille, "defaut", temp / "restauration-2", dossier);
}

TEST(RepriseGrille, NettoyageDesBlocsDesEssaisAbandonnes) {
    // Leases of one second with no grace: given up at the first round; rounds only on demand.
    ::setenv("OLVEX_SC_BAIL_ALLOCATION", "1", 1);
    ::setenv("OLVEX_SC_GRACE_NETTOYAGE", "0", 1);
    test::GrilleTest grille(8);
    ::unsetenv("OLVEX_SC_BAIL_ALLOCATION");
    ::unsetenv("OLVEX_SC_GRACE_NETTOYAGE");
    test::DossierTemp temp;

    // Two interrupted attempts of one volume, never completed; two versions of another.
    const fs::path abandon = temp / "abandon";
    ecrireArbre(abandon, 12, 300);
    const fs::path archive = grille.dossierAgent() / "ArchivesSegments" / "archive-abandon-0.txt";
    const auto premier = interrompre(grille, sauvegarde("abandon", abandon), archive, 3, temp / "1.log");
    test::ecrireFichier(abandon / "f0", octetsAleatoires(static_cast<std::size_t>(kUnMio), 301));
    interrompre(grille, sauvegarde("abandon", abandon), archive, premier + 3, temp / "2.log");

    const fs::path garde = temp / "garde";
    ecrireArbre(garde, 4, 400);
    for (int version = 0; version < 2; ++version) {
        if (version == 1) test::ecrireFichier(garde / "nouveau", octetsAleatoires(static_cast<std::size_t>(kUnMio), 401));
        const auto resultat = grille.olvex(sauvegarde("garde", garde));
        ASSERT_EQ(resultat.statut, 0) << resultat.sortie << resultat.erreur;
    }
    // A block the last backup stored twice (its upload retried on another target, as happens
    // under load) is held by its allocation until the lease ends: let the one-second leases run out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    const auto avant = blocsSurDisques(grille, 8);
    const auto enregistres = blocsEnregistres(grille);
    std::size_t nbEnregistres = 0;
    for (const auto& [_, blocs] : enregistres) nbEnregistres += blocs.size();
    ASSERT_GT(total(avant), nbEnregistres);

    const auto nettoyage = grille.sc({"nettoyer", "--json"});
    ASSERT_EQ(nettoyage.statut, 0) << nettoyage.sortie << nettoyage.erreur;
    const auto rapport = Codec::decoder(nettoyage.sortie);
    // Blocks allocated when the agent was killed may never have reached a target: counted too.
    EXPECT_GE(rapport["blocs_supprimes"].get<std::size_t>(), total(avant) - nbEnregistres) << rapport.dump();
    EXPECT_EQ(rapport["en_attente"], 0) << rapport.dump();
    EXPECT_TRUE(rapport["echecs"].empty()) << rapport.dump();
    EXPECT_GT(rapport["octets_liberes"].get<std::int64_t>(), 0);

    // Exactly the blocks of the registered versions are left, each on its own target.
    const auto apres = blocsSurDisques(grille, 8);
    std::cout << "blocs sur disque " << total(avant) << " avant, " << total(apres) << " après ; rapport "
              << rapport.dump() << std::endl;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto attendus = enregistres.contains(idCible(grille, i)) ? enregistres.at(idCible(grille, i))
                                                                       : std::set<std::string>{};
        EXPECT_EQ(apres.at(i), attendus) << "cible " << i;
    }
    // A second round finds nothing more to do.
    const auto encore = Codec::decoder(grille.sc({"nettoyer", "--json"}).sortie);
    EXPECT_EQ(encore["blocs_abandonnes"], 0);
    EXPECT_EQ(encore["blocs_supprimes"], 0);

    assertRestaure(grille, "garde", temp / "restauration-1", garde);
    fs::remove(garde / "nouveau");
    assertRestaure(grille, "garde", temp / "restauration-0", garde, 0);
}

}  // namespace
}  // namespace olvex
