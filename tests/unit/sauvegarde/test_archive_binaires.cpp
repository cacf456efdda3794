/*
 * Checks the archive that lets a new backup reuse binaries left by an earlier attempt. Its text
 * holds one JSON line per binary; loading keeps the readable ones, most recent first, and leaves a
 * path in just one of them. Filters on free segments and on encryption keys then drop whole
 * binaries, so a reservation made afterwards finds only what survived. Reservations add up inside
 * the archive object, and the final summary groups them by binary. The helpers at the top build
 * these lines from file names and contents.
 */
#include "sauvegarde/archive_binaires.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commun/probleme.hpp"
#include "crypto/condensat.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

std::string condensat(const std::string& iContenu) { return CondensatFichiers.condensatTxt(iContenu); }

// Digest and size both come from the content, so two descriptors match when path and content do:
// "A" and "A2" under one path differ by both.
DescripteurFichier descripteur(const std::string& iChemin, const std::string& iContenu) {
    return {.condensat = condensat(iContenu), .taille = static_cast<std::int64_t>(iContenu.size()), .chemin = iChemin};
}

Json fichier(const std::string& iChemin, const std::string& iContenu) { return descripteur(iChemin, iContenu).versDict(); }

// The defaults give a binary with one segment identifier and no indirect encryption. The size of
// 100 is fixed, whatever the files listed.
Json binaire(Json iFichiers, Json iSegments = Json::array({"seg-1"}), Json iMeta = nullptr) {
    return Json{{"taille", 100}, {"meta_chiffrement", std::move(iMeta)}, {"segments", std::move(iSegments)},
                {"fichiers", std::move(iFichiers)}};
}

// The text returned ends with its line feed, so lines can be joined directly to form an archive.
std::string ligne(const Json& iBinaire) { return ArchiveBinairesBase::versLigne(iBinaire); }

// Keeps the order of the array, which the tests rely on as much as on the paths themselves.
std::vector<std::string> cheminsDe(const Json& iBinaire) {
    std::vector<std::string> oChemins;
    for (const auto& f : iBinaire.at("fichiers")) oChemins.push_back(f.at("chemin"));
    return oChemins;
}

// 43 characters and "=" make 44, the base64 length of a 32-byte key. The grammar checks these
// names, so a shorter placeholder would have its line dropped at loading.
const std::string kCle1 = std::string(43, 'A') + "=";
const std::string kCle2 = std::string(43, 'B') + "=";
const std::string kCle3 = std::string(43, 'C') + "=";

// The recipients' keys are the member names. The value is a filler: the filter under test looks
// for the names.
Json metaChiffrement(std::initializer_list<std::string> iCles) {
    Json cles = Json::object();
    for (const auto& cle : iCles) cles[cle] = "enveloppe";
    return Json{{"NaCl.Box.Bin.Indirect", {{"cles_uu", cles}}}};
}

// Bad lines are dropped one by one; the most recent binary wins for a path.
TEST(ArchiveBinaires, ChargementEtDernierBinaireGagnant) {
    const std::string premiere = ligne(binaire({fichier("a.txt", "A"), fichier("b.txt", "B")}, {"seg-1"}));
    const std::string derniere = ligne(binaire({fichier("a.txt", "A2"), fichier("ç/c.txt", "C"), fichier("c2", "C")}));
    // Three lines are usable: the first, the one for d.txt and the last. The half line needs its
    // own line feed because the cut removed it, and the extra one further on leaves an empty line,
    // which must be skipped too.
    const std::string texte = premiere + premiere.substr(0, premiere.size() / 2) + "\n" +  // cut while appended
                              ligne(Json{{"taille", 3}, {"fichiers", Json::array()}}) +  // grammar error
                              "\n" + ligne(binaire({fichier("d.txt", "D"), fichier("d.txt", "D")})) + derniere;
    // One line per binary, non-ASCII escaped.
    EXPECT_EQ(derniere.find("ç"), std::string::npos);
    EXPECT_EQ(std::count(derniere.begin(), derniere.end(), '\n'), 1);
    ArchiveBinairesLocaux archive(texte);

    // Three binaries remain, in the reverse order of the text: the last line written is at index
    // 0.
    ASSERT_EQ(archive.accBinaires().size(), 3u);
    EXPECT_EQ(cheminsDe(archive.accBinaires()[0]), (std::vector<std::string>{"a.txt", "ç/c.txt", "c2"}));
    // A repeated path inside one line keeps its first entry.
    EXPECT_EQ(cheminsDe(archive.accBinaires()[1]), (std::vector<std::string>{"d.txt"}));
    // The oldest binary loses a.txt, which the last line holds with newer content, and keeps
    // b.txt.
    EXPECT_EQ(cheminsDe(archive.accBinaires()[2]), (std::vector<std::string>{"b.txt"}));
    // Compiled once for many archives, the grammar keeps the same lines.
    const RegistreGrammairesOpt registre(dossiersGrammairesCommuns(), {std::string(ArchiveBinairesBase::kGrammaire)});
    EXPECT_EQ(ArchiveBinairesLocaux(texte, registre).accBinaires(), archive.accBinaires());

    // The old content of a.txt is offered by no binary.
    EXPECT_FALSE(archive.reserverFichierDansBinaireExistant(descripteur("a.txt", "A"), TSav::introduits));
    EXPECT_TRUE(archive.reserverFichierDansBinaireExistant(descripteur("a.txt", "A2"), TSav::introduits));
}

TEST(ArchiveBinaires, ReservationEtResume) {
    const std::string texte = ligne(binaire({fichier("x.txt", "X"), fichier("y.txt", "Y")}, {"seg-ancien"})) +
                              ligne(binaire({fichier("m.txt", "M"), fichier("n.txt", "N")}, {"seg-recent"}));
    ArchiveBinairesLocaux archive(texte);
    struct Cas {
        DescripteurFichier desc;
        bool pris;
    };
    // The cases share one archive, so their order counts: the second y.txt is refused because the
    // first took it. Taking y.txt before x.txt, against the order of the line, lets the summary
    // below reveal which order it follows.
    const Cas cas[] = {
        {descripteur("y.txt", "Y"), true},
        {descripteur("m.txt", "M"), true},
        {descripteur("y.txt", "Y"), false},   // the same file cannot be taken twice
        {descripteur("n.txt", "autre"), false},  // digest and size must match
        {descripteur("autre/n.txt", "N"), false},  // and the path
        {descripteur("x.txt", "X"), true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.desc.chemin);
        // m.txt alone is reserved as modified, with the digest and size of its former content; the
        // others are introduced and carry no such arguments.
        EXPECT_EQ(archive.reserverFichierDansBinaireExistant(c.desc, c.desc.chemin == "m.txt" ? TSav::modifies
                                                                                                : TSav::introduits,
                                                             c.desc.chemin == "m.txt"
                                                                 ? std::optional<ArgsModification>({"ancien", 4})
                                                                 : std::nullopt),
                  c.pris);
    }
    // The three refusals left no trace, and n.txt is absent since neither attempt on it matched.
    EXPECT_EQ(archive.cheminsFichiersEnAttente(), (std::set<std::string>{"x.txt", "y.txt", "m.txt"}));

    const auto resume = archive.resumerReutilisationsPossibles();
    // Two binaries, although three files were taken: x.txt and y.txt come from the same one.
    ASSERT_EQ(resume.size(), 2u);
    // Binaries in the order of their first reservation, reduced to the reserved files.
    EXPECT_EQ(resume[0].first.at("segments"), Json::array({"seg-ancien"}));
    // The files follow the order of reservation, y.txt then x.txt, while the archive line has
    // x.txt first.
    EXPECT_EQ(cheminsDe(resume[0].first), (std::vector<std::string>{"y.txt", "x.txt"}));
    ASSERT_EQ(resume[0].second.size(), 2u);
    EXPECT_EQ(resume[0].second[1].desc.chemin, "x.txt");
    // The entry read from the archive goes along with the descriptor, so the caller has the stored
    // JSON at hand.
    EXPECT_EQ(resume[0].second[1].metaFichier, fichier("x.txt", "X"));
    EXPECT_EQ(resume[1].first.at("segments"), Json::array({"seg-recent"}));
    // n.txt was never reserved, so it is taken out of the binary's description.
    EXPECT_EQ(cheminsDe(resume[1].first), (std::vector<std::string>{"m.txt"}));
    ASSERT_EQ(resume[1].second.size(), 1u);
    EXPECT_EQ(resume[1].second[0].categorie, TSav::modifies);
    ASSERT_TRUE(resume[1].second[0].extraArgs);
    EXPECT_EQ(resume[1].second[0].extraArgs->condensatOrig, "ancien");
    EXPECT_EQ(resume[1].second[0].extraArgs->tailleOrig, 4);
}

TEST(ArchiveBinaires, FiltrageSegmentsLibres) {
    // Neither an identifier nor proofs: nothing ties this segment to what the central server
    // holds, so a binary relying on it cannot be reused.
    const Json metaSansId{{"condensat", std::string(23, 'a')}, {"taille", 10}};
    // A segment the agent stored itself, whose proofs the central server verified and reserved.
    const Json metaReservee{{"condensat", std::string(23, 'b')}, {"taille", 10}, {"preuves_blocs", {"p"}}};
    struct Cas {
        const char* nom;
        Json segments;
        bool garde;
    };
    // One unusable segment condemns the whole binary: s9 is enough to lose s1. A binary without
    // segments has none to fail and stays.
    const Cas cas[] = {
        {"identifiants libres", Json::array({"s1", "s2"}), true},
        {"un identifiant non libre", Json::array({"s1", "s9"}), false},
        {"objet avec identifiant libre", Json::array({Json{{"id", "s2"}}}), true},
        {"métadonnées sans identifiant", Json::array({metaSansId}), false},
        {"métadonnées réservées", Json::array({metaReservee}), true},
        {"métadonnées réservées et non réservées", Json::array({metaReservee, metaSansId}), false},
        {"aucun segment", Json::array(), true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        ArchiveBinairesLocaux archive(ligne(binaire(Json::array({fichier("f", "F")}), c.segments)));
        ASSERT_EQ(archive.accBinaires().size(), 1u);
        std::size_t decrits = 0;
        // Adds one for each object without an identifier. The mixed case gives 2, while plain
        // identifiers and objects with an "id" give 0.
        for (const auto& segment : c.segments) decrits += segment.is_object() && !segment.contains("id");
        EXPECT_EQ(archive.segmentsDecrits().size(), decrits);
        // Reserved descriptions are passed in their encoded form, so they are recognised by their
        // text: the same encoder has to be used on both sides.
        archive.filtrerSelonSegmentsLibres({"s1", "s2"}, {Codec::encoder(metaReservee)});
        EXPECT_EQ(archive.accBinaires().size(), c.garde ? 1u : 0u);
    }
}

TEST(ArchiveBinaires, FiltrageClesChiffrement) {
    struct Cas {
        const char* nom;
        Json meta;
        std::vector<std::string> attendues;
        bool garde;
    };
    // The binary must have been encrypted for each expected key. Extra recipients do no harm:
    // kCle2 is not expected in the first case and the binary stays.
    const Cas cas[] = {
        {"toutes les clés présentes", metaChiffrement({kCle1, kCle2}), {kCle1}, true},
        {"une clé attendue absente", metaChiffrement({kCle1, kCle2}), {kCle1, kCle3}, false},
        // A master key now and none in the failed attempt: nothing is reused.
        {"binaire sans chiffrement indirect", nullptr, {kCle1}, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        ArchiveBinairesLocaux archive(ligne(binaire(Json::array({fichier("f", "F")}), {"s1"}, c.meta)));
        ASSERT_EQ(archive.accBinaires().size(), 1u);
        archive.filtrerSelonClesChiffrement(c.attendues);
        EXPECT_EQ(archive.accBinaires().size(), c.garde ? 1u : 0u);
        // Dropping a binary must also withdraw its files from reservation, not just shorten the
        // list.
        EXPECT_EQ(archive.reserverFichierDansBinaireExistant(descripteur("f", "F"), TSav::introduits), c.garde);
    }
}

TEST(ArchiveBinaires, FichierAbsentEtNomDeVolume) {
    test::initialiserDossiers();
    test::DossierTemp dossier;
    // A missing file gives an empty archive, not an error, as on a first backup.
    EXPECT_TRUE(ArchiveBinairesLocaux::depuisFichier(dossier / "absent.json").accBinaires().empty());
    test::ecrireFichier(dossier / "archive.json", ligne(binaire(Json::array({fichier("f", "F")}))));
    EXPECT_EQ(ArchiveBinairesLocaux::depuisFichier(dossier / "archive.json").accBinaires().size(), 1u);

    // The file name joins the volume name and the number with a dash.
    EXPECT_EQ(ArchiveBinairesLocaux::cheminArchive("Mes documents", 4).filename(), "Mes documents-4.json");
    // The volume name becomes part of a path, so one that would climb out of the folder is refused
    // instead of being rewritten.
    EXPECT_THROW(ArchiveBinairesLocaux::cheminArchive("../../ailleurs", 4), ErreurSecurite);
}

}  // namespace
}  // namespace olvex
