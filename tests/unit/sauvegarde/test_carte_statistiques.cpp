/*
 * Compares the statistics of a backup map with those of Python's statistics module, run as a child
 * process on the same data. traiterMetrique sums up one numeric member over a list of entries, and
 * anonymiserCarteDict does so for each category while leaving paths and digests out. The reference
 * script answers two kinds of request, bare number sets or a whole map, and a recursive comparison
 * walks both results side by side.
 */
#include "sauvegarde/statistiques_carte.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "commun/probleme.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

// The reference: Python's statistics module, as the server's other clients compute them.
constexpr const char* kScriptReference = R"(
import json, statistics, sys

def metrique(entrees, cle):
    v = [e[cle] for e in entrees]
    n = len(v)
    return {"stdev": statistics.stdev(v) if n >= 2 else None,
            "quantiles": statistics.quantiles(v, n=100, method="inclusive") if n >= 2 else None,
            "moyenne": statistics.mean(v) if n else None,
            "min": min(v) if n else None,
            "max": max(v) if n else None}

def categorie(carte, nom):
    entrees = carte.get(nom, [])
    if nom == "modifies":
        return {"nombre_fichiers": len(entrees),
                "stats_tailles_orig": metrique(entrees, "taille_orig"),
                "stats_tailles_act": metrique(entrees, "taille_act"),
                "stats_ipr": metrique(entrees, "ipr")}
    return {"nombre_fichiers": len(entrees), "stats_tailles": metrique(entrees, "taille"),
            "stats_ipr": metrique(entrees, "ipr")}

entree = json.load(sys.stdin)
if "jeux" in entree:
    print(json.dumps([metrique([{"v": x} for x in jeu], "v") for jeu in entree["jeux"]]))
else:
    carte = entree["carte"]
    stats = {"version_stats": "06.23.00", "erreurs": entree["erreurs"], "increment": carte["increment"]}
    for nom in ("deplaces", "effaces", "conserves", "introduits", "modifies"):
        stats[nom] = categorie(carte, nom)
    print(json.dumps(stats))
)";

Json reference(const Json& iEntree) {
    const auto resultat = test::python(kScriptReference, {}, iEntree.dump());
    // A fatal assertion cannot be used in a function that returns a value; this one at least
    // reports the script's error output before the parsing below is tried.
    EXPECT_EQ(resultat.statut, 0) << resultat.erreur;
    return Json::parse(resultat.sortie);
}

// Same members in the same order; floating values equal to a few units in the last place.
void comparer(const Json& iObtenu, const Json& iAttendu, const std::string& iLieu) {
    if (iAttendu.is_number_float()) {
        // JSON equality holds between 4 and 4.0, so the type is checked separately from the value.
        ASSERT_TRUE(iObtenu.is_number_float()) << iLieu << " : " << iObtenu;
        EXPECT_DOUBLE_EQ(iObtenu.get<double>(), iAttendu.get<double>()) << iLieu;
    } else if (iAttendu.is_object()) {
        ASSERT_TRUE(iObtenu.is_object()) << iLieu;
        // Names are collected in order, so the comparison catches a missing, extra or displaced
        // member. It is fatal, which makes the lookups by name below sure to succeed. A fatal
        // failure leaves only the current call: the callers go on and report other differences,
        // each with its own path, such as stats.modifies.stats_ipr.
        std::vector<std::string> clesObtenues, clesAttendues;
        for (const auto& [cle, valeur] : iObtenu.items()) clesObtenues.push_back(cle);
        for (const auto& [cle, valeur] : iAttendu.items()) clesAttendues.push_back(cle);
        ASSERT_EQ(clesObtenues, clesAttendues) << iLieu;
        for (const auto& [cle, valeur] : iAttendu.items()) comparer(iObtenu.at(cle), valeur, iLieu + "." + cle);
    } else if (iAttendu.is_array()) {
        ASSERT_TRUE(iObtenu.is_array()) << iLieu;
        ASSERT_EQ(iObtenu.size(), iAttendu.size()) << iLieu;
        for (std::size_t i = 0; i < iAttendu.size(); ++i)
            comparer(iObtenu[i], iAttendu[i], iLieu + "[" + std::to_string(i) + "]");
    } else {
        // Integers stay integers (an exact mean included) and nulls stay null.
        EXPECT_EQ(iObtenu, iAttendu) << iLieu;
    }
}

Json entrees(const std::vector<std::int64_t>& iValeurs) {
    Json oEntrees = Json::array();
    for (auto valeur : iValeurs) oEntrees.push_back({{"v", valeur}});
    return oEntrees;
}

TEST(StatistiquesCarte, CasLimites) {
    // With no value everything is null; with one, the mean and bounds exist but deviation and
    // quantiles stay null, as they need two.
    const Json nuls{{"stdev", nullptr}, {"quantiles", nullptr}, {"moyenne", nullptr}, {"min", nullptr}, {"max", nullptr}};
    EXPECT_EQ(traiterMetrique(Json::array(), "v"), nuls);
    EXPECT_EQ(traiterMetrique(entrees({42}), "v"),
              (Json{{"stdev", nullptr}, {"quantiles", nullptr}, {"moyenne", 42}, {"min", 42}, {"max", 42}}));
    const Json deux = traiterMetrique(entrees({3, 5}), "v");
    // The mean of 3 and 5 is exactly 4 and stays an integer, as in Python; 1 and 2 would give 1.5.
    EXPECT_TRUE(deux.at("moyenne").is_number_integer());
    // Cutting into 100 parts takes 99 cut points. By the inclusive method the first one for 3 and
    // 5 is (3 * 99 + 5 * 1) / 100 = 3.02.
    EXPECT_EQ(deux.at("quantiles").size(), 99u);
    EXPECT_THROW(traiterMetrique(Json::array({{{"autre", 1}}}), "v"), ErreurEntree);
    // A number written as text is refused, not converted.
    EXPECT_THROW(traiterMetrique(Json::array({{{"v", "1"}}}), "v"), ErreurEntree);
}

TEST(StatistiquesCarte, CommeLeModuleStatisticsDePython) {
    // The fixed seed makes the generator repeat the same sequence on each run.
    std::mt19937_64 alea(20240611);
    // Small sets picked for their edges: empty, single, exact mean, fractional mean, no spread,
    // and values out of order.
    std::vector<std::vector<std::int64_t>> jeux = {{}, {7}, {3, 5}, {1, 2}, {0, 0, 0}, {1, 2, 3, 4}, {10, 0, 5}};
    auto tirage = [&](std::size_t iNombre, std::int64_t iMax) {
        std::uniform_int_distribution<std::int64_t> loi(0, iMax);
        std::vector<std::int64_t> oValeurs;
        for (std::size_t i = 0; i < iNombre; ++i) oValeurs.push_back(loi(alea));
        return oValeurs;
    };
    // With 101 values there are exactly 100 intervals, so each percentile falls on a value and
    // needs no interpolation.
    jeux.push_back(tirage(101, 1'000'000'000));
    jeux.push_back(tirage(37, std::int64_t{1} << 45));      // interpolations beyond 2^53
    jeux.push_back(tirage(5, std::int64_t{1} << 62));       // sums of squares beyond 128 bits
    jeux.push_back(tirage(1000, 20));                         // many repeated values

    // All sets travel in one request, so Python starts only once and answers in the same order.
    Json requete{{"jeux", Json::array()}};
    for (const auto& jeu : jeux) requete["jeux"].push_back(jeu);
    const Json attendus = reference(requete);
    ASSERT_EQ(attendus.size(), jeux.size());
    for (std::size_t i = 0; i < jeux.size(); ++i)
        comparer(traiterMetrique(entrees(jeux[i]), "v"), attendus[i], "jeu " + std::to_string(i));
}

TEST(StatistiquesCarte, AnonymisationDUneCarte) {
    // The path and the digest "c" are markers, searched for in the final text.
    auto fichier = [](std::int64_t iTaille, std::int64_t iIpr) {
        return Json{{"condensat", "c"}, {"taille", iTaille}, {"chemin", "secret/nom"}, {"ipr", iIpr}, {"ibin", 0}};
    };
    auto modifie = [](std::int64_t iOrig, std::int64_t iAct, std::int64_t iIpr) {
        return Json{{"chemin", "secret"}, {"condensat_orig", "o"}, {"condensat_act", "a"},
                    {"taille_orig", iOrig}, {"taille_act", iAct}, {"ipr", iIpr}, {"ibin", 0}};
    };
    // The empty "effaces" exercises the null statistics inside a full result. The root, the
    // excluded file and the unreadable one have no counterpart in the reference.
    const Json carte{
        {"racine", "/home/secret"},
        {"increment", 4},
        {"introduits", {fichier(10, 4), fichier(20, 4), fichier(35, 4)}},
        {"conserves", {fichier(1, 0), fichier(1, 2)}},
        {"modifies", {modifie(100, 7, 4), modifie(3, 300, 4), modifie(50, 51, 4)}},
        {"deplaces", {{{"condensat", "d"}, {"taille", 9}, {"ipr", 1}, {"chemin_act", "x"}, {"chemin_orig", "y"}}}},
        {"effaces", Json::array()},
        {"exclus", {fichier(5, 0)}},
        {"en_erreur", {{{"chemin", "/home/secret/z"}}}},
    };
    // These counters are expected in the result unchanged, as the reference script copies them.
    const Json erreurs{{"fichiers", {{"nb", 1}}}, {"dossiers", {{"nb", 0}}}};
    const Json stats = anonymiserCarteDict(carte, erreurs);
    comparer(stats, reference(Json{{"carte", carte}, {"erreurs", erreurs}}), "stats");

    // Computed over the modified files themselves.
    EXPECT_EQ(stats.at("modifies").at("stats_tailles_orig").at("max"), 100);
    // The largest former size is in the first entry and the largest current size in the second, so
    // mixing up the two members would show.
    EXPECT_EQ(stats.at("modifies").at("stats_tailles_act").at("max"), 300);
    // Nothing of the paths or digests.
    const std::string texte = Codec::encoder(stats);
    // The digests are searched with their quotes, since a bare "c" or "d" also occurs in member
    // names such as "increment" and "deplaces".
    for (const char* secret : {"secret", "\"c\"", "\"d\""}) EXPECT_EQ(texte.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace olvex
