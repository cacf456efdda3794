// Versions 0 to 3 of one folder backed up by `olvex televersement` on a local grid (olvex-sc and
// storage targets, real processes): files and a folder moved, files modified, deleted and
// excluded by the names and extensions the user gives. `olvex restauration` with verification
// restores versions 1 and 3 whole, a sub-folder, a single file and by replaying the increments;
// each restored tree is compared with the folder as it was at that version. Then test
// restores, the refusals a user meets and the report of a partly failed restore.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "commun/codec.hpp"
#include "commun/formatter.hpp"
#include "outils/grille_test.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
using Arbre = std::map<std::string, std::string>;

// Every file under the folder with its permissions, modification time to the nanosecond and
// content. Folders are left out: an incremental backup records files.
Arbre fichiers(const fs::path& iDossier) {
    Arbre oArbre;
    for (const auto& entree : fs::recursive_directory_iterator(iDossier)) {
        struct stat infos {};
        if (::lstat(entree.path().c_str(), &infos) != 0 || S_ISDIR(infos.st_mode)) continue;
        oArbre[entree.path().lexically_relative(iDossier).generic_string()] =
            fmt::format("{:o} {}.{:09} {}", infos.st_mode, infos.st_mtim.tv_sec, infos.st_mtim.tv_nsec,
                        S_ISREG(infos.st_mode) ? test::lireFichier(entree.path()) : "");
    }
    return oArbre;
}

// Folders of the restored tree that hold none of the expected files.
std::vector<std::string> dossiersEnTrop(const fs::path& iDossier, const Arbre& iAttendu) {
    std::vector<std::string> oDossiers;
    for (const auto& entree : fs::recursive_directory_iterator(iDossier)) {
        if (entree.is_symlink() || !entree.is_directory()) continue;
        const std::string prefixe = entree.path().lexically_relative(iDossier).generic_string() + "/";
        if (std::none_of(iAttendu.begin(), iAttendu.end(), [&](const auto& f) { return f.first.starts_with(prefixe); }))
            oDossiers.push_back(prefixe);
    }
    return oDossiers;
}

Arbre extrait(const Arbre& iArbre, const std::vector<std::string>& iChemins) {
    Arbre oArbre;
    for (const auto& chemin : iChemins) oArbre[chemin] = iArbre.at(chemin);
    return oArbre;
}

std::vector<std::string> cheminsSous(const Arbre& iArbre, const std::string& iPrefixe) {
    std::vector<std::string> oChemins;
    for (const auto& [chemin, description] : iArbre)
        if (chemin.starts_with(iPrefixe)) oChemins.push_back(chemin);
    return oChemins;
}

// The program run on a pseudo-terminal of `iColonnes` columns, as a person at a console runs
// it; what the terminal received, with its line ends as the program wrote them.
test::ResultatProcessus surTerminal(const std::vector<std::string>& iArguments,
                                    const std::map<std::string, std::string>& iEnvironnement, int iColonnes) {
    static const std::string kScript = R"(
import fcntl, os, pty, struct, sys, termios
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, int(sys.argv[1]), 0, 0))
recu = b""
while True:
    try:
        donnees = os.read(fd, 65536)
    except OSError:
        break
    if not donnees:
        break
    recu += donnees
_, statut = os.waitpid(pid, 0)
sys.stdout.buffer.write(recu.replace(b"\r\n", b"\n"))
sys.exit(os.waitstatus_to_exitcode(statut))
)";
    std::vector<std::string> arguments{"/usr/bin/python3", "-c", kScript, std::to_string(iColonnes)};
    arguments.insert(arguments.end(), iArguments.begin(), iArguments.end());
    return test::executer(arguments, iEnvironnement);
}

// The live lines a terminal received: each is drawn as "\r<line>\033[K".
std::vector<std::string> lignesVivantes(const std::string& iRecu) {
    std::vector<std::string> oLignes;
    static const std::regex kLigne("\r([^\r\n\033]+)\033\\[K");
    for (auto it = std::sregex_iterator(iRecu.begin(), iRecu.end(), kLigne); it != std::sregex_iterator(); ++it)
        oLignes.push_back((*it)[1].str());
    return oLignes;
}

// The summary added to a restore's JSON document, taken out of it.
Json sansResume(Json& ioDocument) {
    Json oResume = ioDocument.value("resume", Json(nullptr));
    ioDocument.erase("resume");
    return oResume;
}

// The folder being backed up; every file gets its own modification time.
class Source {
public:
    explicit Source(fs::path iRacine) : mRacine(std::move(iRacine)) {}
    const fs::path& racine() const { return mRacine; }

    void ecrire(const std::string& iChemin, const std::string& iContenu, fs::perms iMode = fs::perms(0644)) {
        const fs::path chemin = mRacine / iChemin;
        fs::create_directories(chemin.parent_path());
        test::ecrireFichier(chemin, iContenu);
        fs::permissions(chemin, iMode);
        ++mDates;
        const timespec date{.tv_sec = 1600000000 + mDates * 3600, .tv_nsec = 123456789L * mDates % 1000000000};
        const timespec dates[2] = {date, date};
        ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), dates, 0), 0);
    }
    void exclu(const std::string& iChemin) {
        ecrire(iChemin, "exclu " + iChemin);
        mExclus.insert(iChemin);
    }
    void deplacer(const std::string& iOrigine, const std::string& iDestination) {
        fs::create_directories((mRacine / iDestination).parent_path());
        fs::rename(mRacine / iOrigine, mRacine / iDestination);
    }
    void effacer(const std::string& iChemin) { fs::remove(mRacine / iChemin); }
    // What a restore of the current version must give.
    Arbre etat() const {
        Arbre oArbre = fichiers(mRacine);
        for (const auto& exclu : mExclus) oArbre.erase(exclu);
        return oArbre;
    }

private:
    fs::path mRacine;
    std::set<std::string> mExclus;
    int mDates = 0;
};

std::string derniereLigne(const std::string& iTexte) {
    std::string oLigne;
    std::size_t debut = 0;
    while (debut < iTexte.size()) {
        const std::size_t fin = std::min(iTexte.find('\n', debut), iTexte.size());
        if (fin > debut) oLigne = iTexte.substr(debut, fin - debut);
        debut = fin + 1;
    }
    return oLigne;
}

// "2026-12-14T16:03:23+00:00" as the default restore folders name it: "14-12-2026-16-03-23".
std::string dateDossier(const std::string& iHorodatage) {
    int a = 0, mo = 0, j = 0, h = 0, mi = 0, s = 0;
    EXPECT_EQ(std::sscanf(iHorodatage.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &a, &mo, &j, &h, &mi, &s), 6) << iHorodatage;
    return fmt::format("{:02}-{:02}-{:04}-{:02}-{:02}-{:02}", j, mo, a, h, mi, s);
}

std::set<std::string> cheminsSousDossier(const fs::path& iDossier, const std::string& iSaufSous) {
    std::set<std::string> oChemins;
    for (const auto& entree : fs::recursive_directory_iterator(iDossier)) {
        const std::string chemin = entree.path().lexically_relative(iDossier).generic_string();
        if (!chemin.starts_with(iSaufSous)) oChemins.insert(chemin);
    }
    return oChemins;
}

TEST(VersionsGrille, QuatreVersionsRestaureesEntieresSelectivementEtParRejeu) {
    test::GrilleTest grille(3);
    test::DossierTemp temp;
    Source source(temp / "source");
    std::vector<Arbre> versions;
    std::vector<std::string> sorties;
    const auto sauvegarder = [&] {
        const auto resultat = grille.olvex({"televersement", "--nomVolumeSav", "versions", "--sourceSav",
                                            source.racine().string(), "--nombreBlocs", "2", "--parite", "1",
                                            "--tailleMaxBin", "200000", "--fichiersExclus", "desktop.ini",
                                            "--extensionsExclues", "tmp", "tar.gz"});
        ASSERT_EQ(resultat.statut, 0) << resultat.sortie << resultat.erreur;
        // The number announced is the one the listing shows and the restore takes.
        EXPECT_NE(resultat.sortie.find(fmt::format("Le numéro de version est {}.", versions.size())), std::string::npos)
            << resultat.sortie;
        // Away from a terminal: the progress texts, nothing drawn in place, then the summary.
        EXPECT_NE(resultat.sortie.find("\nProgrès : 100%\n"), std::string::npos) << resultat.sortie;
        EXPECT_EQ(resultat.sortie.find_first_of("\r\033"), std::string::npos) << resultat.sortie;
        EXPECT_GT(resultat.sortie.find("Résumé de la sauvegarde :\n"), resultat.sortie.find("Le numéro de version est"));
        EXPECT_NE(resultat.sortie.find(fmt::format("\n  Version : {}\n", versions.size())), std::string::npos);
        sorties.push_back(resultat.sortie);
        versions.push_back(source.etat());
    };
    std::string gros(150000, '\0');
    for (std::size_t i = 0; i < gros.size(); ++i) gros[i] = static_cast<char>(i * 131 % 251);

    // Version 0; two large files to fill more than one binary.
    source.ecrire("a.txt", "A0", fs::perms(0640));
    source.ecrire("b.txt", "B0");
    source.ecrire("vide", "");
    source.ecrire("gauche.txt", "à gauche");
    source.ecrire("droite.txt", "à droite");
    source.ecrire("sous/gardé.txt", "gardé depuis la version 0");
    source.ecrire("efface.txt", "E");
    source.ecrire("docs/rapport.txt", "R");
    source.ecrire("docs/annexe/plan.txt", "P0");
    source.ecrire("docs/annexe/outil.sh", "#!/bin/sh\n", fs::perms(0750));
    source.ecrire("gros1.bin", gros);
    source.ecrire("gros2.bin", gros + "2");
    source.ecrire("sous/notes.gz", "pas une archive tar.gz");
    source.ecrire("Journal.TMP", "les extensions se comparent avec la casse");
    for (const std::string exclu : {"desktop.ini", "sous/cache.tmp", "sous/paquet.tar.gz"}) source.exclu(exclu);
    sauvegarder();
    // Version 1: a file moved, one modified, one deleted, one introduced, one more excluded.
    source.ecrire("a.txt", "A1", fs::perms(0600));
    source.deplacer("sous/gardé.txt", "déplacé/gardé.txt");
    source.effacer("efface.txt");
    source.ecrire("nouveau.txt", "N1");
    source.exclu("DESKTOP.INI");
    sauvegarder();
    // Version 2: a folder moved, a large file modified, a file deleted.
    source.deplacer("docs", "archives/docs");
    source.ecrire("b.txt", "B2");
    source.ecrire("gros1.bin", "modifié " + gros);
    source.effacer("vide");
    sauvegarder();
    // The map kept on the agent stands in for the companion only while it is that version's: one
    // kept file's increment changed in it, same length, and it is fetched instead.
    const fs::path carteGardee = grille.dossierAgent() / "CartesSauvegardes" / "versions.carte";
    {
        std::string texte = test::lireFichier(carteGardee);
        const auto position = texte.find("\"ipr\": 0");
        ASSERT_NE(position, std::string::npos);
        texte[position + 7] = '9';
        test::ecrireFichier(carteGardee, texte);
    }
    // Version 3: a file moved again, two files swapping names, a moved file modified, a copy.
    source.deplacer("déplacé/gardé.txt", "final/gardé.txt");
    source.deplacer("gauche.txt", "échange");
    source.deplacer("droite.txt", "gauche.txt");
    source.deplacer("échange", "droite.txt");
    source.ecrire("archives/docs/annexe/plan.txt", "P3");
    source.ecrire("copie.txt", "B2");
    source.effacer("sous/notes.gz");
    source.ecrire("a.txt", "A3", fs::perms(0604));
    sauvegarder();
    ASSERT_EQ(versions.size(), 4u);
    {
        const std::string traces = test::lireFichier(grille.dossierAgent() / "logs" / "Televersement.log");
        const auto compter = [&](const std::string& iTexte) {
            std::size_t oNombre = 0;
            for (auto p = traces.find(iTexte); p != std::string::npos; p = traces.find(iTexte, p + 1)) ++oNombre;
            return oNombre;
        };
        EXPECT_EQ(compter("Carte de la version précédente lue sur ce poste"), 2u);
        EXPECT_EQ(compter("n'est pas celle de la version précédente : elle sera récupérée."), 1u);
        // The copy left is the last version's map.
        EXPECT_EQ(test::lireFichier(carteGardee).find("\"ipr\": 9"), std::string::npos);
    }
    // Version 1's summary counts each kind of change.
    EXPECT_NE(sorties[1].find("\n  Fichiers : 1 introduits, 1 modifiés, 1 déplacés, 1 supprimés, 11 conservés, 4 exclus, "
                              "0 en erreur\n"),
              std::string::npos)
        << sorties[1];
    EXPECT_NE(sorties[1].find(" (code d'effacement 2+1 : 3 blocs par segment, dont 1 de parité, soit 1.50 fois"),
              std::string::npos)
        << sorties[1];

    const auto restaurer = [&](std::vector<std::string> iOptions, const std::string& iVolume = "versions") {
        std::vector<std::string> arguments{"restauration", "--nomVolumeRest", iVolume, "--nbEssaisRest", "1",
                                           "--json",       "on"};
        arguments.insert(arguments.end(), iOptions.begin(), iOptions.end());
        return grille.olvex(arguments);
    };
    const auto nouveauDossier = [&](const std::string& iNom) {
        fs::create_directories(temp / iNom);
        return temp / iNom;
    };
    const auto verifierRestauration = [&](const test::ResultatProcessus& iResultat, const fs::path& iDossier,
                                          const Arbre& iAttendu, const std::string& iCas) {
        ASSERT_EQ(iResultat.statut, 0) << iCas << "\n" << iResultat.sortie << iResultat.erreur;
        Json document = Codec::decoder(derniereLigne(iResultat.sortie));
        const Json resume = sansResume(document);
        EXPECT_EQ(document, Json::object()) << iCas;
        EXPECT_EQ(resume.at("fichiers_erreur"), 0) << iCas;
        EXPECT_GT(resume.at("octets_ecrits").get<std::int64_t>(), 0) << iCas;
        EXPECT_EQ(fichiers(iDossier), iAttendu) << iCas;
        EXPECT_EQ(dossiersEnTrop(iDossier, iAttendu), std::vector<std::string>{}) << iCas;
    };

    const Json volumes = Codec::decoder(derniereLigne(grille.olvex({"lister_volumes", "--json", "on"}).sortie));
    ASSERT_EQ(volumes.size(), 1u);
    std::vector<std::string> dates;
    for (const auto& version : volumes[0].at("detail_versions")) dates.push_back(version.at("horodatage"));
    ASSERT_EQ(dates.size(), 4u);
    std::sort(dates.begin(), dates.end());
    // The text listing numbers versions as the backup did, newest first, with local dates.
    const std::string liste = grille.olvex({"lister_volumes"}).sortie;
    EXPECT_EQ(liste.find("Version n°4"), std::string::npos) << liste;
    std::size_t position = 0;
    for (int v = 3; v >= 0; --v) {
        const std::string ligne = fmt::format("\t- Version n°{} du {}, ", v, Formatter::horodatage(dates[v]));
        position = liste.find(ligne, position);
        EXPECT_NE(position, std::string::npos) << ligne << "\n" << liste;
    }

    const std::map<int, std::pair<std::string, std::string>> selections = {
        {1, {"docs/", "déplacé/gardé.txt"}}, {3, {"archives/docs/", "final/gardé.txt"}}};
    for (const auto& [v, selection] : selections) {
        const std::string numero = std::to_string(v);
        const Arbre& attendu = versions[static_cast<std::size_t>(v)];
        // Whole version, file by file from the increments that hold the contents; version 1 into
        // the default folder, named after that version's date.
        if (v == 1) {
            const fs::path prefixe = temp / "prefixe";
            const auto resultat = restaurer({"--numeroInstantane", numero, "--verification", "on", "--restPrefix",
                                             prefixe.string()});
            verifierRestauration(resultat, prefixe / ("versions-version-" + dateDossier(dates[1])), attendu, "entière 1");
        } else {
            const fs::path dossier = nouveauDossier("entiere" + numero);
            verifierRestauration(restaurer({"--numeroInstantane", numero, "--verification", "on", "--sortieRest",
                                            dossier.string()}),
                                 dossier, attendu, "entière " + numero);
        }
        // A sub-folder, then a single file.
        const auto sousDossier = cheminsSous(attendu, selection.first);
        ASSERT_EQ(sousDossier.size(), 3u);
        for (const auto& chemins : {sousDossier, std::vector<std::string>{selection.second}}) {
            const fs::path dossier = nouveauDossier("selection" + numero + "-" + std::to_string(chemins.size()));
            std::vector<std::string> options{"--numeroInstantane", numero, "--verification", "on", "--sortieRest",
                                             dossier.string(), "--selectionFichiers"};
            options.insert(options.end(), chemins.begin(), chemins.end());
            verifierRestauration(restaurer(options), dossier, extrait(attendu, chemins), "sélection " + chemins[0]);
        }
        // Increments 0 to v replayed, moves and deletions applied and checked.
        const fs::path rejeu = nouveauDossier("rejeu" + numero);
        const auto resultat = restaurer({"--numeroInstantane", numero, "--verification", "on", "--forcerRestComplete",
                                         "true", "--sortieRest", rejeu.string()});
        verifierRestauration(resultat, rejeu, attendu, "rejeu " + numero);
        for (const std::string categorie : {"deplaces", "effaces", "modifies", "conserves", "introduits"})
            EXPECT_NE(resultat.sortie.find("Fichiers " + categorie + " :  0 erreurs détectées."), std::string::npos)
                << categorie;
    }

    // A test restore checks every file and leaves nothing: no destination, no temporary file,
    // nothing new in the agent's folders.
    const fs::path prefixeTest = nouveauDossier("prefixe-test");
    const fs::path tmp = nouveauDossier("tmp");
    const auto avant = cheminsSousDossier(grille.dossierAgent(), "logs");
    auto environnement = grille.environnement();
    environnement["TMPDIR"] = tmp.string();
    const auto test = test::executer({test::binaireOlvex(), "restauration", "--nomVolumeRest", "versions", "--testRest",
                                      "on", "--restPrefix", prefixeTest.string(), "--json", "on"},
                                     environnement);
    ASSERT_EQ(test.statut, 0) << test.sortie << test.erreur;
    Json documentTest = Codec::decoder(derniereLigne(test.sortie));
    sansResume(documentTest);
    EXPECT_EQ(documentTest, Json::object());
    EXPECT_TRUE(fs::is_empty(prefixeTest));
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_EQ(cheminsSousDossier(grille.dossierAgent(), "logs"), avant);
    // Into a folder of the user's: only what the test restored goes away.
    const fs::path utilisateur = nouveauDossier("utilisateur");
    test::ecrireFichier(utilisateur / "à garder", "à moi");
    const auto testDossier = restaurer({"--testRest", "on", "--verification", "on", "--sortieRest", utilisateur.string(),
                                        "--numeroInstantane", "1"});
    ASSERT_EQ(testDossier.statut, 0) << testDossier.sortie << testDossier.erreur;
    Json documentDossier = Codec::decoder(derniereLigne(testDossier.sortie));
    sansResume(documentDossier);
    EXPECT_EQ(documentDossier, Json::object());
    EXPECT_EQ(fichiers(utilisateur).size(), 1u);
    EXPECT_EQ(test::lireFichier(utilisateur / "à garder"), "à moi");
    EXPECT_EQ(dossiersEnTrop(utilisateur, fichiers(utilisateur)), std::vector<std::string>{});

    // Refusals, each with its error document on the standard error.
    const fs::path occupe = nouveauDossier("occupe");
    test::ecrireFichier(occupe / "a.txt", "déjà là");
    struct Refus {
        std::string cas;
        std::string volume;
        std::vector<std::string> options;
        std::string titre;
        std::string type;
    };
    const std::vector<Refus> refus = {
        {"volume inconnu", "inconnu", {"--sortieRest", occupe.string()}, "Ce volume est inconnu",
         "/metadonnees/volume-inconnu"},
        {"version au-delà de la dernière", "versions", {"--numeroInstantane", "4", "--sortieRest", occupe.string()},
         "Numéro d'incrément trop élevé", "/volume/version-inexistante"},
        {"fichier effacé", "versions",
         {"--verification", "on", "--sortieRest", occupe.string(), "--selectionFichiers", "efface.txt"},
         "Demande de restauration d'un fichier non présent dans la sauvegarde",
         "/restauration/increment-selectif/fichier-inexistant"},
        {"fichier exclu", "versions",
         {"--verification", "on", "--sortieRest", occupe.string(), "--selectionFichiers", "sous/cache.tmp"},
         "Demande de restauration d'un fichier non présent dans la sauvegarde",
         "/restauration/increment-selectif/fichier-inexistant"},
        {"dossier non vide sans vérification", "versions", {"--sortieRest", occupe.string()},
         "Tentative de restauration dans un dossier non vide", "/restauration/incremental/destination-non-vide"},
    };
    for (const auto& r : refus) {
        const auto resultat = restaurer(r.options, r.volume);
        EXPECT_NE(resultat.statut, 0) << r.cas;
        const Json erreur = Codec::decoder(derniereLigne(resultat.erreur));
        EXPECT_EQ(erreur.value("title", ""), r.titre) << r.cas << " : " << resultat.erreur;
        EXPECT_TRUE(erreur.value("type", "").ends_with(r.type)) << r.cas << " : " << resultat.erreur;
        if (r.type == "/volume/version-inexistante") {
            EXPECT_EQ(erreur.value("version_max", Json()), 3);
            EXPECT_EQ(erreur.value("num_demande", Json()), 4);
        }
    }
    EXPECT_EQ(fichiers(occupe).size(), 1u);

    // With verification, a file already at its destination is checked and kept; the other file is
    // restored, and the failure's report says which file differs.
    const auto partiel = restaurer({"--verification", "on", "--sortieRest", occupe.string(), "--selectionFichiers",
                                    "a.txt", "final/gardé.txt"});
    ASSERT_NE(partiel.statut, 0) << partiel.sortie << partiel.erreur;
    const Json rapport = Codec::decoder(derniereLigne(partiel.erreur));
    EXPECT_TRUE(rapport.value("type", "").ends_with("/restauration/restauration-incomplete")) << partiel.erreur;
    EXPECT_EQ(rapport.at("nb_fichiers_ok"), 1);
    EXPECT_EQ(rapport.at("nb_fichiers_ko"), 1);
    EXPECT_TRUE(rapport.at("erreur_nettoyage").is_null());
    ASSERT_EQ(rapport.at("fichiers_err").size(), 1u);
    EXPECT_EQ(rapport["fichiers_err"][0].at("fichier"), "a.txt");
    EXPECT_EQ(rapport["fichiers_err"][0].at("cat_erreur"), "contenuIncoherent");
    EXPECT_EQ(test::lireFichier(occupe / "a.txt"), "déjà là");
    EXPECT_EQ(fichiers(occupe).at("final/gardé.txt"), versions[3].at("final/gardé.txt"));

    // At a terminal: one status line redrawn in place, fitted to the width, erased before every
    // message and at the end, instead of the progress texts. Small segments give it time to move.
    std::string contenu(1 << 20, '\0');
    for (std::size_t i = 0; i < contenu.size(); ++i) contenu[i] = static_cast<char>(i * 7919 % 253);
    test::ecrireFichier(temp / "console.bin", contenu);
    const fs::path restaure = temp / "console-restaure.bin";
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"televersement", "--nomVolumeSav", "console", "--sourceSav", (temp / "console.bin").string(),
              "--nombreBlocs", "2", "--parite", "1", "--tailleSegments", "16384", "--concurrenceSegments", "1"},
             {"restauration", "--nomVolumeRest", "console", "--sortieRest", restaure.string(), "--concurrenceSegments",
              "1"}}) {
        std::vector<std::string> commande{test::binaireOlvex()};
        commande.insert(commande.end(), arguments.begin(), arguments.end());
        const auto recu = surTerminal(commande, grille.environnement(), 64);
        ASSERT_EQ(recu.statut, 0) << arguments[0] << "\n" << recu.sortie << recu.erreur;
        EXPECT_EQ(recu.sortie.find("Progrès"), std::string::npos) << recu.sortie;
        // A backup of 64 segments lasts long enough to be redrawn; the restore at least drawn.
        const auto lignes = lignesVivantes(recu.sortie);
        EXPECT_GE(lignes.size(), arguments[0] == "televersement" ? 2u : 1u) << recu.sortie;
        for (const auto& ligne : lignes) {
            EXPECT_LT(std::count_if(ligne.begin(), ligne.end(), [](char c) { return (c & 0xC0) != 0x80; }), 64) << ligne;
            EXPECT_NE(ligne.find('%'), std::string::npos) << ligne;
        }
        // Every message and the end find the line erased: no text follows a drawn line directly.
        EXPECT_FALSE(std::regex_search(recu.sortie, std::regex("\r[^\r\n\033]+\033\\[K[^\r]"))) << recu.sortie;
        EXPECT_TRUE(recu.sortie.ends_with("\n")) << recu.sortie;
        EXPECT_NE(recu.sortie.find(arguments[0] == "televersement" ? "Résumé de la sauvegarde :\n"
                                                                   : "Résumé de la restauration :\n  Fichiers : 1 restaurés, 0 en erreur\n"),
                  std::string::npos)
            << recu.sortie;
    }
    EXPECT_EQ(test::lireFichier(restaure), contenu);
}

}  // namespace
}  // namespace olvex
