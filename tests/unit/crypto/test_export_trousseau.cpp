/*
 * Checks the HTML page on which a keyring is exported, and the way back from it. A keyring is
 * serialised to base64 text, the page renderer places that text in a code element, and the import
 * functions pull it out again for trousseauDepuisExport to rebuild the keyring. The tests cover
 * what the page holds, which tags the extraction accepts, the escaping of inserted values, the
 * errors and the QR code. Several of them also require that error messages never repeat the
 * keyring text or a template value.
 */
#include <gtest/gtest.h>

#include <regex>

#include "commun/codec.hpp"
#include "commun/probleme.hpp"
#include "crypto/codec_box_nacl.hpp"
#include "crypto/export_trousseau.hpp"
#include "crypto/export_trousseau_patron.hpp"
#include "crypto/qr_svg.hpp"
#include "crypto/serialisation.hpp"
#include "outils/outils_test.hpp"
#include "test_chiffrement_outils.hpp"

using namespace olvex;
using test::attendreErreur;
namespace fs = std::filesystem;

namespace {

// The key is random, so the exported text changes on each run and the tests compare against the
// value they hold, not against a constant.
Trousseau nouveauTrousseau() {
    Trousseau oTrousseau;
    oTrousseau.ajouterCleAleatoire();
    return oTrousseau;
}

// Wraps a chosen key line in valid base64, so that a malformed line gets past the text decoding
// and fails in the key parser instead.
std::string exportDe(const std::string& iLigne) { return SerializationBase64::binaireVersTxt(vueOctets(iLigne)); }

bool privePourProprietaire(const fs::path& iChemin) {
    const auto droits = fs::status(iChemin).permissions();
    // Only the group and others bits must be clear; what the owner may do is not checked here.
    return (droits & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
}

}  // namespace

TEST(ExportTrousseau, PageUtilisateurRelueALIdentique) {
    test::DossierTemp dossier;
    const auto trousseau = nouveauTrousseau();
    const auto texte = trousseau.serialiserExport();
    const auto chemin = dossier / "trousseau.html";

    // With a path, the page is both written and returned, and the two must be identical.
    const auto html = trousseauVersHtml("compte-42", texte, chemin);
    EXPECT_EQ(test::lireFichier(chemin), html);
    EXPECT_TRUE(privePourProprietaire(chemin));
    EXPECT_EQ(importTrousseauHtml(chemin), texte);
    EXPECT_NO_THROW(verifierTrousseauImportable(chemin, texte));
    // Keyrings are compared through their base serialisation, which shows that the key itself
    // survived the trip and not just the text around it.
    EXPECT_EQ(trousseauDepuisExport(importTrousseauHtml(chemin)).serialiserBase(), trousseau.serialiserBase());

    // Self-contained: every placeholder filled, images and fonts inline, nothing fetched.
    EXPECT_EQ(html.find("{{"), std::string::npos);
    EXPECT_NE(html.find("compte-42"), std::string::npos);
    EXPECT_TRUE(std::regex_search(html, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
    EXPECT_NE(html.find("data:image/svg+xml;base64,"), std::string::npos);
    EXPECT_NE(html.find("data:font/ttf;base64,"), std::string::npos);
    // Matches a src or href that points to http, https or a scheme-relative address, quoted or
    // not. Inline data URIs do not match.
    EXPECT_FALSE(std::regex_search(html, std::regex(R"((src|href)=["']?(https?:)?//)")));

    // Without destination nothing is written.
    EXPECT_EQ(extrationTrousseauHtml(trousseauVersHtml("compte-42", texte)), texte);
    // The one entry is the page written earlier. The count also shows that writing it left no
    // temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dossier.chemin()), fs::directory_iterator()), 1);
}

TEST(ExportTrousseau, PageMasterDonneTrousseauEtClePublique) {
    test::DossierTemp dossier;
    const auto trousseau = nouveauTrousseau();
    const auto html = trousseauMasterVersHtml("admin", trousseau, dossier / "master.html");

    EXPECT_EQ(importTrousseauHtml(dossier / "master.html"), trousseau.serialiserExport());
    // The master page has two code elements, and the one for the public key carries an id. Each
    // extraction must find its own element and ignore the other.
    const auto clePub = extractionClePubTrousseauHtml(html);
    EXPECT_EQ(clePub, trousseau.nacl().clePubExport());
    EXPECT_EQ(CodecBoxNaCl::depuisClePubExport(clePub).clePub(), trousseau.nacl().clePub());
    EXPECT_EQ(trousseauDepuisExport(extrationTrousseauHtml(html)).serialiserBase(), trousseau.serialiserBase());
}

TEST(ExportTrousseau, GenerationCreeLesDossiersEtPageImportable) {
    test::DossierTemp dossier;
    // Neither a nor b exists yet, so generation has to create the whole chain of folders before it
    // writes.
    const auto chemin = dossier / "a" / "b" / "trousseau.html";
    const auto trousseau = genererTrousseauUtilisateur("compte", chemin);
    ASSERT_TRUE(trousseau.possedeAuMoinsUneCle());
    EXPECT_TRUE(fs::is_regular_file(chemin));
    EXPECT_NO_THROW(verifierTrousseauImportable(chemin, trousseau.serialiserExport()));
    EXPECT_EQ(importTrousseauHtml(chemin), trousseau.serialiserExport());
}

TEST(ExportTrousseau, ExtractionSelonLesBalises) {
    struct Cas {
        std::string page;
        std::string trousseau;  // empty: no keyring element
        std::string clePub;     // empty: no public-key element
    };
    // The first plain code element wins, so the first page gives TXT and not autre. The content is
    // returned verbatim, with its newline and trailing space, because trimming would hide a
    // damaged page from the importability check.
    const std::vector<Cas> cas{
        {"<p>x</p><code>TXT</code><code>autre</code>", "TXT", ""},
        {"<code id=\"cle_pub\">PUB</code><code>TXT</code>", "TXT", "PUB"},
        {"<code>TXT</code><code id=\"cle_pub\">PUB</code>", "TXT", "PUB"},
        {"<code>\nTXT avec blancs </code>", "\nTXT avec blancs ", ""},
        {"<code></code>", "", ""},
        // Only the exact opening tags count.
        {"<CODE>a</CODE><code class=\"x\">b</code><code id='cle_pub'>c</code><code id=\"cle_pub\" x=\"1\">d</code>", "",
         ""},
        {"<code>sans fin", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.page);
        // Presence is worked out from the page because an empty expected text is ambiguous: an
        // element that is open and closed with nothing inside yields an empty string, whereas one
        // that is never closed must throw.
        const bool trousseauPresent = c.page.find("<code>") != std::string::npos &&
                                      c.page.find("</code>", c.page.find("<code>")) != std::string::npos;
        if (trousseauPresent) {
            EXPECT_EQ(extrationTrousseauHtml(c.page), c.trousseau);
        } else {
            auto e = attendreErreur<ErreurEntree>([&] { extrationTrousseauHtml(c.page); });
            EXPECT_EQ(e.accTitre(), "Le trousseau est introuvable dans la page HTML.");
        }
        if (!c.clePub.empty()) {
            EXPECT_EQ(extractionClePubTrousseauHtml(c.page), c.clePub);
        } else {
            auto e = attendreErreur<ErreurEntree>([&] { extractionClePubTrousseauHtml(c.page); });
            EXPECT_EQ(e.accTitre(), "La clé publique est introuvable dans la page HTML.");
        }
    }
}

TEST(ExportTrousseau, ValeursHostilesEchappees) {
    const auto texte = nouveauTrousseau().serialiserExport();
    // The account name tries to close its element, open a second one, and name the placeholder
    // that receives the keyring text. Escaping defeats the tags; the placeholder must stay
    // literal.
    const std::string hostile = "</code><code>{{ empl_texte_trousseau }}<script>alert(\"x\")</script>&'";
    const auto html = trousseauVersHtml(hostile, texte);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find(hostile), std::string::npos);
    // Braces are not escaped, so they appear unchanged in the page. That holds only because
    // inserted values are not scanned again for placeholders.
    EXPECT_NE(html.find("&lt;/code&gt;&lt;code&gt;{{ empl_texte_trousseau }}&lt;script&gt;alert(&quot;x&quot;)"
                        "&lt;/script&gt;&amp;&#39;"),
              std::string::npos);
    EXPECT_EQ(extrationTrousseauHtml(html), texte);

    EXPECT_EQ(echapperBalisage("a<b>&\"c'd"), "a&lt;b&gt;&amp;&quot;c&#39;d");
    // The value of x is itself a placeholder and comes out as is, which shows a single pass.
    // Blanks and tabs around a name are ignored, and the value of y is escaped on insertion.
    EXPECT_EQ(rendrePatron("[{{x}}|{{  y\t}}]", {{"x", "{{y}}"}, {"y", "<"}}), "[{{y}}|&lt;]");
}

TEST(ExportTrousseau, PatronsFautifs) {
    struct Cas {
        std::string patron;
        std::string details;
    };
    const std::vector<Cas> cas{{"a {{ inconnu }} b", "Un emplacement n'a pas de valeur."},
                               {"a {{ x b", "Un emplacement n'est pas fermé."}};
    for (const auto& c : cas) {
        // A value is supplied for x in both cases so that the error has something it could leak;
        // SECRET must not appear even in the detailed JSON.
        auto e = attendreErreur<ErreurTraitement>([&] { rendrePatron(c.patron, {{"x", "SECRET"}}); });
        EXPECT_EQ(e.accTitre(), "Le patron d'export du trousseau est invalide.");
        EXPECT_EQ(e.accDetails(), c.details);
        EXPECT_EQ(e.versJson(true).find("SECRET"), std::string::npos);
    }
}

TEST(ExportTrousseau, TextesEtPagesMalFormes) {
    test::DossierTemp dossier;
    const auto valide = nouveauTrousseau().serialiserExport();
    // A text close to a real keyring: its content must stay out of every error.
    const auto presque = exportDe("Random32.RootKey " + base64AvecRemplissage(test::cleFixe(3).vue()) + " 7.x.0 h");
    struct Cas {
        std::string texte;
        std::string titre;
    };
    // Decoding is strict: one newline after a valid text is enough to refuse it. The near miss has
    // a well-formed key but a bad version and date, so it fails late, when the key has already
    // been read from the text.
    const std::vector<Cas> cas{
        {"", "Le texte du trousseau est vide."},
        {"ceci n'est pas de la base64 !", "Erreur de décodage du texte"},
        {exportDe("deux champs"), "Fichier de clé mal formatté."},
        {presque, "Fichier de clé mal formatté."},
        {valide + "\n", "Erreur de décodage du texte"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        auto e = attendreErreur<ErreurEntree>([&] { trousseauDepuisExport(c.texte); });
        EXPECT_EQ(e.accTitre(), c.titre);
        // The empty text is skipped because searching for an empty string succeeds at position 0
        // of any string.
        if (!c.texte.empty()) EXPECT_EQ(e.versJson(true).find(c.texte), std::string::npos);
    }

    auto absent = attendreErreur<ErreurTraitement>([&] { importTrousseauHtml(dossier / "absent.html"); });
    EXPECT_TRUE(absent.correspondAuCode(CodeErreur::fichierInexistant));
    // The keyring text is intact but sits in a paragraph, so the extraction must report a missing
    // element and not quote the page.
    test::ecrireFichier(dossier / "sans_code.html", "<html><body><p>" + valide + "</p></body></html>");
    auto sansCode = attendreErreur<ErreurEntree>([&] { importTrousseauHtml(dossier / "sans_code.html"); });
    EXPECT_EQ(sansCode.accTitre(), "Le trousseau est introuvable dans la page HTML.");
    EXPECT_EQ(sansCode.versJson(true).find(valide), std::string::npos);
}

TEST(ExportTrousseau, PageNonImportableRefusee) {
    test::DossierTemp dossier;
    const auto texte = nouveauTrousseau().serialiserExport();
    // In the first two pages an element is found but its text differs, by one lost character or
    // one added space. In the last two there is no plain code element at all. Both kinds must end
    // in the same error.
    const std::vector<std::string> pages{
        "<code>" + texte.substr(1) + "</code>",
        "<code> " + texte + "</code>",
        "<code id=\"autre\">" + texte + "</code>",
        "<p>" + texte + "</p>",
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page);
        test::ecrireFichier(dossier / "page.html", page);
        // The extraction failure is expected to be converted: callers see ErreurTraitement with
        // the importability code, not the ErreurEntree that extraction raises by itself.
        auto e = attendreErreur<ErreurTraitement>([&] { verifierTrousseauImportable(dossier / "page.html", texte); });
        EXPECT_EQ(e.accTitre(), "Le Trousseau généré n'est pas importable");
        EXPECT_EQ(e.accDetails(),
                  "La vérification d'importation du Trousseau généré a échoué. Veuillez contacter le support.");
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::trousseauGenNonImportable));
        EXPECT_EQ(e.versJson(true).find(texte), std::string::npos);
    }
}

TEST(ExportTrousseau, QrCodeSvg) {
    const auto svg = qrCodeSvg(nouveauTrousseau().serialiserExport());
    std::smatch taille;
    // The back-references force the viewBox to repeat the width and height, so one SVG unit is one
    // pixel and the coordinates below can be read as pixels.
    ASSERT_TRUE(std::regex_search(svg, taille, std::regex(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 \1 \2")re")));
    const int cote = std::stoi(taille[1]);
    // (modules + 2 × quiet zone) × 10 px, modules = 17 + 4 × version.
    EXPECT_EQ(cote % kTailleModuleQr, 0);
    // For version 1 the side is (21 + 2 × 4) × 10 = 290, and 290 / 10 - 8 - 17 = 4, a multiple of
    // 4. Below, the path starts at 40,40, after four quiet modules, and its first run is 70 wide:
    // the seven dark modules of the finder's top edge.
    EXPECT_EQ((cote / kTailleModuleQr - 2 * kMargeQr - 17) % 4, 0);
    // The first dark module is the finder pattern's corner, right after the quiet zone.
    EXPECT_NE(svg.find("d=\"M40,40h70v10h-70z"), std::string::npos);

    // Lowercase letters need byte mode, where the largest QR code holds 2953 bytes, so 4000 cannot
    // fit at any version. The repeated letter makes a leak into the error easy to spot.
    const std::string long_(4000, 'k');
    auto e = attendreErreur<ErreurTraitement>([&] { qrCodeSvg(long_); });
    EXPECT_EQ(e.accTitre(), "Le QR code du trousseau n'a pas pu être généré.");
    EXPECT_EQ(e.versJson(true).find("kkkk"), std::string::npos);
}
