// The shipped grammars of stored documents: the backup map and the lines of the binaries
// archive accept every document the system writes and reject malformed ones with a message
// naming the faulty place.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "commun/texte.hpp"
#include "crypto/condensat.hpp"
#include "reseau/registre_grammaires.hpp"
#include "sauvegarde/carte_sauvegarde.hpp"

namespace olvex {
namespace {

std::string condensat(const std::string& iContenu) { return CondensatFichiers.condensatTxt(iContenu); }

// One entry for each category, with the members that category requires: a kept file has no "ibin",
// a moved one has two paths instead of "chemin", an excluded one has neither "ipr" nor "ibin", and
// a file in error has just its path. Sizes of 0 are valid. The rejection cases start from this
// document and change one thing.
Json carteValide() {
    return Json{
        {"racine", "C:/Users/moi"},
        {"increment", 1},
        {"introduits", {{{"condensat", condensat("a")}, {"taille", 0}, {"chemin", "a"}, {"ipr", 1}, {"ibin", 0}}}},
        {"conserves", {{{"condensat", condensat("b")}, {"taille", 2}, {"chemin", "b"}, {"ipr", 0}}}},
        {"modifies",
         {{{"chemin", "m"},
           {"condensat_orig", condensat("o")},
           {"condensat_act", condensat("n")},
           {"taille_orig", 1},
           {"taille_act", 2},
           {"ipr", 1},
           {"ibin", 0},
           {"meta", {{"id", "e1"}}}}}},
        {"deplaces",
         {{{"condensat", condensat("d")}, {"taille", 3}, {"ipr", 0}, {"ibin", 0}, {"chemin_act", "n"}, {"chemin_orig", "o"}}}},
        {"effaces", {{{"condensat", condensat("e")}, {"taille", 3}, {"chemin", "e"}, {"ipr", 0}, {"ibin", 0}}}},
        {"exclus", {{{"condensat", condensat("x")}, {"taille", 3}, {"chemin", "x.pst"}}}},
        {"en_erreur", {{{"chemin", "C:/Users/moi/verrou"}}}},
    };
}

// A single fault applied in place to a valid document, so that a rejection can be put down to that
// fault.
struct Alteration {
    const char* nom;
    std::function<void(Json&)> appliquer;
    // A piece of the expected message: the faulty place.
    const char* lieu;
};

TEST(GrammaireCarte, RejetteLesCartesMalformeesAvecUnMessageClair) {
    // The unaltered map must pass first: if it were refused, the rejections below would prove
    // nothing.
    ASSERT_NO_THROW(CarteSauvegarde::chargerDict(carteValide()));
    // A wrong value is reported at its own path, such as <root>[introduits][0][taille]. A missing
    // or surplus member of an entry is reported at the entry, <root>[conserves][0] for a missing
    // "ipr". For a fault in the members of the map itself, the member's name is looked for.
    const Alteration alterations[] = {
        {"increment absent", [](Json& c) { c.erase("increment"); }, "increment"},
        {"increment texte", [](Json& c) { c["increment"] = "1"; }, "<root>[increment]"},
        {"increment négatif", [](Json& c) { c["increment"] = -1; }, "<root>[increment]"},
        {"deplaces absent", [](Json& c) { c.erase("deplaces"); }, "deplaces"},
        {"catégorie qui n'est pas un tableau", [](Json& c) { c["conserves"] = Json::object(); }, "<root>[conserves]"},
        {"clé inconnue", [](Json& c) { c["renommes"] = Json::array(); }, "renommes"},
        {"taille négative", [](Json& c) { c["introduits"][0]["taille"] = -1; }, "<root>[introduits][0][taille]"},
        {"condensat tronqué", [](Json& c) { c["conserves"][0]["condensat"] = "abc"; },
         "<root>[conserves][0][condensat]"},
        {"chemin vide", [](Json& c) { c["introduits"][0]["chemin"] = ""; }, "<root>[introduits][0][chemin]"},
        {"ipr absent", [](Json& c) { c["conserves"][0].erase("ipr"); }, "<root>[conserves][0]"},
        {"condensat_act absent", [](Json& c) { c["modifies"][0].erase("condensat_act"); }, "<root>[modifies][0]"},
        {"deplacé avec chemin", [](Json& c) { c["deplaces"][0]["chemin"] = "n"; }, "<root>[deplaces][0]"},
        {"meta qui n'est pas un objet", [](Json& c) { c["modifies"][0]["meta"] = "x"; }, "<root>[modifies][0][meta]"},
        {"exclu avec ipr", [](Json& c) { c["exclus"][0]["ipr"] = 0; }, "<root>[exclus][0]"},
        {"en erreur avec motif", [](Json& c) { c["en_erreur"][0]["motif"] = "x"; }, "<root>[en_erreur][0]"},
        {"document qui n'est pas un objet", [](Json& c) { c = Json::array(); }, "<root>"},
    };
    // Compiled once for many maps, the grammar judges the same.
    const RegistreGrammairesOpt registre(dossiersGrammairesCommuns(), {std::string(CarteSauvegarde::kGrammaire)});
    ASSERT_NO_THROW(CarteSauvegarde::chargerDict(carteValide(), registre));
    // The two ways of loading, with and without a precompiled registry, brought to one signature
    // so that the same cases run through both. The second captures the registry by reference,
    // which outlives the loop.
    const std::function<void(Json)> chargeurs[] = {[](Json c) { CarteSauvegarde::chargerDict(std::move(c)); },
                                                   [&](Json c) { CarteSauvegarde::chargerDict(std::move(c), registre); }};
    for (const auto& charger : chargeurs) {
        for (const auto& alteration : alterations) {
            // Rebuilt each time, otherwise the faults would pile up and an earlier one could hide
            // the one under test.
            Json carte = carteValide();
            alteration.appliquer(carte);
            try {
                charger(carte);
                // Reached only if the malformed map was accepted. The failure is recorded without
                // stopping, so the remaining cases still run.
                ADD_FAILURE() << alteration.nom << " : acceptée";
            } catch (const RegistreGrammairesOpt::kValidationException& e) {
                // A validation may yield several messages; they are joined because the place
                // sought can be in any of them.
                const std::string messages = joindre(e.accMessages(), "\n");
                EXPECT_NE(messages.find(alteration.lieu), std::string::npos) << alteration.nom << "\n" << messages;
                // The private details name the grammar, so an error can be linked to the kind of
                // document that was refused.
                EXPECT_EQ(e.accPrivees().at("grammaire"), CarteSauvegarde::kGrammaire);
            }
        }
    }
}

// These texts fail at parsing, before the grammar has a document to judge, so the error is an
// input error with its own title and not a list of faulty places.
TEST(GrammaireCarte, UnTexteQuiNestPasDuJsonEstRejete) {
    for (std::string texte : {"", "{\"increment\": ", "[1, 2"}) {
        try {
            CarteSauvegarde::chargerJson(texte);
            ADD_FAILURE() << texte;
        } catch (const ErreurEntree& e) {
            EXPECT_EQ(e.accTitre(), "Carte de sauvegarde illisible");
        }
    }
}

// A line in its richest form: two recipients, a segment described in full with its proofs, and two
// files, one of them empty and with the optional "meta". Both key names have 44 characters ending
// in "=", 43 + 1 and 42 + 2.
Json ligneArchive() {
    return Json{
        {"taille", 10240},
        {"meta_chiffrement",
         {{"NaCl.Box.Bin.Indirect",
           {{"cles_uu",
             {{std::string(43, 'A') + "=", "Y2hpZmZyZQ=="}, {std::string(42, 'b') + "Q=", "ZGV1eGllbWU="}}}}}}},
        {"segments",
         {{{"condensat", std::string(23, 's')},
           {"format_parite", "Zfec"},
           {"format_chiffrement", "NaCl.Box.Bin.Indirect"},
           {"format_compression", nullptr},
           {"taille", 10312},
           {"quantite_parite", 3},
           {"preuves_blocs", {"p0", "p1"}}}}},
        {"fichiers",
         {{{"condensat", condensat("f")}, {"taille", 5}, {"chemin", "dossier/fichier"}},
          {{"condensat", condensat("g")}, {"taille", 0}, {"chemin", "vide"}, {"meta", {{"id", 2}}}}}},
    };
}

TEST(GrammaireArchiveBinaires, AccepteLesLignesEcritesEtRejetteLesAutres) {
    const auto dossiers = dossiersGrammairesCommuns();
    const std::string grammaire = "schema_archive_binaires.json";
    // Used directly rather than through the archive class, which drops a bad line silently and
    // would hide the message.
    RegistreGrammairesOpt registre(dossiers, {grammaire});

    // The accepted variants: no indirect encryption with segments given as plain identifiers,
    // segments as objects with an "id", and a binary without files. Together with the full line
    // they cover the forms a segment can take here.
    Json directe = ligneArchive();
    directe["meta_chiffrement"] = nullptr;
    directe["segments"] = {"id-sc-1", "id-sc-2"};
    Json parIdentifiant = ligneArchive();
    parIdentifiant["segments"] = {{{"id", "id-sc-1"}, {"condensat", std::string(23, 's')}}};
    Json sansFichier = ligneArchive();
    sansFichier["fichiers"] = Json::array();
    for (const auto& ligne : {ligneArchive(), directe, parIdentifiant, sansFichier})
        EXPECT_NO_THROW(registre.verifier(ligne, grammaire)) << ligne.dump();

    // For faults inside "segments" the test asks for that name alone, not for a precise path. A
    // badly formed key is a fault in the name itself, so the message has to quote it. The mixed
    // case adds a plain identifier after a described segment: both forms are valid, but not in the
    // same array.
    const Alteration alterations[] = {
        {"taille absente", [](Json& l) { l.erase("taille"); }, "taille"},
        {"clé de destinataire mal formée",
         [](Json& l) { l["meta_chiffrement"]["NaCl.Box.Bin.Indirect"]["cles_uu"]["pas-une-cle"] = "x"; },
         "Property name 'pas-une-cle'"},
        {"aucune clé de destinataire",
         [](Json& l) { l["meta_chiffrement"]["NaCl.Box.Bin.Indirect"]["cles_uu"] = Json::object(); }, "cles_uu"},
        {"format inconnu", [](Json& l) { l["meta_chiffrement"] = {{"Autre", Json::object()}}; }, "meta_chiffrement"},
        {"segments mélangés", [](Json& l) { l["segments"].push_back("id-sc-1"); }, "segments"},
        {"segment sans condensat ni identifiant", [](Json& l) { l["segments"][0].erase("condensat"); }, "segments"},
        {"compression inconnue", [](Json& l) { l["segments"][0]["format_compression"] = "Zstd"; }, "segments"},
        {"fichier sans condensat", [](Json& l) { l["fichiers"][1].erase("condensat"); }, "<root>[fichiers][1]"},
        {"fichier avec ipr", [](Json& l) { l["fichiers"][0]["ipr"] = 0; }, "<root>[fichiers][0]"},
    };
    for (const auto& alteration : alterations) {
        // Starts again from the valid line, for the reason given for the map: one fault at a time.
        Json ligne = ligneArchive();
        alteration.appliquer(ligne);
        try {
            registre.verifier(ligne, grammaire);
            ADD_FAILURE() << alteration.nom << " : acceptée";
        } catch (const ErreurValidationGrammaire& e) {
            const std::string messages = joindre(e.accMessages(), "\n");
            // On failure the case name and the full messages are printed, which shows the place
            // that was reported instead.
            EXPECT_NE(messages.find(alteration.lieu), std::string::npos) << alteration.nom << "\n" << messages;
        }
    }
}

}  // namespace
}  // namespace olvex
