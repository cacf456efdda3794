// A whole local grid from nothing: the central server, eight storage targets linked through the
// real linking flow, and a linked user agent.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <set>
#include <thread>

#include "commun/codec.hpp"
#include "outils/grille_test.hpp"

namespace olvex {
namespace {

Json ciblesEnregistrees(const test::GrilleTest& iGrille) {
    const auto resultat = iGrille.sc({"lister", "cibles", "--json"});
    EXPECT_EQ(resultat.statut, 0) << resultat.erreur;
    return Codec::decoder(resultat.sortie);
}

TEST(Grille, HuitCiblesConnecteesEtAgentLie) {
    test::GrilleTest grille(8);

    // Every target is recorded connected, with the address and port of its HTTPS listener.
    const auto cibles = ciblesEnregistrees(grille);
    ASSERT_EQ(cibles.size(), 8u) << cibles;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto ecoute = Codec::decoder(test::lireFichier(grille.dossierCible(i) / "cible.json"));
        const auto cible = std::find_if(cibles.begin(), cibles.end(), [&](const Json& c) { return c["id"] == ecoute["idCible"]; });
        ASSERT_NE(cible, cibles.end()) << ecoute;
        EXPECT_TRUE((*cible)["connectee"].get<bool>());
        EXPECT_EQ((*cible)["hote"], "127.0.0.1");
        EXPECT_EQ((*cible)["port"], ecoute["port_stockage"]);
        EXPECT_GT((*cible)["espace_libre"].get<std::int64_t>(), 0);
    }

    const auto volumes = grille.olvex({"lister_volumes", "--json", "on"});
    ASSERT_EQ(volumes.statut, 0) << volumes.erreur;
    EXPECT_EQ(Codec::decoder(volumes.sortie), Json::array()) << volumes.sortie;

    // A target that stops, or that is killed without closing its connection, is recorded as
    // disconnected; the others stay connected.
    std::set<std::string> arretees;
    for (std::size_t i : {0, 1})
        arretees.insert(Codec::decoder(test::lireFichier(grille.dossierCible(i) / "cible.json"))["idCible"]);
    grille.arreterCible(0);
    grille.arreterCible(1, SIGKILL);
    Json etat;
    for (int essai = 0; essai < 100; ++essai) {
        etat = ciblesEnregistrees(grille);
        if (std::ranges::count_if(etat, [](const Json& c) { return c["connectee"].get<bool>(); }) == 6) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (const auto& cible : etat)
        EXPECT_EQ(cible["connectee"].get<bool>(), !arretees.contains(cible["id"].get<std::string>())) << cible;
}

// Agents of one account back up at the same moment through the same server: every allocation,
// proof and version registration interleaves with the others', and each agent gets its own tree
// back.
TEST(Grille, AgentsDUnCompteSauvegardentEnMemeTempsEtRetrouventChacunLeurArbre) {
    constexpr std::size_t kAgents = 3;
    test::GrilleTest grille(8, std::filesystem::path(test::binaireOlvex()).parent_path(), kAgents);
    test::DossierTemp travail("olvex-agents");
    std::mt19937 alea(31);
    std::vector<std::string> arguments{"/bin/bash", "-c",
                                       "o=$0; while [ $# -gt 0 ]; do (VORLANE_PREFIX=$1 \"$o\" televersement "
                                       "--sourceSav \"$2\" --nomVolumeSav \"$3\" >\"$2.log\" 2>&1; echo $? >\"$2.statut\") & "
                                       "shift 3; done; wait",
                                       test::binaireOlvex()};
    for (std::size_t a = 0; a < kAgents; ++a) {
        const auto source = travail.chemin() / ("source-" + std::to_string(a));
        // Two multi-segment files and a small one, different for every agent.
        for (const auto& [nom, taille] : {std::pair{"gros-1.bin", 1500000}, {"sous/gros-2.bin", 900000}, {"petit.txt", 300}}) {
            std::string contenu(static_cast<std::size_t>(taille), '\0');
            for (auto& c : contenu) c = static_cast<char>(alea());
            std::filesystem::create_directories((source / nom).parent_path());
            test::ecrireFichier(source / nom, contenu);
        }
        arguments.insert(arguments.end(), {grille.environnementAgent(a).at("VORLANE_PREFIX"), source.string(),
                                           "volume-" + std::to_string(a)});
    }
    const auto sauvegardes = test::executer(arguments, grille.environnement());
    ASSERT_EQ(sauvegardes.statut, 0) << sauvegardes.erreur;
    for (std::size_t a = 0; a < kAgents; ++a) {
        const auto source = travail.chemin() / ("source-" + std::to_string(a));
        ASSERT_EQ(test::lireFichier(source.string() + ".statut"), "0\n") << test::lireFichier(source.string() + ".log");
    }

    for (std::size_t a = 0; a < kAgents; ++a) {
        const auto source = travail.chemin() / ("source-" + std::to_string(a));
        const auto sortie = travail.chemin() / ("restauration-" + std::to_string(a));
        std::filesystem::create_directories(sortie);
        const auto restauration =
            test::executer({test::binaireOlvex(), "restauration", "--nomVolumeRest", "volume-" + std::to_string(a),
                            "--sortieRest", sortie.string()},
                           grille.environnementAgent(a));
        ASSERT_EQ(restauration.statut, 0) << restauration.erreur;
        for (const char* nom : {"gros-1.bin", "sous/gros-2.bin", "petit.txt"})
            EXPECT_TRUE(test::lireFichier(sortie / nom) == test::lireFichier(source / nom)) << a << " " << nom;
    }
}

}  // namespace
}  // namespace olvex
