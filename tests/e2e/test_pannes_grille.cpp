// Faults during backups and restores on a local grid (olvex-sc, storage targets and the user
// agent as real processes): a target lost while blocks are being sent, the agent killed and run
// again on the same version, a block altered on a target's disk, a frozen target that the
// central server stops allocating until it runs again, and segments relayed by the central
// server over HTTP and over the WebSocket.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "outils/grille_test.hpp"
#include "outils/magasin_grille_test.hpp"
#include "outils/outils_test.hpp"
#include "outils/processus_test.hpp"
#include "cibles_connectees_sc.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kUnMio = 1048576;

using test::attendreQue;
using test::octetsAleatoires;
using test::OlvexEnFond;

// Every stored block of a target's store ("Blocs" folders hold one file per block).
std::set<fs::path> fichiersBlocs(const fs::path& iPrefixe) {
    std::set<fs::path> oFichiers;
    std::error_code erreur;
    for (fs::recursive_directory_iterator it(iPrefixe, erreur), fin; !erreur && it != fin; it.increment(erreur))
        if (it->path().parent_path().filename() == "Blocs" && it->is_regular_file(erreur)) oFichiers.insert(it->path());
    return oFichiers;
}

std::size_t nombreBlocsGrille(const test::GrilleTest& iGrille, std::size_t iNbCibles) {
    std::size_t oNombre = 0;
    for (std::size_t i = 0; i < iNbCibles; ++i) oNombre += fichiersBlocs(iGrille.dossierCible(i)).size();
    return oNombre;
}

// Everything the user agent traced so far.
std::string journaux(const fs::path& iDossier) {
    std::string oTexte;
    std::error_code erreur;
    for (fs::recursive_directory_iterator it(iDossier, erreur), fin; !erreur && it != fin; it.increment(erreur))
        if (it->is_regular_file(erreur)) oTexte += test::lireFichier(it->path());
    return oTexte;
}

std::string journauxAgent(const test::GrilleTest& iGrille) { return journaux(iGrille.dossierAgent() / "logs"); }

std::size_t occurrences(const std::string& iTexte, const std::string& iMotif) {
    std::size_t oNombre = 0;
    for (auto pos = iTexte.find(iMotif); pos != std::string::npos; pos = iTexte.find(iMotif, pos + 1)) ++oNombre;
    return oNombre;
}

std::size_t nombreLignes(const fs::path& iFichier) {
    std::error_code erreur;
    if (!fs::exists(iFichier, erreur)) return 0;
    const std::string texte = test::lireFichier(iFichier);
    return static_cast<std::size_t>(std::count(texte.begin(), texte.end(), '\n'));
}

// What the central server records of the target: connected or not.
bool cibleConnectee(const test::GrilleTest& iGrille, const std::string& iIdCible) {
    const auto liste = iGrille.sc({"lister", "cibles", "--json"});
    if (liste.statut != 0) throw std::runtime_error("lister cibles : " + liste.sortie + liste.erreur);
    for (const auto& cible : Codec::decoder(liste.sortie))
        if (cible.at("id") == iIdCible) return cible.at("connectee").get<bool>();
    throw std::runtime_error("cible inconnue du serveur : " + iIdCible);
}

Json ecouteCible(const test::GrilleTest& iGrille, std::size_t iIndice) {
    return Codec::decoder(test::lireFichier(iGrille.dossierCible(iIndice) / "cible.json"));
}

// A peer waits on a socket of this local port that the owning process does not read: a pending
// connection in the listener's queue, or unread bytes on an accepted one.
bool attenteSurPort(std::int64_t iPort) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream fichier(table);
        std::string ligne;
        std::getline(fichier, ligne);
        while (std::getline(fichier, ligne)) {
            std::istringstream champs(ligne);
            std::string rang, locale, distante, etat, files;
            champs >> rang >> locale >> distante >> etat >> files;
            const auto port = std::stoll(locale.substr(locale.rfind(':') + 1), nullptr, 16);
            const auto enAttente = std::stoll(files.substr(files.find(':') + 1), nullptr, 16);
            if (port == iPort && enAttente > 0) return true;
        }
    }
    return false;
}

void attendreFinProcessus(pid_t iPid) {
    attendreQue([&] { return ::kill(iPid, 0) != 0; }, "fin du processus " + std::to_string(iPid));
}

// The block records of the central server's snapshot compositions: {rang, condensat (the block
// identifier), fichier (its file name in a store)} of the segments that hold these block files.
Json blocsDesFichiers(const test::GrilleTest& iGrille, const std::set<fs::path>& iFichiers) {
    std::set<std::string> noms;
    for (const auto& fichier : iFichiers) noms.insert(fichier.filename().string());
    Json oBlocs = Json::array();
    for (const auto& ligne : test::requeteMagasin(iGrille.dossierSC(), "SELECT rang, condensat FROM sc_bloc")) {
        const auto nom = test::nomFichierBloc(ligne.texte("condensat"));
        if (noms.contains(nom))
            oBlocs.push_back({{"rang", ligne.entier("rang")}, {"condensat", ligne.texte("condensat")}, {"fichier", nom}});
    }
    return oBlocs;
}

// The number of segments in the first version of a volume, as the central server recorded it:
// a whole run stores one set of blocks for each.
std::size_t segmentsVersion(const test::GrilleTest& iGrille, const std::string& iVolume) {
    return static_cast<std::size_t>(
        test::requeteMagasin(iGrille.dossierSC(),
                             "SELECT COUNT(*) AS n FROM sc_binaire_segment bs JOIN sc_binaire b ON b.id = bs.id_binaire "
                             "JOIN sc_volume v ON v.id = b.id_volume WHERE v.nom = ? AND b.numero = 0",
                             {iVolume})
            .front()
            .entier("n"));
}

std::vector<std::string> sauvegarde(const std::string& iVolume, const fs::path& iSource,
                                    std::vector<std::string> iOptions = {}) {
    std::vector<std::string> oArguments{"televersement", "--nomVolumeSav", iVolume, "--sourceSav", iSource.string()};
    oArguments.insert(oArguments.end(), iOptions.begin(), iOptions.end());
    return oArguments;
}

// Restores a single-file backup into a new file of the folder; the result and the file's bytes.
std::pair<test::ResultatProcessus, std::string> restaurerFichier(const test::GrilleTest& iGrille,
                                                                 const std::string& iVolume, const fs::path& iDossier,
                                                                 std::vector<std::string> iOptions = {}) {
    static int sNumero = 0;
    const fs::path destination = iDossier / (iVolume + "-" + std::to_string(++sNumero) + ".restaure");
    std::vector<std::string> arguments{"restauration", "--nomVolumeRest", iVolume, "--sortieRest",
                                       destination.string(), "--nbEssaisRest", "1"};
    arguments.insert(arguments.end(), iOptions.begin(), iOptions.end());
    auto resultat = iGrille.olvex(arguments);
    std::error_code erreur;
    return {std::move(resultat), fs::exists(destination, erreur) ? test::lireFichier(destination) : std::string()};
}

TEST(PannesGrille, CiblePerdueDurantLEnvoiPuisBlocAltereSurDisque) {
    test::GrilleTest grille(8);
    test::DossierTemp temp;

    // A target frozen while blocks are on their way, then killed: the blocks it was sent fail
    // and go to the segment's alternative targets (5 blocks on 8 targets leave 3 of them).
    const fs::path gros = temp / "gros.bin";
    const std::string contenu = octetsAleatoires(static_cast<std::size_t>(24 * kUnMio + 777), 1);
    test::ecrireFichier(gros, contenu);
    const auto cible = ecouteCible(grille, 0);
    const auto pidCible = static_cast<pid_t>(cible.at("pid").get<std::int64_t>());
    const auto avant = fichiersBlocs(grille.dossierCible(0));
    OlvexEnFond envoi(grille,
                      sauvegarde("perte", gros,
                                 {"--tailleSegments", std::to_string(kUnMio), "--nombreBlocs", "3", "--parite", "2",
                                  "--nbEssaisTel", "3"}),
                      temp / "perte.log");
    attendreQue([&] { return fichiersBlocs(grille.dossierCible(0)).size() > avant.size(); },
                "un premier bloc sur la cible 1");
    ASSERT_EQ(::kill(pidCible, SIGSTOP), 0);
    attendreQue([&] { return attenteSurPort(cible.at("port_stockage").get<std::int64_t>()); },
                "un envoi de bloc en attente sur la cible figée");
    ASSERT_EQ(::kill(pidCible, SIGKILL), 0);
    attendreFinProcessus(pidCible);
    ASSERT_EQ(envoi.attendre(), 0) << envoi.sortie();
    EXPECT_NE(journauxAgent(grille).find("sur la cible secondaire"), std::string::npos);
    const auto [perte, restaurePerte] = restaurerFichier(grille, "perte", temp.chemin());
    ASSERT_EQ(perte.statut, 0) << perte.sortie << perte.erreur;
    EXPECT_TRUE(restaurePerte == contenu) << "restauration différente de la source";

    // Two data blocks of a segment altered in their targets' stores: the restore rebuilds the
    // segment from the others (4 data and 2 parity blocks); each altered block is found invalid,
    // or given up when the four others were in first.
    const fs::path petit = temp / "petit.bin";
    const std::string contenuPetit = octetsAleatoires(300000, 2);
    test::ecrireFichier(petit, contenuPetit);
    std::vector<std::set<fs::path>> blocsAvant;
    for (std::size_t i = 1; i < 8; ++i) blocsAvant.push_back(fichiersBlocs(grille.dossierCible(i)));
    const auto envoiPetit =
        grille.olvex(sauvegarde("altere", petit, {"--nombreBlocs", "4", "--parite", "2"}));
    ASSERT_EQ(envoiPetit.statut, 0) << envoiPetit.sortie << envoiPetit.erreur;
    std::set<fs::path> nouveaux;
    for (std::size_t i = 1; i < 8; ++i)
        for (const auto& fichier : fichiersBlocs(grille.dossierCible(i)))
            if (!blocsAvant[i - 1].contains(fichier)) nouveaux.insert(fichier);
    ASSERT_EQ(nouveaux.size(), 6u);
    std::vector<std::string> alteres;
    for (const auto& bloc : blocsDesFichiers(grille, nouveaux)) {
        if (bloc.at("rang").get<int>() >= 2) continue;
        for (const auto& fichier : nouveaux) {
            if (fichier.filename() != bloc.at("fichier").get<std::string>()) continue;
            std::fstream flux(fichier, std::ios::in | std::ios::out | std::ios::binary);
            flux.seekg(static_cast<std::streamoff>(fs::file_size(fichier) / 2));
            const char octet = static_cast<char>(flux.get());
            flux.seekp(static_cast<std::streamoff>(fs::file_size(fichier) / 2));
            flux.put(static_cast<char>(octet ^ 0x5a));
        }
        alteres.push_back(bloc.at("condensat").get<std::string>());
    }
    ASSERT_EQ(alteres.size(), 2u);
    const auto [restauration, restaure] = restaurerFichier(grille, "altere", temp.chemin());
    ASSERT_EQ(restauration.statut, 0) << restauration.sortie << restauration.erreur;
    EXPECT_TRUE(restaure == contenuPetit) << "restauration différente de la source";
    std::istringstream journaux(journauxAgent(grille));
    std::set<std::string> echecs;
    for (std::string ligne; std::getline(journaux, ligne);)
        for (const auto& condensat : alteres)
            if (ligne.find("La récupération du bloc " + condensat + " depuis ") != std::string::npos &&
                (ligne.find(" est un échec.") != std::string::npos || ligne.find(" est abandonnée") != std::string::npos))
                echecs.insert(condensat);
    EXPECT_EQ(echecs.size(), alteres.size());
}

TEST(PannesGrille, CiblesFigeeEtTueeRetenuesDefaillantesPuisTropPeuDeCibles) {
    test::GrilleTest grille(8);
    test::DossierTemp temp;
    // Twelve segments of 3 data and 2 parity blocks, one at a time: each target holds blocks
    // of most of them.
    const std::vector<std::string> code{"--tailleSegments", std::to_string(kUnMio), "--nombreBlocs", "3",
                                        "--parite", "2", "--concurrenceSegments", "1"};
    const fs::path fichier = temp / "douze.bin";
    const std::string contenu = octetsAleatoires(static_cast<std::size_t>(12 * kUnMio - 99), 5);
    test::ecrireFichier(fichier, contenu);
    const auto avant = grille.olvex(sauvegarde("avant", fichier, code));
    ASSERT_EQ(avant.statut, 0) << avant.sortie << avant.erreur;

    // Target 1 frozen, target 2 killed. A backup while the frozen target is still allocated (the
    // server has not yet seen it silent): its first block waits for the silence limit and goes to
    // an alternative, the blocks allocated to it afterwards go straight to an alternative.
    const auto figee = ecouteCible(grille, 0);
    const auto tuee = ecouteCible(grille, 1);
    const auto pidFigee = static_cast<pid_t>(figee.at("pid").get<std::int64_t>());
    const std::string idFigee = figee.at("idCible").get<std::string>();
    const std::string idTuee = tuee.at("idCible").get<std::string>();
    ASSERT_EQ(::kill(pidFigee, SIGSTOP), 0);
    grille.arreterCible(1, SIGKILL);
    attendreQue([&] { return !cibleConnectee(grille, idTuee); }, "la cible tuée comptée déconnectée");
    const auto pendant = grille.olvex(sauvegarde("pendant", fichier, code));
    ASSERT_EQ(pendant.statut, 0) << pendant.sortie << pendant.erreur;
    EXPECT_NE(pendant.sortie.find("La cible de stockage " + idFigee), std::string::npos) << pendant.sortie;
    EXPECT_NE(pendant.sortie.find("aucune réponse depuis"), std::string::npos) << pendant.sortie;
    EXPECT_NE(journauxAgent(grille).find("sa cible primaire " + idFigee), std::string::npos);

    // The restore gives up the frozen target's transfers as soon as three blocks are in; the
    // dead one is found failed and its blocks of the later segments are not asked for.
    const auto [restauration, restaure] = restaurerFichier(grille, "avant", temp.chemin(), {"--concurrenceSegments", "1"});
    ASSERT_EQ(restauration.statut, 0) << restauration.sortie << restauration.erreur;
    EXPECT_TRUE(restaure == contenu) << "restauration différente de la source";
    EXPECT_NE(restauration.sortie.find("La cible de stockage " + idTuee), std::string::npos) << restauration.sortie;
    EXPECT_NE(journauxAgent(grille).find("n'est pas demandé à la cible défaillante " + idTuee), std::string::npos);
    const auto [apres, restaureApres] = restaurerFichier(grille, "pendant", temp.chemin());
    ASSERT_EQ(apres.statut, 0) << apres.sortie << apres.erreur;
    EXPECT_TRUE(restaureApres == contenu) << "restauration différente de la source";

    // The server pings its agents: the frozen target, whose socket stays open, answers none and
    // is counted disconnected within the silence limit of its connection.
    attendreQue([&] { return !cibleConnectee(grille, idFigee); }, "la cible figée comptée déconnectée",
                std::chrono::seconds(sc::kDelaiSilenceAgent + 15));

    // Seven blocks per segment with six targets left: the frozen one is not allocated, the wait
    // is told, and the backup ends with the real cause.
    const std::vector<std::string> sept{"--nombreBlocs", "4", "--parite", "3", "--tailleSegments",
                                        std::to_string(kUnMio)};
    auto optionsTropPeu = sept;
    optionsTropPeu.insert(optionsTropPeu.end(), {"--nbEssaisTel", "2"});
    const auto tropPeu = grille.olvex(sauvegarde("trop-peu", fichier, optionsTropPeu));
    EXPECT_NE(tropPeu.statut, 0);
    EXPECT_NE(tropPeu.sortie.find("6 cibles connectées, 7 nécessaires) : nouvel essai à "), std::string::npos)
        << tropPeu.sortie;
    EXPECT_NE(tropPeu.erreur.find("Pas assez de cibles de stockage connectées"), std::string::npos) << tropPeu.erreur;
    EXPECT_NE(tropPeu.erreur.find("cibles connectées, 7 nécessaires"), std::string::npos) << tropPeu.erreur;

    // Running again, it connects again and takes blocks: seven per segment need all seven.
    ASSERT_EQ(::kill(pidFigee, SIGCONT), 0);
    attendreQue([&] { return cibleConnectee(grille, idFigee); }, "la cible reprise comptée connectée");
    const auto reprise = grille.olvex(sauvegarde("reprise", fichier, sept));
    ASSERT_EQ(reprise.statut, 0) << reprise.sortie << reprise.erreur;
    EXPECT_FALSE(test::requeteMagasin(grille.dossierSC(),
                                      "SELECT 1 AS u FROM sc_bloc b JOIN sc_binaire_segment bs ON bs.id_segment = "
                                      "b.id_segment JOIN sc_binaire bi ON bi.id = bs.id_binaire JOIN sc_volume v ON "
                                      "v.id = bi.id_volume WHERE v.nom = ? AND b.id_cible = ?",
                                      {"reprise", idFigee})
                     .empty());
}

TEST(PannesGrille, AgentTuepuisRelanceSurLaMemeVersion) {
    test::GrilleTest grille(8);
    test::DossierTemp temp;
    const fs::path prefixe = grille.dossierAgent();

    // Direct sending with the segments archive: segments stored before the kill are not sent again.
    const fs::path gros = temp / "gros.bin";
    const std::string contenu = octetsAleatoires(static_cast<std::size_t>(24 * kUnMio + 5), 3);
    test::ecrireFichier(gros, contenu);
    const std::vector<std::string> options{"--tailleSegments", std::to_string(kUnMio), "--reutilisationBinairesLibres",
                                           "false"};
    const fs::path archiveSegments = prefixe / "ArchivesSegments" / "archive-direct-0.txt";
    {
        OlvexEnFond envoi(grille, sauvegarde("direct", gros, options), temp / "direct-1.log");
        attendreQue([&] { return nombreLignes(archiveSegments) >= 6; }, "six segments dans l'archive");
        envoi.tuer();
        EXPECT_EQ(envoi.attendre(), -SIGKILL);
    }
    const std::size_t archives = nombreLignes(archiveSegments);
    const std::size_t blocsAvant = nombreBlocsGrille(grille, 8);
    const auto relance = grille.olvex(sauvegarde("direct", gros, options));
    ASSERT_EQ(relance.statut, 0) << relance.sortie << relance.erreur;
    const std::size_t envoyes = nombreBlocsGrille(grille, 8) - blocsAvant;
    ASSERT_EQ(segmentsVersion(grille, "direct"), 25u);
    EXPECT_LE(envoyes, (25 - archives) * 8);
    EXPECT_GE(occurrences(journauxAgent(grille), "a déjà été traité lors un lancement précédent"), archives);
    const auto [direct, restaureDirect] = restaurerFichier(grille, "direct", temp.chemin());
    ASSERT_EQ(direct.statut, 0) << direct.sortie << direct.erreur;
    EXPECT_TRUE(restaureDirect == contenu) << "restauration différente de la source";

    // Segments relayed by the central server with the binaries archive: the files of binaries
    // completed before the kill are linked to them instead of being archived again.
    const fs::path dossier = temp / "dossier";
    fs::create_directories(dossier / "sous");
    for (int i = 0; i < 16; ++i)
        test::ecrireFichier(dossier / (i % 2 ? "sous" : ".") / ("f" + std::to_string(i)),
                            octetsAleatoires(static_cast<std::size_t>(kUnMio), 100 + static_cast<unsigned>(i)));
    const std::vector<std::string> optionsPivot{"--pivot", "on", "--tailleSegments", std::to_string(kUnMio),
                                                "--tailleMaxBin", std::to_string(2 * kUnMio)};
    const fs::path archiveBinaires = prefixe / "ArchivesBinaires" / "relais-0.json";
    {
        OlvexEnFond envoi(grille, sauvegarde("relais", dossier, optionsPivot), temp / "relais-1.log");
        attendreQue([&] { return nombreLignes(archiveBinaires) >= 3; }, "trois binaires dans l'archive");
        envoi.tuer();
        EXPECT_EQ(envoi.attendre(), -SIGKILL);
    }
    const std::size_t blocsAvantRelais = nombreBlocsGrille(grille, 8);
    const auto relanceRelais = grille.olvex(sauvegarde("relais", dossier, optionsPivot));
    ASSERT_EQ(relanceRelais.statut, 0) << relanceRelais.sortie << relanceRelais.erreur;
    const std::string journaux = journauxAgent(grille);
    const auto conserves = journaux.find("Résultat du filtrage des binaires en fonction des segments libres: ");
    ASSERT_NE(conserves, std::string::npos);
    const std::string filtrage = journaux.substr(conserves, journaux.find('\n', conserves) - conserves);
    EXPECT_EQ(filtrage.find("libres: 0/"), std::string::npos) << filtrage;
    EXPECT_LT(nombreBlocsGrille(grille, 8) - blocsAvantRelais, segmentsVersion(grille, "relais") * 8);
    EXPECT_FALSE(fs::exists(archiveBinaires));
    const fs::path destination = temp / "restauration";
    fs::create_directories(destination);
    const auto relais = grille.olvex({"restauration", "--nomVolumeRest", "relais", "--sortieRest",
                                      destination.string(), "--nbEssaisRest", "1"});
    ASSERT_EQ(relais.statut, 0) << relais.sortie << relais.erreur;
    EXPECT_EQ(test::etatArbre(destination), test::etatArbre(dossier));
}

TEST(PannesGrille, PivotParHttpEtParWebsocket) {
    test::GrilleTest grille(8);
    test::DossierTemp temp;

    // Segments of the largest size, compressed (random bytes grow), relayed over HTTP, fetched
    // back from the targets and through the central server.
    const fs::path gros = temp / "gros.bin";
    const std::string contenu = octetsAleatoires(static_cast<std::size_t>(20 * kUnMio + 3), 4);
    test::ecrireFichier(gros, contenu);
    const auto http = grille.olvex(
        sauvegarde("pivot-http", gros, {"--pivot", "on", "--tailleSegments", "20971520", "--compression", "on"}));
    ASSERT_EQ(http.statut, 0) << http.sortie << http.erreur;
    EXPECT_NE(journauxAgent(grille).find("par pivot via http"), std::string::npos);
    for (const std::string pivot : {"off", "on"}) {
        const auto [restauration, restaure] = restaurerFichier(grille, "pivot-http", temp.chemin(), {"--pivot", pivot});
        ASSERT_EQ(restauration.statut, 0) << restauration.sortie << restauration.erreur;
        EXPECT_TRUE(restaure == contenu) << "restauration différente de la source, pivot " << pivot;
    }

    // Over the WebSocket, with the agent's own target process connected: the command line's
    // connection is an auxiliary one and displaces nothing.
    const auto ws = grille.olvex(sauvegarde("pivot-ws", gros,
                                            {"--pivot", "on", "--pivotWsTel", "on", "--tailleSegments", "20971520",
                                             "--compression", "on"}));
    ASSERT_EQ(ws.statut, 0) << ws.sortie << ws.erreur;
    EXPECT_NE(journauxAgent(grille).find("par pivot via websocket"), std::string::npos);
    const std::string journalSC = journaux(grille.dossierSC() / "traces");
    EXPECT_NE(journalSC.find("Connexion websocket auxiliaire"), std::string::npos);
    EXPECT_EQ(journalSC.find("la précédente est fermée"), std::string::npos);
    const auto [restauration, restaure] = restaurerFichier(grille, "pivot-ws", temp.chemin(), {"--pivot", "on"});
    ASSERT_EQ(restauration.statut, 0) << restauration.sortie << restauration.erreur;
    EXPECT_TRUE(restaure == contenu) << "restauration différente de la source";
}

}  // namespace
}  // namespace olvex
