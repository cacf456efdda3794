/*
 * Checks the parser of multipart/form-data bodies and the reading of the boundary from a content
 * type. Small builders write the bodies by hand: corps() in one regular shape, partie() and fin()
 * with free headers for odd or broken ones. The tests compare the parsed parts with what was
 * written, or use refuse() to expect a rejection. Size and count limits are tried at their exact
 * value and then one above.
 */
#include "reseau/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commun/probleme.hpp"

namespace olvex {
namespace {

constexpr std::string_view kFrontiere = "------------------------a1b2c3d4e5f6a7b8";

struct Champ {
    std::string nom;
    std::string contenu;
};

// The body a libcurl mime post sends: each part named and file-named after its field.
std::string corps(const std::vector<Champ>& iChamps, std::string_view iFrontiere = kFrontiere) {
    std::string oCorps;
    for (const auto& champ : iChamps) {
        oCorps += "--" + std::string(iFrontiere) + "\r\n";
        oCorps += "Content-Disposition: form-data; name=\"" + champ.nom + "\"; filename=\"" + champ.nom + "\"\r\n\r\n";
        oCorps += champ.contenu + "\r\n";
    }
    // With no field at all, only the closing delimiter remains.
    return oCorps + "--" + std::string(iFrontiere) + "--\r\n";
}

// `iEntetes` comes without its final line end: the four characters added here close the last
// header and make the empty line.
std::string partie(std::string_view iEntetes, std::string_view iContenu) {
    return "--" + std::string(kFrontiere) + "\r\n" + std::string(iEntetes) + "\r\n\r\n" + std::string(iContenu) +
           "\r\n";
}

std::string fin() { return "--" + std::string(kFrontiere) + "--\r\n"; }

// True only for an ErreurEntree. A wrong code is recorded as a test failure but still counts as a
// refusal, and an exception of another type escapes to the test.
bool refuse(std::string_view iCorps) {
    try {
        analyserMultipart(iCorps, kFrontiere);
        return false;
    } catch (const ErreurEntree& e) {
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::argumentInvalide));
        return true;
    }
}

TEST(Multipart, PartiesRelues) {
    // Contents that look like the framing: line ends, dashes, a truncated delimiter, NUL bytes.
    std::string binaire;
    // Puts in each byte value from 0 to 255, so NUL and bytes that are negative as a signed char
    // are covered.
    for (int i = 0; i < 256; ++i) binaire.push_back(static_cast<char>(i));
    // The last "\r" touches the CRLF of the real delimiter, giving "\r\r\n--": the parser must
    // remove only the final pair.
    binaire += "\r\n--" + std::string(kFrontiere.substr(0, 20)) + "\r\n\r\n--\r";
    const std::vector<Champ> champs{{"Requete", R"({"a": "é"})"}, {"Bloc", binaire}, {"vide", ""}};
    const auto texte = corps(champs);

    const auto parties = analyserMultipart(texte, kFrontiere);
    ASSERT_EQ(parties.size(), champs.size());
    for (std::size_t i = 0; i < champs.size(); ++i) {
        EXPECT_EQ(parties[i].nom, champs[i].nom);
        EXPECT_EQ(parties[i].nomFichier, champs[i].nom);
        EXPECT_EQ(parties[i].contenu, champs[i].contenu);
        // corps() writes no Content-Type, which must be reported as absent.
        EXPECT_FALSE(parties[i].typeContenu);
    }
}

TEST(Multipart, EntetesDePartie) {
    // Accepted variations in one part: other letter case, no space after the colon, a space before
    // the semicolon, an escaped quote, an unquoted value and an unknown header.
    const auto texte = partie("content-disposition:FORM-DATA ; name=\"a\\\"b\"; filename=x.bin\r\n"
                              "Content-Type: application/octet-stream\r\nX-Autre: ignoré",
                              "c") +
                       partie("Content-Disposition: form-data; name=champ", "valeur") + fin();
    const auto parties = analyserMultipart(texte, kFrontiere);
    ASSERT_EQ(parties.size(), 2u);
    EXPECT_EQ(parties[0].nom, "a\"b");
    EXPECT_EQ(parties[0].nomFichier, "x.bin");
    EXPECT_EQ(parties[0].typeContenu, "application/octet-stream");
    EXPECT_EQ(parties[1].nom, "champ");
    // A missing file name is absent, unlike in the first part.
    EXPECT_FALSE(parties[1].nomFichier);

    // A lone closing delimiter is a valid body with no parts, with or without its line end.
    EXPECT_TRUE(analyserMultipart(fin(), kFrontiere).empty());
    EXPECT_TRUE(analyserMultipart("--" + std::string(kFrontiere) + "--", kFrontiere).empty());
}

TEST(Multipart, CorpsRefuses) {
    // Valid by itself, so a case that uses it unchanged is refused for what surrounds it.
    const std::string dispo = "Content-Disposition: form-data; name=\"a\"";
    // The parser is stricter than the MIME format, which allows text before the first delimiter
    // and after the last: both are refused here. So are bare CR or LF characters in a header, a
    // doubled semicolon and a space after the delimiter.
    const std::vector<std::string> cas{
        "",
        "preambule\r\n" + partie(dispo, "x") + fin(),
        partie(dispo, "x"),                                      // no close delimiter
        partie(dispo, "x") + fin() + "epilogue",
        partie(dispo, "x") + "--" + std::string(kFrontiere) + "xx\r\n",  // delimiter followed by junk
        partie("Content-Type: text/plain", "x") + fin(),         // no disposition
        partie("Content-Disposition: attachment; name=\"a\"", "x") + fin(),
        partie("Content-Disposition: form-data; filename=\"a\"", "x") + fin(),
        partie(dispo, "x") + partie(dispo, "y") + fin(),         // same name twice
        partie(dispo + "; name=\"b\"", "x") + fin(),             // parameter twice
        partie(dispo + "\r\n" + dispo, "x") + fin(),             // header twice
        partie("Content-Disposition: form-data; name=\"a", "x") + fin(),
        partie("Content-Disposition: form-data; name=\"a\r\"", "x") + fin(),
        partie("Content-Disposition: form-data; name", "x") + fin(),
        partie("Content-Disposition form-data; name=a", "x") + fin(),
        partie("Content-Disposition: form-data; name=a\nX: y", "x") + fin(),
        partie("Content-Disposition: form-data;; name=a", "x") + fin(),
        partie("Content Disposition: form-data; name=a", "x") + fin(),
        "--" + std::string(kFrontiere) + "\r\n" + dispo + "\r\n",  // headers never end
        "--" + std::string(kFrontiere) + "\r\n" + dispo + "\r\n\r\nsans fin",
        "--" + std::string(kFrontiere) + " \r\n" + dispo + "\r\n\r\nx\r\n" + fin(),
    };
    // EXPECT lets the remaining cases run after a failure, and the index tells which one failed.
    for (std::size_t i = 0; i < cas.size(); ++i) EXPECT_TRUE(refuse(cas[i])) << "cas " << i;
}

TEST(Multipart, LimitesAccepteesPuisDepassees) {
    const auto parties = [](std::size_t n) {
        std::vector<Champ> champs;
        // The names p0, p1 and so on differ, because a repeated name would be refused for that
        // reason and hide the limit.
        for (std::size_t i = 0; i < n; ++i) champs.push_back({"p" + std::to_string(i), "x"});
        return corps(champs);
    };
    EXPECT_EQ(analyserMultipart(parties(kMaxPartiesMultipart), kFrontiere).size(), kMaxPartiesMultipart);
    EXPECT_TRUE(refuse(parties(kMaxPartiesMultipart + 1)));

    // Header section of exactly n bytes, its final empty line included.
    const auto entetesDeTaille = [](std::size_t n) {
        const std::string debut = "Content-Disposition: form-data; name=a\r\nX-Bourrage: ";
        // The 4 is the CRLF pair partie() adds. `debut` has 52 characters, so n = 100 gives 52 +
        // 44 + 4. Below 56 the unsigned subtraction would wrap around.
        return partie(debut + std::string(n - debut.size() - 4, 'b'), "x") + fin();
    };
    EXPECT_EQ(analyserMultipart(entetesDeTaille(kTailleMaxEntetesPartie), kFrontiere).size(), 1u);
    EXPECT_TRUE(refuse(entetesDeTaille(kTailleMaxEntetesPartie + 1)));

    const auto nEntetes = [](std::size_t n) {
        std::string entetes = "Content-Disposition: form-data; name=a";
        // Starts at 1 because Content-Disposition is the first header: n = 3 adds X-1 and X-2.
        // Distinct names avoid the refusal of repeated headers.
        for (std::size_t i = 1; i < n; ++i) entetes += "\r\nX-" + std::to_string(i) + ": v";
        return partie(entetes, "x") + fin();
    };
    EXPECT_EQ(analyserMultipart(nEntetes(kMaxEntetesPartie), kFrontiere).size(), 1u);
    EXPECT_TRUE(refuse(nEntetes(kMaxEntetesPartie + 1)));

    const std::string longue(kTailleMaxFrontiere, 'f');
    EXPECT_EQ(analyserMultipart(corps({{"a", "x"}}, longue), longue).size(), 1u);
    // Body and argument use the same boundary, so its length is the only thing that changes from
    // the accepted case.
    const std::string tropLongue(kTailleMaxFrontiere + 1, 'f');
    EXPECT_THROW(analyserMultipart(corps({{"a", "x"}}, tropLongue), tropLongue), ErreurEntree);
}

TEST(Multipart, FrontiereDuTypeDeContenu) {
    EXPECT_EQ(frontiereMultipart("multipart/form-data; boundary=abc"), "abc");
    // The quotes are removed, and inside them a space and a colon are allowed. The type ignores
    // case, as does the parameter name in the next check.
    EXPECT_EQ(frontiereMultipart("Multipart/Form-Data;boundary=\"a b:c\""), "a b:c");
    EXPECT_EQ(frontiereMultipart("multipart/form-data; charset=utf-8; BOUNDARY=x-y"), "x-y");
    // Another content type is no error: the result is simply empty, so a caller can tell "not
    // multipart" from "malformed multipart".
    EXPECT_FALSE(frontiereMultipart("application/json"));
    EXPECT_FALSE(frontiereMultipart("multipart/mixed; boundary=abc"));
    EXPECT_FALSE(frontiereMultipart(""));
    // Once the type is multipart/form-data, a boundary that is missing, empty, ends with a space
    // or is given twice throws.
    for (const char* type : {"multipart/form-data", "multipart/form-data; boundary=", "multipart/form-data; boundary=\"\"",
                             "multipart/form-data; boundary=\"fin \"", "multipart/form-data; boundary=a; boundary=b"})
        EXPECT_THROW(frontiereMultipart(type), ErreurEntree) << type;
}

}  // namespace
}  // namespace olvex
