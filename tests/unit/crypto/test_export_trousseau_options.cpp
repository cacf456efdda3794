/*
 * Checks how a choice of keyring source becomes a keyring, on the command line and from the
 * linking page. The option tests parse made-up lines and look at what is accepted, while the
 * handling tests pass choices straight to the handlers, without the parser. Each handling test
 * generates a keyring first and uses it as the reference for the imports that follow. Trace
 * capture spans these tests, and their last check is that the keyring text is absent from the
 * captured records.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>

#include "commun/base_etat.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "crypto/export_trousseau.hpp"
#include "crypto/export_trousseau_options.hpp"
#include "outils/outils_test.hpp"
#include "test_chiffrement_outils.hpp"

using namespace olvex;
using test::attendreErreur;
namespace fs = std::filesystem;

namespace {

// The options as a sub-command receives them; empty when the parser refuses the line.
std::optional<ChoixTrousseau> analyser(std::vector<std::string> iArguments, bool iTrousseauExistant) {
    CLI::App app;
    CLI::App* sous = app.add_subcommand("lier_agent");
    // Parsing fills the object behind choix, so it means nothing until app.parse has returned; a
    // copy of it leaves the function.
    auto choix = ajouterOptionsTrousseau(*sous, iTrousseauExistant);
    iArguments.insert(iArguments.begin(), "lier_agent");
    // The vector overload of parse in CLI11 takes the arguments from the back, so the sub-command
    // name, just inserted in front, must end up last.
    std::reverse(iArguments.begin(), iArguments.end());
    try {
        app.parse(iArguments);
    } catch (const CLI::ParseError&) {
        return std::nullopt;
    }
    return *choix;
}

// Every trace record written while it lives, at every level.
class CaptureTraces {
public:
    // The current level is read in the initialiser list, before the body changes it, so that the
    // destructor can restore it. The ring holds the 256 latest records and drops older ones.
    CaptureTraces()
        : mPuits(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)), mNiveau(traces::traceur()->level()) {
        traces::traceur()->sinks().push_back(mPuits);
        traces::traceur()->set_level(traces::kDebug);
    }
    ~CaptureTraces() {
        traces::traceur()->set_level(mNiveau);
        // Removes the last sink, whichever it is, so captures must end in the reverse order of
        // their creation and no other sink may be added in between.
        traces::traceur()->sinks().pop_back();
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> oMessages;
        // last_raw gives unformatted records: the payload is the message alone, without time or
        // level.
        for (const auto& m : mPuits->last_raw()) oMessages.emplace_back(m.payload.begin(), m.payload.end());
        return oMessages;
    }
    bool contient(const std::string& iTexte) const {
        const auto m = messages();
        return std::any_of(m.begin(), m.end(), [&](const std::string& l) { return l.find(iTexte) != std::string::npos; });
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> mPuits;
    spdlog::level::level_enum mNiveau;
};

}  // namespace

TEST(OptionsTrousseau, UneEtUneSeuleOption) {
    struct Cas {
        std::vector<std::string> arguments;
        bool existant;
        bool accepte;
    };
    // A line is accepted with one source given once; none, two different ones or the same one
    // twice are refused.
    const std::vector<Cas> cas{
        {{}, false, false},
        {{}, true, false},
        {{"--genererTrousseau", "a.html", "--importerTrousseauTxt", "xyz"}, false, false},
        {{"--conserverTrousseau", "--importerTrousseauHtml", "a.html"}, true, false},
        {{"--genererTrousseau", "a.html", "--genererTrousseau", "b.html"}, false, false},
        // Only offered when a keyring is stored.
        {{"--conserverTrousseau"}, false, false},
        {{"--conserverTrousseau"}, true, true},
        {{"--genererTrousseau", "a.html"}, false, true},
        {{"--importerTrousseauHtml=p.html"}, true, true},
        {{"--importerTrousseauTxt", "xyz"}, false, true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(testing::PrintToString(c.arguments) + (c.existant ? " existant" : ""));
        // analyser builds a new parser at each call, so no case sees options left by another.
        EXPECT_EQ(analyser(c.arguments, c.existant).has_value(), c.accepte);
    }

    const auto conserver = analyser({"--conserverTrousseau"}, true);
    EXPECT_TRUE(conserver->conserver);
    EXPECT_FALSE(conserver->generer || conserver->importerHtml || conserver->importerTxt);
    EXPECT_EQ(analyser({"--genererTrousseau", "a.html"}, false)->generer, "a.html");
    // A value can be joined to its option by an equals sign or follow as a separate argument.
    EXPECT_EQ(analyser({"--importerTrousseauHtml=p.html"}, false)->importerHtml, "p.html");
    const auto txt = analyser({"--importerTrousseauTxt", "xyz"}, false);
    EXPECT_EQ(txt->importerTxt, "xyz");
    EXPECT_FALSE(txt->conserver);
}

TEST(OptionsTrousseau, AideDesOptions) {
    CLI::App app;
    // The options go on the application itself, not on a sub-command, so that app.help() prints
    // them.
    ajouterOptionsTrousseau(app, true);
    const auto aide = app.help();
    for (const char* attendu :
         {"--conserverTrousseau", "Un trousseau est déjà configuré.", "Choisissez cette option pour le conserver.",
          "Importer un Trousseau HTML", "Importer depuis un HTML original", "Importer un Trousseau texte",
          "Importer sous forme de texte", "Générer un nouveau Trousseau",
          "Génère un nouveau trousseau et l'exporte dans le fichier choisi."})
        EXPECT_NE(aide.find(attendu), std::string::npos) << attendu;
    // Without a stored keyring the option is absent from the help too, and not just refused by the
    // parser.
    CLI::App sansTrousseau;
    ajouterOptionsTrousseau(sansTrousseau, false);
    EXPECT_EQ(sansTrousseau.help().find("--conserverTrousseau"), std::string::npos);
}

TEST(OptionsTrousseau, GestionLigneDeCommande) {
    test::DossierTemp dossier;
    BaseEtat base(dossier / "vorlane.sqlite");
    CaptureTraces traces;

    // Generated into a folder that does not exist yet, then checked.
    const auto chemin = dossier / "nouveau" / "trousseau.html";
    // The designated initialiser leaves the other choices at their defaults, as if this were the
    // only option given.
    const auto genere = gererTrousseauCli({.generer = chemin.string()}, "compte-1", base);
    const auto texte = genere.serialiserExport();
    EXPECT_EQ(importTrousseauHtml(chemin), texte);
    EXPECT_TRUE(traces.contient("Vérification que le html généré est bien importable."));
    EXPECT_TRUE(traces.contient("Succès du test d'importation du Trousseau fraîchement généré."));

    // The page and the text both come from the generation above, so the two imports must give that
    // same keyring.
    EXPECT_EQ(gererTrousseauCli({.importerHtml = chemin.string()}, "compte-1", base).serialiserBase(),
              genere.serialiserBase());
    EXPECT_EQ(gererTrousseauCli({.importerTxt = texte}, "compte-1", base).serialiserBase(), genere.serialiserBase());
    // Nothing is stored by the handling itself.
    EXPECT_FALSE(Trousseau::extraireTxtBase(base).has_value());

    // The base is still empty here, so keeping the keyring fails. The same call succeeds below
    // once the test has stored the keyring itself, so the order of these steps matters.
    auto inexistant = attendreErreur<ErreurConfiguration>(
        [&] { gererTrousseauCli({.conserver = true}, "compte-1", base); });
    EXPECT_EQ(inexistant.accTitre(), "Trousseau inexistant");
    genere.enregistrerDansBase(base);
    EXPECT_EQ(gererTrousseauCli({.conserver = true}, "compte-1", base).serialiserBase(), genere.serialiserBase());

    // The parser already refuses a line without a source; the handler checks again for a choice
    // built without it.
    auto aucune = attendreErreur<ErreurTraitement>([&] { gererTrousseauCli({}, "compte-1", base); });
    EXPECT_EQ(aucune.accTitre(), "Une option de gestion du trousseau doit être sélectionnée");
    EXPECT_TRUE(aucune.correspondAuCode(CodeErreur::optionConfigManquante));

    // Base64 works in groups of four characters, so dropping three shifts all the groups after
    // them and the rest no longer decodes to the keyring.
    auto malForme = attendreErreur<ErreurEntree>([&] { gererTrousseauCli({.importerTxt = texte.substr(3)}, "c", base); });
    EXPECT_EQ(malForme.versJson(true).find(texte.substr(3)), std::string::npos);
    EXPECT_FALSE(traces.contient(texte));
}

TEST(OptionsTrousseau, GestionPageDeLiaison) {
    CaptureTraces traces;

    // Passing no request asks for a new keyring. The result then carries a page to hand over,
    // whereas the imports below must return none.
    auto genere = gererTrousseauWebgui("compte-2", std::nullopt);
    ASSERT_TRUE(genere.html.has_value());
    const auto texte = genere.trousseau.serialiserExport();
    EXPECT_EQ(extrationTrousseauHtml(*genere.html), texte);
    EXPECT_NE(genere.html->find("compte-2"), std::string::npos);

    // Blanks and line breaks around the value are accepted here, whereas trousseauDepuisExport
    // refuses even one final line break.
    const std::vector<Json> requetes{
        {{"type", "html"}, {"valeur", "\n  " + *genere.html + "\n\n"}},
        {{"type", "txt"}, {"valeur", "\n\n  " + texte + " \r\n\n"}},
        {{"type", "txt"}, {"valeur", texte}},
    };
    for (const auto& requete : requetes) {
        SCOPED_TRACE(requete["type"].get<std::string>());
        auto importe = gererTrousseauWebgui("compte-2", requete);
        EXPECT_FALSE(importe.html.has_value());
        EXPECT_EQ(importe.trousseau.serialiserBase(), genere.trousseau.serialiserBase());
    }

    // In turn: unknown type, missing value, type that is no string, missing type, array, null. The
    // JSON null is a request that is present but malformed, unlike std::nullopt, which asks for a
    // new keyring.
    const std::vector<Json> invalides{
        {{"type", "pdf"}, {"valeur", texte}},
        {{"type", "txt"}},
        {{"type", 3}, {"valeur", texte}},
        {{"valeur", texte}},
        Json::array({"txt", texte}),
        Json(nullptr),
    };
    for (const auto& requete : invalides) {
        SCOPED_TRACE(requete.dump());
        auto e = attendreErreur<ErreurTraitement>([&] { gererTrousseauWebgui("compte-2", requete); });
        EXPECT_EQ(e.accTitre(), "L'objet trousseau ne respecte pas la grammaire.");
        // Four of the six requests carry the real keyring text, and the error must describe the
        // bad shape without quoting it.
        EXPECT_EQ(e.versJson(true).find(texte), std::string::npos);
    }

    // A value made of blanks alone counts as empty and gives the same title as an empty text.
    auto vide = attendreErreur<ErreurEntree>(
        [&] { gererTrousseauWebgui("compte-2", Json{{"type", "txt"}, {"valeur", " \n "}}); });
    EXPECT_EQ(vide.accTitre(), "Le texte du trousseau est vide.");
    // The keyring text is there, but in a paragraph: a request of type html is not tried again as
    // plain text.
    auto sansCode = attendreErreur<ErreurEntree>(
        [&] { gererTrousseauWebgui("compte-2", Json{{"type", "html"}, {"valeur", "<p>" + texte + "</p>"}}); });
    EXPECT_EQ(sansCode.accTitre(), "Le trousseau est introuvable dans la page HTML.");
    EXPECT_FALSE(traces.contient(texte));
}
