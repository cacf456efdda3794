// The kept copy of a map stands in for the companion only when its bytes are the companion's,
// segment by segment, as the segments' own digests tell.
#include "sauvegarde/carte_locale.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/octets.hpp"
#include "sauvegarde/segment.hpp"

namespace olvex {
namespace {

// The companion's description as the upload makes it: the text cut into segments of that size,
// each described by the segment model.
Json compagnon(const std::string& iTexte, std::size_t iTailleSegments) {
    Json segments = Json::array();
    for (std::size_t debut = 0; debut < iTexte.size(); debut += iTailleSegments) {
        const VueOctets morceau = vueOctets(std::string_view(iTexte).substr(debut, iTailleSegments));
        segments.push_back(Segment(Octets(morceau.begin(), morceau.end())).accMetadonnees());
    }
    return Json{{"taille", iTexte.size()}, {"meta_chiffrement", nullptr}, {"segments", std::move(segments)}};
}

TEST(CarteLocale, SeuleLaCopieDesOctetsDuCompagnonEstConforme) {
    const std::string texte = "{\n    \"conserves\": [],\n    \"increment\": 4,\n    \"racine\": \"/données\"\n}";
    constexpr std::size_t kTaille = 16;
    const Json meta = compagnon(texte, kTaille);
    ASSERT_GT(meta.at("segments").size(), 2u);
    EXPECT_TRUE(CarteLocale::conforme(texte, meta, kTaille));
    // The whole text in one segment: the same bytes, cut as a larger segment size cuts them.
    EXPECT_TRUE(CarteLocale::conforme(texte, compagnon(texte, 1 << 20), 1 << 20));

    struct Cas {
        const char* nom;
        std::string texte;
        std::function<void(Json&)> modifier = [](Json&) {};
        std::size_t taille = kTaille;
    };
    std::string unOctet = texte;
    unOctet[texte.find('4')] = '5';
    std::string permute = texte;
    std::swap(permute[0], permute[kTaille]);
    const std::vector<Cas> cas{
        {"un octet changé, même longueur", unOctet},
        {"deux segments échangés de place", permute},
        {"tronquée", texte.substr(0, texte.size() - 1)},
        {"allongée", texte + " "},
        {"vide", ""},
        {"coupée autrement", texte, [](Json&) {}, kTaille + 1},
        {"taille de segment nulle", texte, [](Json&) {}, 0},
        {"un segment de moins", texte, [](Json& m) { m["segments"].erase(m["segments"].size() - 1); }},
        {"taille annoncée autre", texte, [&](Json& m) { m["taille"] = texte.size() + 1; }},
        {"segments désignés par identifiant", texte,
         [](Json& m) {
             for (auto& s : m["segments"]) s = "id-" + s.at("condensat").get<std::string>();
         }},
        {"segment sans condensat", texte, [](Json& m) { m["segments"][1].erase("condensat"); }},
        {"condensat d'un autre segment", texte,
         [](Json& m) { m["segments"][1]["condensat"] = m["segments"][0]["condensat"]; }},
        {"description sans segments", texte, [](Json& m) { m.erase("segments"); }},
        {"description qui n'est pas un objet", texte, [](Json& m) { m = Json::array(); }},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Json description = meta;
        c.modifier(description);
        EXPECT_FALSE(CarteLocale::conforme(c.texte, description, c.taille));
    }
}

}  // namespace
}  // namespace olvex
