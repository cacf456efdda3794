#include "sauvegarde/etats_fichiers.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "commun/codec.hpp"
#include "crypto/condensat.hpp"
#include "outils/outils_test.hpp"
#include "sauvegarde/parcours_incremental.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string condensat(const std::string& iContenu) { return CondensatFichiers.condensatTxt(iContenu); }

void ecrire(const fs::path& iChemin, const std::string& iContenu) {
    fs::create_directories(iChemin.parent_path());
    test::ecrireFichier(iChemin, iContenu);
}

// Times as a restore or `touch -m -d` sets them: the change time still moves.
void fixerMtime(const fs::path& iChemin, const struct timespec& iMtime) {
    const struct timespec temps[2] = {iMtime, iMtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, iChemin.c_str(), temps, AT_SYMLINK_NOFOLLOW), 0);
}

struct timespec mtimeDe(const fs::path& iChemin) {
    struct stat etat {};
    EXPECT_EQ(::lstat(iChemin.c_str(), &etat), 0);
    return etat.st_mtim;
}

EtatFichier etatDe(const fs::path& iChemin) {
    struct stat etat {};
    EXPECT_EQ(::lstat(iChemin.c_str(), &etat), 0);
    return etatDepuisStat(etat);
}

// Timestamps move by the file system's ticks: waits until a write now gets a change time later
// than the given one, so that a change made next is one the status can show.
void attendreTicApres(const fs::path& iDossier, std::int64_t iCtimeNs) {
    const fs::path sonde = iDossier / ".sonde";
    while (true) {
        test::ecrireFichier(sonde, "x");
        const auto ctime = etatDe(sonde).ctimeNs;
        fs::remove(sonde);
        if (ctime > iCtimeNs) return;
        std::this_thread::yield();
    }
}


Json traverser(const fs::path& iRacine, const CarteSauvegarde& iPrecedente, const EtatsParcours& iEtats = {}) {
    BaseControleurIncremental controleur(iRacine.string());
    test::CanalMuet canal;
    parcoursIncremental(iRacine, iPrecedente, controleur, 0, canal, {"thumbs.db"}, {"pst"}, iEtats);
    return controleur.exporterCarte();
}

std::set<std::string> chemins(const Json& iCarte, const std::string& iCategorie) {
    std::set<std::string> oChemins;
    for (const auto& entree : iCarte.at(iCategorie))
        oChemins.insert(entree.contains("chemin") ? entree.at("chemin").get<std::string>()
                                                  : entree.at("chemin_act").get<std::string>());
    return oChemins;
}

// A tree backed up once with its status recorded (no recency margin: the files are new).
struct Sauvegardee {
    test::DossierTemp dossier;
    EtatsFichiers etats;
    Json carte;

    Sauvegardee() {
        ecrire(dossier / "a.txt", "premier fichier");
        ecrire(dossier / "sous/b.bin", std::string(3 * 1024 * 1024 + 5, 'b'));
        ecrire(dossier / "c", "");
        ecrire(dossier / "d.txt", "quatrième");
        ecrire(dossier / "exclu.pst", "jamais gardé sans lecture");
        carte = traverser(dossier.chemin(), CarteSauvegarde::chargerCarteVide(), {.nouveaux = &etats, .margeRecence = 0ns});
    }
};

TEST(CheminRapide, ArbreInchangeGardeSansLectureEtMemeCarteQueSansCheminRapide) {
    Sauvegardee s;
    // What was read and kept is recorded; the excluded file never is.
    EXPECT_EQ(s.etats.nombre(), 4u);
    EXPECT_EQ(s.etats.trouver("exclu.pst"), nullptr);
    const auto precedente = CarteSauvegarde::chargerDict(s.carte);

    const std::int64_t avant = test::octetsLusParLeProcessus();
    EtatsFichiers suivants;
    const Json rapide = traverser(s.dossier.chemin(), precedente, {.precedents = &s.etats, .nouveaux = &suivants, .margeRecence = 0ns});
    const std::int64_t lus = test::octetsLusParLeProcessus() - avant;
    const Json complete = traverser(s.dossier.chemin(), precedente);

    EXPECT_EQ(Codec::encoder_humain(rapide), Codec::encoder_humain(complete));
    EXPECT_EQ(chemins(rapide, "conserves"), (std::set<std::string>{"a.txt", "sous/b.bin", "c", "d.txt"}));
    // Only the excluded file (and small files of the system) was read, not the 3 MiB one.
    EXPECT_GE(avant, 0);
    EXPECT_LT(lus, 1024 * 1024);
    // The kept files carry their status on to the next backup.
    EXPECT_EQ(suivants.nombre(), 4u);
    EXPECT_EQ(suivants.trouver("sous/b.bin")->condensat, s.etats.trouver("sous/b.bin")->condensat);
}

TEST(CheminRapide, ToutChangementQueLEtatMontreEstRelu) {
    Sauvegardee s;
    const auto precedente = CarteSauvegarde::chargerDict(s.carte);
    // Same size in each case, so that only the status can tell.
    const fs::path a = s.dossier / "a.txt";
    const fs::path b = s.dossier / "sous/b.bin";
    const fs::path d = s.dossier / "d.txt";
    const auto mtimeA = mtimeDe(a);
    const auto mtimeD = mtimeDe(d);
    for (const auto& f : {a, b, d}) attendreTicApres(s.dossier.chemin(), etatDe(f).ctimeNs);
    {
        // Written in place with a new modification time.
        const struct timespec plusTard{mtimeA.tv_sec + 10, mtimeA.tv_nsec};
        ecrire(a, "PREMIER FICHIER");
        fixerMtime(a, plusTard);
    }
    {
        // Written in place, its modification time put back by hand: the change time tells.
        std::string contenu(3 * 1024 * 1024 + 5, 'b');
        contenu[1234] = 'X';
        const auto mtimeB = mtimeDe(b);
        ecrire(b, contenu);
        fixerMtime(b, mtimeB);
    }
    {
        // Replaced by another file renamed over it, times copied: another inode.
        ecrire(s.dossier / "d.tmp", "QUATRIÈME");
        fixerMtime(s.dossier / "d.tmp", mtimeD);
        fs::rename(s.dossier / "d.tmp", d);
    }
    const Json carte = traverser(s.dossier.chemin(), precedente, {.precedents = &s.etats, .margeRecence = 0ns});
    EXPECT_EQ(chemins(carte, "modifies"), (std::set<std::string>{"a.txt", "sous/b.bin", "d.txt"}));
    EXPECT_EQ(chemins(carte, "conserves"), (std::set<std::string>{"c"}));
}

TEST(CheminRapide, SeulUnEtatEtUnCondensatConformesALaCarteDispensentDeLire) {
    // The status recorded is the file's own, but the map and the record speak of other bytes of
    // the same size: kept unread when both agree (the limit of any such rule: a change that
    // leaves the status as it was goes unseen), read when they do not.
    struct Cas {
        const char* nom;
        std::string condensatEnregistre;
        const char* categorie;
    };
    const std::string autre = condensat("autre contenu..");
    for (const auto& cas : {Cas{"enregistrement conforme à la carte", autre, "conserves"},
                            Cas{"enregistrement d'un autre contenu", condensat("encore autre...."), "modifies"}}) {
        SCOPED_TRACE(cas.nom);
        test::DossierTemp dossier;
        ecrire(dossier / "f", "contenu réel..");
        Json carte{{"racine", dossier.chemin().string()}, {"increment", 3}};
        for (auto categorie : kToutesTransitions) carte[std::string(valeur(categorie))] = Json::array();
        carte["introduits"].push_back(
            Json{{"condensat", autre}, {"taille", std::string("contenu réel..").size()}, {"chemin", "f"}, {"ipr", 3}, {"ibin", 0}});
        EtatsFichiers etats;
        etats.enregistrer("f", etatDe(dossier / "f"), cas.condensatEnregistre);

        const auto precedente = CarteSauvegarde::chargerDict(carte);
        const Json rapide = traverser(dossier.chemin(), precedente, {.precedents = &etats});
        EXPECT_EQ(chemins(rapide, cas.categorie), (std::set<std::string>{"f"}));
        // A full re-read always sees the real content.
        EXPECT_EQ(chemins(traverser(dossier.chemin(), precedente), "modifies"), (std::set<std::string>{"f"}));
    }
}

TEST(CheminRapide, FichierTropRecentPourSonHorlogeNEstPasEnregistre) {
    test::DossierTemp dossier;
    ecrire(dossier / "neuf", "écrit à l'instant");
    ecrire(dossier / "ancien", "écrit il y a longtemps");
    fixerMtime(dossier / "ancien", {.tv_sec = 1'600'000'000, .tv_nsec = 0});
    EtatsFichiers etats;
    traverser(dossier.chemin(), CarteSauvegarde::chargerCarteVide(), {.nouveaux = &etats});
    // Both change times are now: neither can be told apart from a write in the same tick.
    EXPECT_EQ(etats.nombre(), 0u);
    traverser(dossier.chemin(), CarteSauvegarde::chargerCarteVide(), {.nouveaux = &etats, .margeRecence = 0ns});
    EXPECT_EQ(etats.nombre(), 2u);
}

TEST(EtatsFichiers, EnregistrementRelu) {
    test::DossierTemp dossier;
    const fs::path fichier = dossier / "v.etats";
    EtatsFichiers etats;
    const EtatFichier etat{.taille = 12, .mtimeNs = -5, .ctimeNs = 1'700'000'000'123'456'789, .inode = ~std::uint64_t{0},
                           .peripherique = 2049};
    etats.enregistrer("été/ça \n\"x\".txt", etat, condensat("x"));
    etats.ecrire(fichier, "/données", 7, "texte de la carte");

    struct stat mode {};
    ASSERT_EQ(::stat(fichier.c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 0777, 0600u);
    const auto relu = EtatsFichiers::charger(fichier, "/données", 7, "texte de la carte");
    ASSERT_TRUE(relu.has_value());
    ASSERT_NE(relu->trouver("été/ça \n\"x\".txt"), nullptr);
    EXPECT_EQ(relu->trouver("été/ça \n\"x\".txt")->etat, etat);
    EXPECT_EQ(relu->trouver("été/ça \n\"x\".txt")->condensat, condensat("x"));
}

TEST(EtatsFichiers, AbsentAbimeOuDUneAutreVersionNeSertPas) {
    test::DossierTemp dossier;
    const fs::path fichier = dossier / "v.etats";
    EtatsFichiers etats;
    etats.enregistrer("f", {.taille = 1}, condensat("f"));
    const auto ecrireIntact = [&] { etats.ecrire(fichier, "/r", 7, "carte 7"); };
    const auto alterer = [&](auto&& iModification) {
        ecrireIntact();
        std::string texte = test::lireFichier(fichier);
        iModification(texte);
        test::ecrireFichier(fichier, texte);
    };
    struct Cas {
        const char* nom;
        std::function<void()> preparer;
        std::string racine = "/r";
        std::int64_t increment = 7;
        std::string carte = "carte 7";
    };
    const std::vector<Cas> cas{
        {"absent", [&] { fs::remove(fichier); }},
        {"un octet changé", [&] { alterer([](std::string& t) { t[t.size() - 20] ^= 1; }); }},
        {"tronqué", [&] { alterer([](std::string& t) { t.resize(t.size() / 2); }); }},
        {"sans en-tête", [&] { alterer([](std::string& t) { t = t.substr(t.find('\n') + 1); }); }},
        {"vide", [&] { alterer([](std::string& t) { t.clear(); }); }},
        {"autre carte", ecrireIntact, "/r", 7, "carte 8"},
        {"autre increment", ecrireIntact, "/r", 8},
        {"autre dossier", ecrireIntact, "/autre"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        c.preparer();
        EXPECT_FALSE(EtatsFichiers::charger(fichier, c.racine, c.increment, c.carte).has_value());
    }
    ecrireIntact();
    EXPECT_TRUE(EtatsFichiers::charger(fichier, "/r", 7, "carte 7").has_value());
}

}  // namespace
}  // namespace olvex
