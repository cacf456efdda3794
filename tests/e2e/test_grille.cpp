// A whole local grid from nothing: the central server, eight storage targets linked through the
// real linking flow, and a linked user agent.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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

}  // namespace
}  // namespace olvex
