// Two central server processes on one store, on one grid: the agents' calls alternate between
// them, an order for a target reaches it through whichever process holds its connection, the
// supervision rounds run once, and a process killed during a backup leaves it to the other.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "commun/codec.hpp"
#include "outils/grille_test.hpp"
#include "outils/magasin_grille_test.hpp"
#include "outils/outils_test.hpp"
#include "outils/processus_test.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
using test::attendreQue;

constexpr std::size_t kNbCibles = 4;
constexpr std::string_view kPrincipal = "principal";
constexpr std::string_view kSecond = "frontal-2";

Json requete(const test::GrilleTest& iGrille, const std::string& iSql) {
    return test::requeteMagasinJson(iGrille.dossierSC(), iSql);
}

// Target identifier → the front end that holds its connection.
std::map<std::string, std::string> tenants(const test::GrilleTest& iGrille) {
    std::map<std::string, std::string> oTenants;
    for (const auto& ligne : requete(iGrille, "SELECT id_agent, frontal FROM sc_connexion_agent"))
        oTenants[ligne["id_agent"].get<std::string>()] = ligne["frontal"].get<std::string>();
    return oTenants;
}

std::string idCible(const test::GrilleTest& iGrille, std::size_t iIndice) {
    return Codec::decoder(test::lireFichier(iGrille.dossierCible(iIndice) / "cible.json"))["idCible"];
}

// What each server process traced (its rotated files included).
std::string journal(const test::GrilleTest& iGrille, std::string_view iFrontal) {
    const auto prefixe = iFrontal == kPrincipal ? std::string("olvex-sc.log") : "olvex-sc-" + std::string(iFrontal) + ".log";
    std::string oTexte;
    for (const auto& entree : fs::directory_iterator(iGrille.dossierSC() / "traces"))
        if (entree.path().filename().string().starts_with(prefixe)) oTexte += test::lireFichier(entree.path());
    return oTexte;
}

std::size_t occurrences(const std::string& iTexte, std::string_view iMotif) {
    std::size_t oNombre = 0;
    for (auto pos = iTexte.find(iMotif); pos != std::string::npos; pos = iTexte.find(iMotif, pos + 1)) ++oNombre;
    return oNombre;
}

void restaurerEtComparer(const test::GrilleTest& iGrille, const std::string& iVolume, const fs::path& iSource,
                         const fs::path& iDestination, std::vector<std::string> iOptions = {}) {
    fs::create_directories(iDestination);
    std::vector<std::string> arguments{"restauration", "--nomVolumeRest", iVolume, "--sortieRest",
                                       iDestination.string(), "--nbEssaisRest", "1"};
    arguments.insert(arguments.end(), iOptions.begin(), iOptions.end());
    const auto restauration = iGrille.olvex(arguments);
    ASSERT_EQ(restauration.statut, 0) << restauration.sortie << restauration.erreur;
    EXPECT_EQ(test::etatArbre(iDestination), test::etatArbre(iSource)) << iVolume;
}

TEST(FrontauxGrille, DeuxServeursSurUnMagasin) {
    test::initialiserDossiers();
    const std::map<std::string, std::string> reglages{{"OLVEX_SC_PERIODE_AUDIT", "1"},
                                                      {"OLVEX_SC_PERIODE_REPARATION", "1"}};
    for (const auto& [nom, valeur] : reglages) ::setenv(nom.c_str(), valeur.c_str(), 1);
    test::GrilleTest grille(kNbCibles, 2);
    for (const auto& [nom, _] : reglages) ::unsetenv(nom.c_str());
    test::DossierTemp temp;

    // Each target starts at a different address of the list: both processes hold targets.
    std::set<std::string> cibles;
    for (std::size_t i = 0; i < kNbCibles; ++i) cibles.insert(idCible(grille, i));
    attendreQue([&] { return std::ranges::all_of(cibles, [&](const auto& c) { return tenants(grille).contains(c); }); },
                "connexions des cibles enregistrées");
    std::map<std::string, std::set<std::string>> parFrontal;
    for (const auto& [cible, frontal] : tenants(grille))
        if (cibles.contains(cible)) parFrontal[frontal].insert(cible);
    ASSERT_EQ(parFrontal.size(), 2u) << Codec::encoder(requete(grille, "SELECT * FROM sc_connexion_agent"));
    const auto liste = grille.sc({"lister", "frontaux", "--json"});
    ASSERT_EQ(liste.statut, 0) << liste.erreur;
    EXPECT_EQ(Codec::decoder(liste.sortie).size(), 2u) << liste.sortie;

    // A relayed backup whose calls alternate between the processes: each relays segments, and
    // stores their blocks on the targets the other holds through it, never by the fallback.
    const fs::path source = temp / "source";
    fs::create_directories(source);
    test::ecrireFichier(source / "a.bin", test::octetsAleatoires(3500000, 31));
    test::ecrireFichier(source / "b.txt", "second fichier");
    const auto pivot = grille.olvex({"televersement", "--nomVolumeSav", "relais", "--sourceSav", source.string(),
                                     "--pivot", "on", "--tailleSegments", "1048576", "--nombreBlocs", "2",
                                     "--parite", "1"});
    ASSERT_EQ(pivot.statut, 0) << pivot.sortie << pivot.erreur;
    for (const auto frontal : {kPrincipal, kSecond}) {
        const auto texte = journal(grille, frontal);
        EXPECT_GE(occurrences(texte, "relayé pour l'agent"), 1u) << frontal;
        EXPECT_EQ(occurrences(texte, "n'est pas connectée au serveur"), 0u) << frontal;
    }
    restaurerEtComparer(grille, "relais", source, temp / "relais-pivot", {"--pivot", "on"});
    restaurerEtComparer(grille, "relais", source, temp / "relais-direct");

    // An operator's order for each target, sent through the process that does not hold it.
    for (const auto& [frontal, detenues] : parFrontal) {
        const std::string autre(frontal == kPrincipal ? kSecond : kPrincipal);
        for (const auto& cible : detenues) {
            const auto infos = grille.sc({"agent", "infos", cible, "--json"}, autre);
            ASSERT_EQ(infos.statut, 0) << cible << " par " << autre << " : " << infos.sortie << infos.erreur;
            EXPECT_TRUE(Codec::decoder(infos.sortie).contains("espace_libre")) << infos.sortie;
        }
    }
    const auto inconnue = grille.sc({"agent", "infos", "inconnue", "--json"}, std::string(kSecond));
    EXPECT_NE(inconnue.statut, 0);

    // A name already in service, one that is not a name, and one of no running process.
    const auto doublon = grille.sc({"serveur", "--port", "0"}, std::string(kPrincipal));
    EXPECT_NE(doublon.statut, 0);
    EXPECT_NE((doublon.sortie + doublon.erreur).find("déjà en service"), std::string::npos) << doublon.erreur;
    const auto invalide = grille.sc({"agent", "infos", *cibles.begin()}, "../x");
    EXPECT_NE(invalide.statut, 0);
    EXPECT_NE(invalide.erreur.find("Nom de frontal invalide"), std::string::npos) << invalide.erreur;
    const auto absent = grille.sc({"agent", "infos", *cibles.begin()}, "frontal-9");
    EXPECT_NE(absent.statut, 0);
    EXPECT_NE(absent.erreur.find("n'est pas lancé"), std::string::npos) << absent.erreur;

    // One process holds each round's lease and alone runs its rounds.
    attendreQue([&] {
        const auto baux = requete(grille, "SELECT tours FROM sc_bail WHERE nom IN ('audit', 'reparation')");
        return baux.size() == 2 && std::ranges::all_of(baux, [](const Json& b) { return b["tours"].get<int>() >= 3; });
    }, "trois tours d'audit et de réparation");
    for (const auto& [tour, motif] : std::map<std::string, std::string>{{"audit", "Audit du stockage :"},
                                                                         {"reparation", "Réparation :"}}) {
        const auto titulaire = requete(grille, "SELECT titulaire FROM sc_bail WHERE nom = '" + tour + "'")[0]["titulaire"];
        for (const auto frontal : {kPrincipal, kSecond}) {
            const auto nombre = occurrences(journal(grille, frontal), motif);
            if (titulaire.get<std::string>() == frontal) EXPECT_GE(nombre, 3u) << tour << " " << frontal;
            else EXPECT_EQ(nombre, 0u) << tour << " " << frontal;
        }
    }

    // The second process killed while a backup runs: the backup ends through the first, the
    // targets it held reconnect there, and its heartbeat's end removes it from the registry.
    const fs::path grosse = temp / "grosse";
    fs::create_directories(grosse);
    for (int i = 0; i < 4; ++i)
        test::ecrireFichier(grosse / ("f" + std::to_string(i) + ".bin"), test::octetsAleatoires(1500000, 40 + i));
    const auto allocationsAvant = occurrences(journal(grille, kPrincipal), "Allocation ") +
                                  occurrences(journal(grille, kSecond), "Allocation ");
    test::OlvexEnFond sauvegarde(grille,
                                 {"televersement", "--nomVolumeSav", "panne", "--sourceSav", grosse.string(),
                                  "--tailleSegments", "1048576", "--nombreBlocs", "2", "--parite", "1"},
                                 temp / "panne.log");
    attendreQue([&] {
        return occurrences(journal(grille, kPrincipal), "Allocation ") + occurrences(journal(grille, kSecond), "Allocation ") >
               allocationsAvant;
    }, "début de la sauvegarde");
    grille.arreterServeur(1, SIGKILL);
    ASSERT_EQ(sauvegarde.attendre(), 0) << sauvegarde.sortie();
    restaurerEtComparer(grille, "panne", grosse, temp / "panne-restauree");
    attendreQue([&] {
        const auto actuels = tenants(grille);
        return std::ranges::all_of(cibles, [&](const auto& c) { return actuels.contains(c) && actuels.at(c) == kPrincipal; });
    }, "cibles reconnectées au premier serveur");
    const auto frontaux = [&] {
        const auto liste = grille.sc({"lister", "frontaux", "--json"});
        EXPECT_EQ(liste.statut, 0) << liste.erreur;
        return Codec::decoder(liste.sortie);
    };
    attendreQue([&] { return frontaux().size() == 1; }, "frontal arrêté retiré");
    EXPECT_EQ(frontaux()[0]["id"], kPrincipal);
    EXPECT_EQ(frontaux()[0]["agents"], kNbCibles + 1);
    const auto lister = grille.sc({"lister", "cibles", "--json"});
    ASSERT_EQ(lister.statut, 0) << lister.erreur;
    for (const auto& cible : Codec::decoder(lister.sortie)) EXPECT_TRUE(cible["connectee"].get<bool>()) << cible;
}

}  // namespace
}  // namespace olvex
