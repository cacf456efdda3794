#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commun/codec.hpp"
#include "commun/coeurs.hpp"
#include "commun/environnement.hpp"
#include "commun/texte.hpp"

using namespace olvex;

TEST(Codec, FormesCompacteEtHumaine) {
    Json valeur = Json::object();
    valeur["é"] = 1;
    valeur["b"] = Json::array({1.5, true, nullptr, "x"});
    valeur["a"] = Json::object();
    EXPECT_EQ(Codec::encoder(valeur), R"({"é": 1, "b": [1.5, true, null, "x"], "a": {}})");
    EXPECT_EQ(Codec::encoder(valeur, true), R"({"\u00e9": 1, "b": [1.5, true, null, "x"], "a": {}})");
    EXPECT_EQ(Codec::encoder_humain(valeur),
              "{\n    \"a\": {},\n    \"b\": [\n        1.5,\n        true,\n        null,\n        \"x\"\n    ],\n"
              "    \"é\": 1\n}");
}

// The human form is the library's own four-space dump of the same document with its keys sorted,
// byte for byte, whatever the values hold.
TEST(Codec, FormeHumaineEgaleAuDumpTrieDeLaBibliotheque) {
    const std::vector<std::string> documents{
        R"({"z": 1, "a": {"y": [], "b": {}, "é": "ça \"cité\" \\ fin"}, "B": [1, -2, 3.25, 1e300, true, false, null]})",
        R"([{"chemin": "a\u0001b\tc\n\u001f\u007f", "taille": 18446744073709551615, "ipr": -9223372036854775808}, [], {}])",
        R"({"": "", "\u00e9t\u00e9": [[[]], [{}], [{"k": [0.1, -0.0, 12345678901234567890.0]}]], "𝄞": "𝄞"})",
        R"("texte seul")",
        R"(42)",
        R"([])",
    };
    for (const auto& texte : documents) {
        SCOPED_TRACE(texte);
        const Json document = Json::parse(texte);
        EXPECT_EQ(Codec::encoder_humain(document), nlohmann::json::parse(texte).dump(4));
    }
    // Text that is not UTF-8 is refused as the library refuses it.
    EXPECT_THROW(Codec::encoder_humain(Json{{"k", std::string("\xff")}}), Json::type_error);
    EXPECT_THROW(Codec::encoder(Json{{std::string("\xc3"), 1}}), Json::type_error);
}

TEST(Codec, DecodageDesEncodagesUnicode) {
    const std::string texte = R"({"clé": "𝄞"})";
    auto verifier = [](const std::string& octets) {
        auto v = Codec::decoder(std::span(reinterpret_cast<const std::byte*>(octets.data()), octets.size()));
        EXPECT_EQ(v["clé"], "𝄞");
    };
    verifier(texte);
    verifier("\xEF\xBB\xBF" + texte);
    // UTF-16 and UTF-32 in both byte orders, built from the code points.
    std::u32string points = U"{\"clé\": \"𝄞\"}";
    std::string be16, le16, be32, le32;
    for (char32_t c : points) {
        std::vector<char16_t> unites;
        if (c >= 0x10000) {
            unites = {static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)),
                      static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
        } else {
            unites = {static_cast<char16_t>(c)};
        }
        for (char16_t u : unites) {
            be16 += static_cast<char>(u >> 8), be16 += static_cast<char>(u & 0xFF);
            le16 += static_cast<char>(u & 0xFF), le16 += static_cast<char>(u >> 8);
        }
        for (int k = 3; k >= 0; --k) be32 += static_cast<char>((c >> (8 * k)) & 0xFF);
        for (int k = 0; k < 4; ++k) le32 += static_cast<char>((c >> (8 * k)) & 0xFF);
    }
    for (const auto& forme : {be16, le16, be32, le32}) verifier(forme);
    EXPECT_THROW(Codec::decoder(std::string_view("{")), Json::parse_error);
}

TEST(Environnement, Phases) {
    struct Cas { const char* valeur; Phase attendue; };
    for (auto [val, attendue] : {Cas{"qa", Phase::prd}, Cas{"stg", Phase::stg}, Cas{"dev", Phase::dev}}) {
        setenv(Environnement::kPhase, val, 1);
        EXPECT_EQ(Environnement::phaseActive(), attendue) << val;
    }
    unsetenv(Environnement::kPhase);
    EXPECT_EQ(Environnement::phaseActive(), Phase::prd);
    EXPECT_EQ(prefixeSF(Phase::prd, "-"), "");
    EXPECT_EQ(prefixeSF(Phase::stg, "-"), "-stg");
    EXPECT_EQ(prefixeURI(Phase::dev), "dev");
}

TEST(Environnement, Versions) {
    EXPECT_EQ(versVersionEntiere({0, 0, 0}), 0);
    EXPECT_EQ(versVersionEntiere({99, 99, 99}), 999999);
    EXPECT_EQ(versVersionEntiere(decoderVersion("7.10.0")), 71000);
    EXPECT_EQ(versVersionEntiere(decoderVersion("6.14.0")), 61400);
    EXPECT_TRUE(versionValide("7.10.0"));
    for (auto invalide : {"7.100.0", "7.10", "x7.10.0", "7.10.0 "}) EXPECT_FALSE(versionValide(invalide)) << invalide;
    EXPECT_THROW(decoderVersion("7.10"), std::invalid_argument);
    EXPECT_EQ(encoderVersion({7, 10, 0}), "7.10.0");
    EXPECT_EQ(kIdVersionCh(), "7.10.0");
    EXPECT_GE(kIdVersion(), (TupleVersion{6, 18, 50}));
}

TEST(Texte, Dictionnaires) {
    Json d{{"a", 1}, {"b", 2}};
    EXPECT_EQ(Codec::encoder(reduireDict(d, {"b", "c"})), R"({"b": 2})");
    EXPECT_EQ(Codec::encoder(filtrerDict(d, {"a"})), R"({"b": 2})");
    EXPECT_EQ(removesuffix("abc.json", ".json"), "abc");
    EXPECT_EQ(removesuffix("abc", ".json"), "abc");
    EXPECT_EQ(sanitiserCh("aé1-b"), "a1-b");
    EXPECT_EQ(sanitiserCh("aé1", {}, "_"), "a_1");
}

TEST(Texte, ExclusionDeFichiers) {
    std::vector<std::string> noms{"thumbs.db"}, extensions{"pst"};
    struct Cas { const char* chemin; bool exclu; };
    for (auto [chemin, exclu] : {Cas{"/x/Thumbs.DB", true}, Cas{"mail.pst", true}, Cas{"mail.PST", false},
                                 Cas{"mail.2023.pst", false}, Cas{".pst", false}, Cas{"a/b", false}}) {
        EXPECT_EQ(fichierEstExclu(chemin, noms, extensions), exclu) << chemin;
    }
    EXPECT_TRUE(fichierEstExclu("a.tar.gz", {}, {"tar.gz"}));
}

// Pools must follow the affinity a launcher gives (taskset, containers), not the machine's count.
TEST(Coeurs, SuiventLAffiniteDuProcessus) {
    cpu_set_t avant;
    ASSERT_EQ(sched_getaffinity(0, sizeof avant, &avant), 0);
    EXPECT_EQ(coeursDisponibles(), static_cast<std::size_t>(CPU_COUNT(&avant)));
    std::thread([&] {
        cpu_set_t un;
        CPU_ZERO(&un);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &avant)) {
                CPU_SET(cpu, &un);
                break;
            }
        ASSERT_EQ(sched_setaffinity(0, sizeof un, &un), 0);
        EXPECT_EQ(coeursDisponibles(), 1u);
    }).join();
}
