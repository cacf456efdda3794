#include <gtest/gtest.h>

#include <sstream>

#include "commun/formatter.hpp"
#include "systeme/commande_lister_volumes.hpp"

using namespace olvex;

namespace {

Json volume(std::string iNom, std::string iMode, int iNombre) {
    Json versions = Json::array();
    // Counts down so the newest version comes first. The single-digit day pattern limits iNombre
    // to 9.
    for (int i = iNombre; i > 0; --i)
        versions.push_back({{"horodatage", "2026-03-0" + std::to_string(i) + "T10:00:00+00:00"}, {"taille", 1536 * i}});
    return {{"nom", std::move(iNom)},
            {"horodatage", "2026-03-01T09:00:00+00:00"},
            {"mode_sauvegarde", std::move(iMode)},
            {"nombre_fichiers", iNombre},
            {"detail_versions", versions}};
}

std::string affichage(const Json& iVolumes) {
    // Only sortie is returned; text sent to erreur goes unchecked.
    std::ostringstream sortie, erreur;
    CanalAffichage canal(sortie, erreur);
    afficherVolumes(canal, iVolumes);
    return sortie.str();
}

}  // namespace

TEST(ListerVolumes, LimiteDesVersionsEtNumerotation) {
    const Json volumes = Json::array({volume("photos", "Tar_Incremental", 3), volume("notes.txt", "Fichier_Entier", 1)});
    const auto texte = affichage(limiterVersions(volumes, limiteVersions("1")));
    EXPECT_NE(texte.find("2 Sauvegardes(s) est/sont stocké(s) sur votre compte :\n"), std::string::npos);
    EXPECT_NE(texte.find("Nom : 'photos'\nDate de création : " + Formatter::horodatage("2026-03-01T09:00:00+00:00") +
                         "\nMode de sauvegarde : Dossier par incrément\nNombre de version(s) : 3\nVersions :\n"
                         "\t- Version n°2 du " + Formatter::horodatage("2026-03-03T10:00:00+00:00") + ", 4.5 Kio\n"
                         "Nom : 'notes.txt'"),
              std::string::npos)
        << texte;
    EXPECT_EQ(texte.find("Version n°1"), std::string::npos);
    EXPECT_NE(texte.find("Mode de sauvegarde : Fichier\n"), std::string::npos);

    // Without a limit every version is kept, newest first, numbered from 0 as the restore takes them.
    const auto complet = affichage(limiterVersions(volumes, limiteVersions("Pas de limite")));
    EXPECT_LT(complet.find("Version n°2"), complet.find("Version n°1"));
    EXPECT_LT(complet.find("Version n°1"), complet.find("Version n°0"));
    EXPECT_EQ(complet.find("Version n°3"), std::string::npos);
}

TEST(ListerVolumes, CompteSansSauvegarde) {
    // Full equality also rules out a header before the message.
    EXPECT_EQ(affichage(Json::array()), "Aucune sauvegade n'est stockée sur votre compte.\n");
}
