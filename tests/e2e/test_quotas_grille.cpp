// Storage limits on a local grid: a limit set by a central rule is applied by the target, which
// then announces the room it really accepts; the server allocates no block to a target at its
// limit, and a backup that finds too few targets with room ends saying so. A rule removed gives the
// running target its own value back.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include <filesystem>
#include <random>
#include <thread>

#include "commun/base_etat.hpp"
#include "commun/codec.hpp"
#include "commun/codes_erreur.hpp"
#include "outils/grille_test.hpp"
#include "outils/magasin_grille_test.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

std::string idCible(const test::GrilleTest& iGrille, std::size_t iIndice) {
    return Codec::decoder(test::lireFichier(iGrille.dossierCible(iIndice) / "cible.json")).at("idCible");
}

std::size_t nombreBlocs(const test::GrilleTest& iGrille, std::size_t iIndice) {
    std::size_t oNombre = 0;
    for (const auto& entree : fs::recursive_directory_iterator(iGrille.dossierCible(iIndice)))
        if (entree.is_regular_file() && entree.path().parent_path().filename() == "Blocs") ++oNombre;
    return oNombre;
}

// Everything the target traced so far.
std::string journaux(const test::GrilleTest& iGrille, std::size_t iIndice) {
    std::string oTexte;
    for (const auto& entree : fs::recursive_directory_iterator(iGrille.dossierCible(iIndice)))
        if (entree.is_regular_file() && entree.path().string().find(".log") != std::string::npos)
            oTexte += test::lireFichier(entree.path());
    return oTexte;
}

// The error document a failed command ends its standard error with.
Json derniereErreur(std::string iErreur) {
    while (!iErreur.empty() && iErreur.back() == '\n') iErreur.pop_back();
    return Codec::decoder(iErreur.substr(iErreur.rfind('\n') + 1));
}

// The server's record of a target once it is connected again with the room given.
Json attendreEspace(const test::GrilleTest& iGrille, const std::string& iId, std::int64_t iEspace) {
    Json cible = Json::object();
    for (int essai = 0; essai < 300; ++essai) {
        for (const auto& c : Codec::decoder(iGrille.sc({"lister", "cibles", "--json"}).sortie))
            if (c.at("id") == iId) cible = c;
        if (cible.value("connectee", false) && cible.value("espace_libre", std::int64_t{-1}) == iEspace) return cible;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << iId << " : " << cible;
    return cible;
}

TEST(QuotasGrille, CibleASaLimiteEcarteeManqueDePlaceAnnonceEtArretDuServeur) {
    // The server asks the targets their room every second instead of every minute.
    ::setenv("OLVEX_SC_SUIVI_ESPACE", "1", 1);
    test::GrilleTest grille(4);
    ::unsetenv("OLVEX_SC_SUIVI_ESPACE");
    test::DossierTemp temp;
    const fs::path source = temp / "source";
    fs::create_directories(source);
    std::string contenu(2500000, '\0');
    std::mt19937 alea(27);
    for (auto& c : contenu) c = static_cast<char>(alea());
    test::ecrireFichier(source / "donnees.bin", contenu);
    const auto sauvegarder = [&](std::vector<std::string> iOptions = {}) {
        std::vector<std::string> arguments{"televersement", "--nomVolumeSav", "quotas", "--sourceSav", source.string(),
                                           "--nombreBlocs", "2", "--parite", "1", "--tailleSegments", "1048576",
                                           "--nbEssaisTel", "3"};
        arguments.insert(arguments.end(), iOptions.begin(), iOptions.end());
        return grille.olvex(arguments);
    };

    // A rule of the central server leaves a target no room at all; the target applies it when it
    // starts and announces what the limit lets in.
    const auto limiter = [&](std::size_t iIndice) {
        const auto resultat = grille.sc({"regle", "--agent", idCible(grille, iIndice), "limiteUtilisateur", "1"});
        ASSERT_EQ(resultat.statut, 0) << resultat.erreur;
        grille.arreterCible(iIndice);
        grille.relancerCible(iIndice);
        attendreEspace(grille, idCible(grille, iIndice), 0);
        EXPECT_NE(journaux(grille, iIndice).find("Limite de stockage de la cible : 1 octets"), std::string::npos);
    };
    // Target 0 fetches the central configuration every second.
    {
        const auto resultat = grille.sc({"regle", "--agent", idCible(grille, 0), "rafConf", "1"});
        ASSERT_EQ(resultat.statut, 0) << resultat.erreur;
    }
    limiter(0);

    // Three blocks per segment, three targets with room: every segment goes to them, none to the
    // target at its limit, which never had to refuse one.
    const auto reussie = sauvegarder();
    ASSERT_EQ(reussie.statut, 0) << reussie.sortie << reussie.erreur;
    EXPECT_EQ(nombreBlocs(grille, 0), 0u);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(nombreBlocs(grille, i), 3u) << i;
    EXPECT_EQ(journaux(grille, 0).find("L'allocation dépasse la limite"), std::string::npos);

    // A record that went wrong (allocations abandoned, blocks deleted) comes back from the
    // target's own answer.
    const auto id2 = idCible(grille, 2);
    {
        test::requeteMagasin(grille.dossierSC(), "UPDATE sc_cible SET espace_libre = 0 WHERE id_agent = ?", {id2});
    }
    Json cible2 = Json::object();
    for (int essai = 0; essai < 300 && cible2.value("espace_libre", std::int64_t{0}) == 0; ++essai) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const auto& c : Codec::decoder(grille.sc({"lister", "cibles", "--json"}).sortie))
            if (c.at("id") == id2) cible2 = c;
    }
    EXPECT_GT(cible2.value("espace_libre", std::int64_t{0}), 1000000) << cible2;

    // With a second target at its limit, two have room for three blocks: the backup ends with
    // that cause, not with a message about something else.
    limiter(1);
    const auto blocsAvant = nombreBlocs(grille, 1);
    // The same when the server distributes the blocks of a relayed segment.
    for (const auto& options : {std::vector<std::string>{}, std::vector<std::string>{"--pivot", "on"}}) {
        const auto echec = sauvegarder(options);
        EXPECT_NE(echec.statut, 0) << echec.sortie;
        const Json erreur = derniereErreur(echec.erreur);
        EXPECT_EQ(erreur.value("title", ""), "Aucune cible n'a assez d'espace libre pour ces blocs") << echec.erreur;
        EXPECT_TRUE(erreur.value("type", "").ends_with(valeur(CodeErreur::allocationBlocTropGros))) << echec.erreur;
    }
    EXPECT_EQ(nombreBlocs(grille, 1), blocsAvant);
    EXPECT_EQ(nombreBlocs(grille, 0), 0u);

    // The rule removed, the running target gets its own limit back at its next refresh and
    // announces its room again: nothing of the central configuration it no longer sends stays.
    {
        const auto resultat = grille.sc({"regle", "--agent", idCible(grille, 0), "limiteUtilisateur", "--supprimer"});
        ASSERT_EQ(resultat.statut, 0) << resultat.erreur;
    }
    const auto id0 = idCible(grille, 0);
    Json cible0 = Json::object();
    for (int essai = 0; essai < 300 && cible0.value("espace_libre", std::int64_t{0}) <= 1000000; ++essai) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const auto& c : Codec::decoder(grille.sc({"lister", "cibles", "--json"}).sortie))
            if (c.at("id") == id0) cible0 = c;
    }
    EXPECT_GT(cible0.value("espace_libre", std::int64_t{0}), 1000000) << cible0;
    EXPECT_NE(journaux(grille, 0).find("octets, auparavant 1."), std::string::npos);

    // SIGTERM stops the server, which closes the targets' connections with a close frame.
    const auto pid = static_cast<pid_t>(
        Codec::decoder(test::lireFichier(grille.dossierSC() / "serveur.json")).at("pid").get<std::int64_t>());
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    for (int essai = 0; essai < 600 && ::kill(pid, 0) == 0; ++essai)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(::kill(pid, 0), 0) << "le serveur central ne s'arrête pas";
    for (std::size_t i = 0; i < 4; ++i) {
        std::string texte;
        for (int essai = 0; essai < 100; ++essai) {
            texte = journaux(grille, i);
            if (texte.find("à la fin de la connexion") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_NE(texte.find("à la fin de la connexion"), std::string::npos) << "cible " << i;
        EXPECT_EQ(texte.find("perdue sans trame de fermeture"), std::string::npos) << "cible " << i;
    }
}

}  // namespace
}  // namespace olvex
