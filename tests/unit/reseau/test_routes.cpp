/*
 * Checks the tables that tie route enum members to their paths and to the method names sent over
 * WebSocket. One template goes over a whole table for consistency, then literal values pin strings
 * that the other side of the protocol relies on, including irregular spellings. The last test
 * covers the resource lists put in tokens, which can mix route members and plain text.
 */
#include "reseau/routes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace olvex {
namespace {

// E and N are deduced from the table, so a new route is covered without touching the test. Besides
// uniqueness and prefix, it checks that valeur() applied to the member gives back the text of its
// own entry.
template <typename E, std::size_t N>
void verifierTable(const std::array<EntreeRoute<E>, N>& iTable) {
    // The uniqueness is per table: the set starts empty on each call, so two servers may share a
    // path.
    std::set<std::string_view> valeurs;
    for (const auto& entree : iTable) {
        EXPECT_TRUE(valeurs.insert(entree.valeur).second) << "valeur en double : " << entree.valeur;
        EXPECT_TRUE(entree.valeur.starts_with("/") || entree.valeur.starts_with("ws.jrpc.")) << entree.valeur;
        EXPECT_EQ(valeur(entree.membre), entree.valeur);
    }
}

TEST(Routes, ValeursDistinctesDansChaqueTable) {
    verifierTable(kRoutesServeurCentral);
    verifierTable(kRoutesServeurStockage);
    verifierTable(kRoutesServeurLiaison);
    verifierTable(kRoutesOrchestrateurSolvence);
}

TEST(Routes, ValeursDuProtocole) {
    EXPECT_EQ(valeur(AccesServeurStockage::id), "/stockage/id");
    // The literals repeat the spelling in use, odd or not. Correcting one in the table would
    // change what goes over the wire.
    EXPECT_EQ(valeur(AccesServeurCentral::listerSegmentsLibres), "/metadonnes/listerSegLibres");
    EXPECT_EQ(valeur(AccesServeurCentral::miseAJour), "/livraisons/maj");
    EXPECT_EQ(valeur(AccesServeurCentral::enregisterMetadonnees), "/metadonnees/instantane");
    EXPECT_EQ(valeur(AccesServeurCentral::wsPivotEnvoiSegment), "ws.jrpc.pivot.envoiSegment");
    EXPECT_EQ(valeur(AccesServeurStockage::wsMaj), "ws.jrpc.miseAJour");
    EXPECT_EQ(valeur(AccesServeurLiaison::lierAgent), "/serveur_liaison/lier_agent");
    EXPECT_EQ(valeur(AccesOrchestrateurSolvence::reinitMdpClient), "/client/reinit-mdp");

    // The central server spells these paths without the second "e"; nothing else is.
    std::set<std::string_view> sansE;
    for (const auto& entree : kRoutesServeurCentral)
        if (entree.valeur.starts_with("/metadonnes/")) sansE.insert(entree.valeur);
    // Comparing whole sets catches both directions: a path that loses this spelling and a new one
    // that takes it.
    EXPECT_EQ(sansE, (std::set<std::string_view>{"/metadonnes/desactiverAppareil", "/metadonnes/retirerAppareil",
                                                 "/metadonnes/activerCible", "/metadonnes/listerAgents",
                                                 "/metadonnes/detailsAppareil", "/metadonnes/listerSegLibres",
                                                 "/metadonnes/modifierParamsPartage"}));
}

TEST(Routes, RessourcesDesJetons) {
    const auto restauration = ressourcesJeton(K_LISTE_RESSOURCES_RESTAURATION);
    EXPECT_EQ(versListeJson(restauration),
              Json::array({"/metadonnees/obtenirCompositionInstantane", "/metadonnees/obtenirCompagnonBase",
                           "/pivot/recupSegment", "/metadonnees/listerVolumes"}));
    // Members are turned into their path and text is kept as given, in the order of the list.
    const auto melange = ressourcesJeton({AccesServeurStockage::stockerBloc, "preuve_stockage"});
    EXPECT_EQ(versListeJson(melange), Json::array({"/stockage/stockerBloc", "preuve_stockage"}));
    EXPECT_EQ(CheminService(AccesServeurCentral::obtenirCible).texte(), "/metadonnees/obtenirCible");
}

}  // namespace
}  // namespace olvex
