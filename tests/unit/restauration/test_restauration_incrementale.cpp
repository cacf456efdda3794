/*
 * Checks incremental restoration end to end: real backups are produced, then their segments are
 * fed to the restoring consumer and the resulting tree is compared with the source.
 * restaurerBinaire runs one binary, either as a full replay, where each increment builds on the
 * folder left by the one before, or for a chosen selection of files. The Versions fixture supplies
 * three chained backups, whose maps, segments and expected trees share one index. The last tests
 * leave segments out through restaurerAvecTrous and use membresTouches, which reads the intact
 * binary with libarchive, to work out which files must be reported lost.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <set>
#include <thread>

#include "aide_restauration.hpp"
#include "commun/probleme.hpp"
#include "crypto/condensat.hpp"
#include "outils/outils_test.hpp"
#include "restauration/decomposition_tar.hpp"
#include "restauration/restauration_incrementale.hpp"
#include "restauration/sortie_restauration.hpp"

using namespace olvex;
namespace fs = std::filesystem;
using Arbre = std::map<std::string, std::string>;

namespace {

// Set during static initialisation, before a test runs, and asserted by the tests, since
// converting the non-ASCII member names depends on the character locale.
const bool kLocaleUtf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

// erreur is what stopped the whole pipe, null on success; errors on single files are asked of
// controleur. messagesEcrits counts the segments accepted by the pipe, which can be fewer than
// those supplied when the consumer stops early.
struct ResultatBinaire {
    std::exception_ptr erreur;
    std::shared_ptr<ControleurRestauration> controleur;
    std::size_t messagesEcrits = 0;
};

// Feeds one binary, segment by segment, to a new consumer. Without iSelection the binary is
// replayed as a full increment; with one, only the listed files are wanted. Each segment must fit
// in TAILLE_MAX_SEGMENTS, because FluxMessages throws on a longer message.
ResultatBinaire restaurerBinaire(const fs::path& iDossier, const CarteSauvegarde& iCarte,
                                 const std::vector<std::string>& iSegments, bool iVerification,
                                 std::optional<std::vector<FichierSelectionne>> iSelection, std::int64_t iIndex,
                                 ProtocolExtraction& ioExtracteur) {
    CanalLog canal;
    auto consommateur = consommateurTarballInc(iDossier, iCarte, iVerification, std::move(iSelection), iIndex, canal,
                                               ioExtracteur);
    test::FluxMessages source(iSegments);
    ResultatBinaire oResultat{.erreur = nullptr, .controleur = consommateur.controleur};
    oResultat.erreur = test::alimenter(consommateur, source, static_cast<std::size_t>(TAILLE_MAX_SEGMENTS),
                                       &oResultat.messagesEcrits);
    return oResultat;
}

// Three versions of a folder: modifications, moves (one file moved twice while kept), deletions,
// exclusions, identical contents, non-ASCII names.
class Versions : public ::testing::Test {
protected:
    // Version 0 has seven files; version 1 modifies a.txt, adds nouveau.txt, moves gardé.txt and
    // removes efface.txt; version 2 modifies b.txt, moves gardé.txt again and removes
    // sous/double2, which leaves six files.
    void SetUp() override {
        ASSERT_TRUE(kLocaleUtf8);
        const fs::path s = source();
        ecrire({{"a.txt", "A0"}, {"b.txt", "B0"}, {"sous/gardé.txt", "G"}, {"efface.txt", "E"}, {"sous/double1", "D"},
                {"sous/double2", "D"}, {"vide", ""}});
        test::ecrire(s / "thumbs.db", "exclu");
        produire();
        ecrire({{"a.txt", "A1"}, {"nouveau.txt", "N"}});
        fs::create_directories(s / "déplacé");
        fs::rename(s / "sous/gardé.txt", s / "déplacé/gardé.txt");
        fs::remove(s / "efface.txt");
        produire();
        ecrire({{"b.txt", "B2"}});
        fs::create_directories(s / "final");
        fs::rename(s / "déplacé/gardé.txt", s / "final/gardé.txt");
        fs::remove(s / "sous/double2");
        produire();
    }

    fs::path source() const { return mTemp / "source"; }
    void ecrire(const Arbre& iFichiers) {
        for (const auto& [chemin, contenu] : iFichiers) test::ecrire(source() / chemin, contenu);
    }
    // Backs up the source as it stands against the map of the last version, or the empty map the
    // first time, and appends one entry to versions, arbres and cartes. The three stay aligned, so
    // index v is the same increment in each. The tree is copied at once because SetUp goes on
    // changing the source.
    void produire() {
        versions.push_back(test::sauvegarderVersion(source(), versions.empty() ? test::carteVide()
                                                                                : Codec::encoder(versions.back().carte)));
        auto arbre = test::contenus(source());
        // The file is on disk but excluded from the backup, so a restored tree is expected not to
        // have it.
        arbre.erase("thumbs.db");
        arbres.push_back(std::move(arbre));
        cartes.push_back(CarteSauvegarde::chargerDict(versions.back().carte));
    }
    fs::path nouveauDossier(const std::string& iNom) {
        fs::create_directories(mTemp / iNom);
        return mTemp / iNom;
    }

    test::DossierTemp mTemp;
    std::vector<test::VersionProduite> versions;
    std::vector<Arbre> arbres;
    std::vector<CarteSauvegarde> cartes;
};

// The report of a restore without errors: an empty array for every category. Comparing whole
// reports also catches a missing or unexpected category.
Json rapportVide() {
    Json rapport = Json::object();
    for (const auto categorie : kToutesTransitions) rapport[std::string(valeur(categorie))] = Json::array();
    return rapport;
}

// Restores the selection of the target version, increment after increment, binary after binary.
void restaurerSelection(const fs::path& iDossier, const std::vector<CarteSauvegarde>& iCartes,
                        const std::vector<test::VersionProduite>& iVersions, const GroupesSelection& iGroupes,
                        ProtocolExtraction& ioExtracteur) {
    for (const auto& [increment, binaires] : iGroupes)
        for (const auto& [index, selection] : binaires) {
            const auto resultat = restaurerBinaire(iDossier, iCartes.at(increment),
                                                   iVersions.at(increment).binaires.at(index), false, selection, index,
                                                   ioExtracteur);
            EXPECT_FALSE(resultat.erreur);
            EXPECT_TRUE(resultat.controleur->terminaisonNormale());
        }
}

}  // namespace

TEST_F(Versions, RejouerLesIncrementsRedonneChaqueVersion) {
    const fs::path dossier = nouveauDossier("rejeu");
    ExtractionSecurisee extracteur;
    // The order matters: version v only carries what changed, and its moves and deletions act on
    // the folder left by version v - 1.
    for (std::size_t v = 0; v < versions.size(); ++v) {
        for (std::size_t b = 0; b < versions[v].binaires.size(); ++b) {
            const auto resultat = restaurerBinaire(dossier, cartes[v], versions[v].binaires[b], true, std::nullopt,
                                                   static_cast<std::int64_t>(b), extracteur);
            ASSERT_FALSE(resultat.erreur) << test::titreErreur([&] { std::rethrow_exception(resultat.erreur); });
            EXPECT_TRUE(resultat.controleur->terminaisonNormale());
            EXPECT_EQ(resultat.controleur->rapportErreurs(), rapportVide()) << "version " << v;
        }
        EXPECT_EQ(test::contenus(dossier), arbres[v]) << "version " << v;
    }
}

TEST_F(Versions, RestaurationSelectiveDepuisLesIncrementsQuiPortentLesContenus) {
    // Version 2 draws on all three increments: gardé.txt, sous/double1 and vide from 0, a.txt (A1)
    // and nouveau.txt from 1, b.txt (B2) from 2.
    const auto tout = calculFichiersRestauration(cartes[2], std::nullopt);
    EXPECT_EQ(tout.groupes.size(), 3u);
    ExtractionSecurisee extracteur;
    const fs::path complet = nouveauDossier("complet");
    restaurerSelection(complet, cartes, versions, tout.groupes, extracteur);
    EXPECT_EQ(test::contenus(complet), arbres[2]);

    // Kept since version 0 and moved twice since: taken from increment 0, written at its current path.
    const auto un = calculFichiersRestauration(cartes[2], std::vector<std::string>{"final/gardé.txt"});
    EXPECT_EQ(un.chemins, std::vector<std::string>{"final/gardé.txt"});
    ASSERT_EQ(un.groupes.size(), 1u);
    EXPECT_EQ(un.groupes.begin()->first, 0);
    const fs::path partiel = nouveauDossier("partiel");
    restaurerSelection(partiel, cartes, versions, un.groupes, extracteur);
    EXPECT_EQ(test::contenus(partiel), (Arbre{{"final/gardé.txt", "G"}}));

    // A test restore checks every file and keeps none.
    ExtractionTest test;
    const fs::path verifie = nouveauDossier("test");
    restaurerSelection(verifie, cartes, versions, tout.groupes, test);
    EXPECT_TRUE(test.accErreursFichiers().empty());
    EXPECT_EQ(test.accFichiersOk().size(), arbres[2].size());
    EXPECT_TRUE(test::contenus(verifie).empty());

    // Each name is absent from version 2 for its own reason: deleted in version 1, deleted in
    // version 2, excluded from the backup, never present.
    for (const std::string absent : {"efface.txt", "sous/double2", "thumbs.db", "inconnu"})
        EXPECT_EQ(test::capturer<ErreurTraitement>([&] {
                      calculFichiersRestauration(cartes[2], std::vector<std::string>{absent});
                  }).correspondAuCode(CodeErreur::restaurationSelectiveFichierInexistant),
                  true)
            << absent;
}

TEST_F(Versions, MembresEtFichiersSelectionnesAppariesParContenu) {
    const std::string d = CondensatFichiers.condensatTxt("D");
    // Neither destination is the path of a member, so either pairing is right and only the set of
    // members used is checked.
    const auto deux = genCorrespSelect(cartes[0], {{d, "x/un"}, {d, "x/deux"}}, 0);
    std::set<std::string> membres;
    for (const auto& [membre, selectionne] : deux) membres.insert(membre);
    EXPECT_EQ(membres, (std::set<std::string>{"sous/double1", "sous/double2"}));
    // Identical contents: each file takes the member of its own path (its mode and times),
    // whatever the selection's order; a file without one takes what is left.
    for (const auto& selection : std::vector<std::vector<FichierSelectionne>>{
             {{d, "sous/double1"}, {d, "sous/double2"}}, {{d, "sous/double2"}, {d, "sous/double1"}}}) {
        for (const auto& [membre, selectionne] : genCorrespSelect(cartes[0], selection, 0))
            EXPECT_EQ(membre, selectionne.destination.generic_string());
    }
    // x/un comes first in the selection but must not take sous/double1, which belongs to the file
    // with that very path; it gets the remaining member.
    const auto ailleurs = genCorrespSelect(cartes[0], {{d, "x/un"}, {d, "sous/double1"}}, 0);
    EXPECT_EQ(ailleurs.at("sous/double1").destination, "sous/double1");
    EXPECT_EQ(ailleurs.at("sous/double2").destination, "x/un");

    struct Cas {
        std::vector<FichierSelectionne> selection;
        std::int64_t index;
    };
    const std::vector<Cas> echecs = {
        {{{d, "x/un"}, {d, "x/deux"}, {d, "x/trois"}}, 0},  // two members for three files
        {{{d, "x/un"}}, 1},                                   // not in that binary
        {{{CondensatFichiers.condensatTxt("A1"), "a.txt"}}, 0},  // stored by another increment
    };
    for (const auto& c : echecs) {
        const auto erreur = test::capturer<ErreurTraitement>([&] { genCorrespSelect(cartes[0], c.selection, c.index); });
        EXPECT_TRUE(erreur.correspondAuCode(CodeErreur::restaurationIncomplete));
        EXPECT_EQ(erreur.accTitre(), "Le fichier à restaurer n'existe pas");
    }

    // A selected file whose member is missing from the archive is reported as such.
    ExtractionSecurisee extracteur;
    // The map of version 1 says that N is in nouveau.txt, but the segments come from version 0,
    // whose archive has no such member. The match is therefore found in the map and then fails
    // while the archive is read.
    const auto resultat = restaurerBinaire(nouveauDossier("absent"), cartes[1], versions[0].binaires[0], false,
                                           std::vector<FichierSelectionne>{{CondensatFichiers.condensatTxt("N"), "n"}},
                                           0, extracteur);
    ASSERT_TRUE(resultat.erreur);
    const auto erreur = test::capturer<ErreurTraitement>([&] { std::rethrow_exception(resultat.erreur); });
    EXPECT_TRUE(erreur.correspondAuCode(CodeErreur::restaurationIncomplete));
    EXPECT_EQ(erreur.accPubliques().at("correspondances_en_erreur"),
              Json::parse(R"([{"fichier": "n", "erreur": {"source_non_trouvee": "nouveau.txt"}, "cat_erreur": "abscentBinaire"}])"));
    EXPECT_FALSE(resultat.controleur->terminaisonNormale());
}

TEST_F(Versions, VerificationConsigneSansBloquer) {
    const fs::path dossier = nouveauDossier("verifie");
    ExtractionSecurisee extracteur;
    // Version 0 must be in place, since the replay of version 1 acts on it. The three changes
    // below then upset one move, one modification and one addition.
    ASSERT_FALSE(restaurerBinaire(dossier, cartes[0], versions[0].binaires[0], true, std::nullopt, 0, extracteur).erreur);
    test::ecrire(dossier / "sous/gardé.txt", "altéré");
    fs::remove(dossier / "a.txt");
    test::ecrire(dossier / "nouveau.txt", "déjà là");

    const auto resultat = restaurerBinaire(dossier, cartes[1], versions[1].binaires[0], true, std::nullopt, 0, extracteur);
    ASSERT_FALSE(resultat.erreur);
    const Json rapport = resultat.controleur->rapportErreurs();
    ASSERT_EQ(rapport["deplaces"].size(), 1u);
    EXPECT_EQ(rapport["deplaces"][0]["condensat_calc"], CondensatFichiers.condensatTxt("altéré"));
    ASSERT_EQ(rapport["modifies"].size(), 1u);
    // Null because a.txt was removed: there was no content to hash before the new version was
    // extracted.
    EXPECT_TRUE(rapport["modifies"][0]["condensat_calc"].is_null());
    ASSERT_EQ(rapport["introduits"].size(), 1u);
    EXPECT_EQ(rapport["introduits"][0]["chemin"], "nouveau.txt");
    // The altered file stays where it was, the missing modified file is extracted, the existing one kept.
    EXPECT_EQ(test::lireFichier(dossier / "sous/gardé.txt"), "altéré");
    EXPECT_FALSE(fs::exists(dossier / "déplacé/gardé.txt"));
    EXPECT_EQ(test::lireFichier(dossier / "a.txt"), "A1");
    EXPECT_EQ(test::lireFichier(dossier / "nouveau.txt"), "déjà là");
}

TEST_F(Versions, VerificationDUneRestaurationSelectiveComparePermissionsEtDates) {
    // Everything in version 0 comes from increment 0, and the default size limit of 2^60 bytes
    // keeps it in a single binary, hence the two at(0).
    const auto selection = calculFichiersRestauration(cartes[0], std::nullopt).groupes.at(0).at(0);
    const fs::path dossier = nouveauDossier("selection-verifiee");
    ExtractionSecurisee extracteur;
    // Extracted files are read back and match their members: nothing to report.
    auto resultat = restaurerBinaire(dossier, cartes[0], versions[0].binaires[0], true, selection, 0, extracteur);
    ASSERT_FALSE(resultat.erreur);
    EXPECT_TRUE(resultat.controleur->erreursFichiers().empty());

    // The same folder checked again: files already there are compared and kept.
    fs::permissions(dossier / "b.txt", fs::perms(0606));
    // Only the date changes here and only the mode of b.txt above; their contents still match, so
    // both are reported for their attributes.
    fs::last_write_time(dossier / "sous/double1", fs::last_write_time(dossier / "sous/double1") - std::chrono::hours(30));
    // AX has the same two-byte length as A0, so comparing sizes would not reveal the change.
    // Rewriting also alters the date, yet the expected category is the one for contents.
    test::ecrire(dossier / "a.txt", "AX");
    resultat = restaurerBinaire(dossier, cartes[0], versions[0].binaires[0], true, selection, 0, extracteur);
    ASSERT_FALSE(resultat.erreur);
    std::map<std::string, std::string> categories;
    for (const auto& erreur : resultat.controleur->erreursFichiers())
        categories[erreur.fichier.generic_string()] = erreur.cat_erreur;
    EXPECT_EQ(categories, (std::map<std::string, std::string>{{"a.txt", "contenuIncoherent"},
                                                              {"b.txt", "attributsIncoherents"},
                                                              {"sous/double1", "attributsIncoherents"}}));
    EXPECT_EQ(test::lireFichier(dossier / "a.txt"), "AX");
}

TEST(RestaurationSelective, SArreteApresLeDernierFichierCherche) {
    ASSERT_TRUE(kLocaleUtf8);
    test::DossierTemp temp;
    // The test needs a_petit to be stored ahead of z_gros, whose 6 MiB then fill several 1 MiB
    // segments that the consumer has no reason to read.
    std::string gros(6 * kMio, '\0');
    for (std::size_t i = 0; i < gros.size(); ++i) gros[i] = static_cast<char>(i * 7919 % 251);
    test::ecrire(temp / "source/a_petit", "petit");
    test::ecrire(temp / "source/z_gros", gros);
    const auto version = test::sauvegarderVersion(temp / "source", test::carteVide());
    const auto carte = CarteSauvegarde::chargerDict(version.carte);
    ASSERT_EQ(version.binaires.size(), 1u);
    ASSERT_GT(version.binaires[0].size(), 4u);

    fs::create_directories(temp / "dest");
    ExtractionSecurisee extracteur;
    const auto resultat = restaurerBinaire(temp / "dest", carte, version.binaires[0], false,
                                           std::vector<FichierSelectionne>{{CondensatFichiers.condensatTxt("petit"), "a_petit"}},
                                           0, extracteur);
    // Stopping early is a success: a write refused by the pipe is absorbed by alimenter, and the
    // slot stays empty.
    EXPECT_FALSE(resultat.erreur);
    EXPECT_TRUE(resultat.controleur->terminaisonNormale());
    EXPECT_LT(resultat.messagesEcrits, version.binaires[0].size());
    EXPECT_EQ(test::contenus(temp / "dest"), (Arbre{{"a_petit", "petit"}}));
}

namespace {

// Feeds the binary's segments to the consumer as the orchestrator does, the lost ones recorded
// as missing stretches; returns the pipe's error and the controller's files in error.
struct ResultatTrous {
    std::exception_ptr erreur;
    std::vector<ErreurRestFichier> fichiers;
};
// sortie writes into the consumer's pipe and shares its trous, so that bytes and gaps reach the
// same reader. The result is read only after the end is closed and the thread joined.
ResultatTrous restaurerAvecTrous(const fs::path& iDossier, const CarteSauvegarde& iCarte,
                                 const std::vector<std::string>& iSegments, const std::set<std::size_t>& iPerdus,
                                 std::optional<std::vector<FichierSelectionne>> iSelection) {
    CanalLog canal;
    ExtractionSecurisee extracteur;
    auto consommateur = consommateurTarballInc(iDossier, iCarte, false, std::move(iSelection), 0, canal, extracteur);
    SortiePipe sortie(consommateur.flux, consommateur.trous);
    std::thread thread(consommateur.corps);
    try {
        for (std::size_t i = 0; i < iSegments.size(); ++i) {
            if (!iPerdus.contains(i)) {
                sortie.ecrire(Octets(vueOctets(iSegments[i]).begin(), vueOctets(iSegments[i]).end()));
                continue;
            }
            // A lost segment is declared by its exact length, so that the positions of the bytes
            // after it stay right: losing segment 1 of 1048576 bytes still puts segment 2 at
            // 2097152.
            EXPECT_TRUE(sortie.signalerTrou(static_cast<std::int64_t>(iSegments[i].size()),
                                            {SegmentPerdu{.numero = static_cast<std::int64_t>(i),
                                                          .id = "seg-" + std::to_string(i),
                                                          .blocsManquants = Json::array({0, 1, 2, 3}),
                                                          .erreur = nullptr}}));
        }
    } catch (const std::exception&) {
        // The consumer stopped reading: its own error is in the slot.
    }
    sortie.fermer();
    thread.join();
    return {.erreur = consommateur.flux->accCapsuleExp()->lire(), .fichiers = consommateur.controleur->erreursFichiers()};
}

}  // namespace

// The members whose header or data lie, even in part, in the lost segments.
std::set<std::string> membresTouches(const std::vector<std::string>& iSegments, const std::set<std::size_t>& iPerdus,
                                     std::map<std::string, std::pair<std::int64_t, std::int64_t>>* oDonnees = nullptr) {
    std::string binaire;
    std::vector<std::pair<std::int64_t, std::int64_t>> plages;
    for (std::size_t i = 0; i < iSegments.size(); ++i) {
        // The size before appending is the segment's start, so each range is half-open: [start,
        // start + length).
        if (iPerdus.contains(i))
            plages.emplace_back(binaire.size(), binaire.size() + iSegments[i].size());
        binaire += iSegments[i];
    }
    struct archive* archive = archive_read_new();
    archive_read_support_format_tar(archive);
    archive_read_open_memory(archive, binaire.data(), binaire.size());
    std::set<std::string> oTouches;
    archive_entry* entree = nullptr;
    // ARCHIVE_EOF is positive and passes this test too, so the end of the archive also enters the
    // body, with an entry that has no name.
    while (archive_read_next_header(archive, &entree) >= ARCHIVE_WARN) {
        // debut is where the member's headers begin, extended ones included; once they are read,
        // the filter position is the first data byte. fin leaves out the padding up to the next
        // 512-byte block, so a loss confined to it touches no member.
        const std::int64_t debut = archive_read_header_position(archive);
        const std::int64_t donnees = archive_filter_bytes(archive, 0);
        const std::int64_t fin = donnees + archive_entry_size(entree);
        const char* texte = archive_entry_pathname_utf8(entree);
        // The UTF-8 form is null when the name cannot be converted; the raw name is then used.
        if (texte == nullptr) texte = archive_entry_pathname(entree);
        const std::string nom = texte ? texte : "";
        if (nom.empty()) continue;  // the end of the archive
        if (oDonnees) (*oDonnees)[nom] = {donnees, fin};
        // Two half-open ranges overlap when each starts before the other ends. A member at 100 to
        // 200 is not touched by a loss of 200 to 300, because 200 < 200 is false.
        for (const auto& [a, b] : plages)
            if (debut < b && a < fin) oTouches.insert(nom);
    }
    archive_read_free(archive);
    return oTouches;
}

TEST(RestaurationAvecSegmentsPerdus, LaLectureReprendAuMembreSuivantEtNommeLesFichiersPerdus) {
    ASSERT_TRUE(kLocaleUtf8);
    test::DossierTemp temp;
    // A large file, one of whose segments lies wholly in its data, and small files whose headers
    // lie in the other lost segments (the first, one in the middle, the last with the archive's end).
    std::string gros(3 * kMio + 100, '\0');
    // A fixed pattern that repeats every 251 bytes: 0, 138, 25, 163 and so on. As 251 does not
    // divide 1048576, a segment written one place off would change the content and fail the
    // comparison.
    for (std::size_t i = 0; i < gros.size(); ++i) gros[i] = static_cast<char>(i * 7919 % 251);
    Arbre fichiers{{"gros.bin", gros}};
    // Sizes run from 9000 to 9399 bytes and the letter cycles through a to z, so neighbouring
    // files differ in both and a mix-up would show.
    for (int i = 0; i < 400; ++i) fichiers["petits/" + std::to_string(1000 + i)] = std::string(9000 + i, static_cast<char>('a' + i % 26));
    for (const auto& [chemin, contenu] : fichiers) test::ecrire(temp / "source" / chemin, contenu);
    const auto version = test::sauvegarderVersion(temp / "source", test::carteVide());
    const auto carte = CarteSauvegarde::chargerDict(version.carte);
    const auto& segments = version.binaires.at(0);
    ASSERT_GT(segments.size(), 6u);
    const auto tout = calculFichiersRestauration(carte, std::nullopt).groupes.at(0).at(0);
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> donnees;
    membresTouches(segments, {}, &donnees);
    const auto [debutGros, finGros] = donnees.at("gros.bin");
    // The segment that holds the middle of the data. For example, data from 1024 to 3146852 has
    // its middle at 1573938, which divided by 1048576 gives segment 1.
    const std::size_t dansGros = static_cast<std::size_t>((debutGros + finGros) / 2) / segments[0].size();
    // Makes sure that no other member lies, even in part, in that segment.
    ASSERT_EQ(membresTouches(segments, {dansGros}), std::set<std::string>{"gros.bin"});

    // The ternary picks 5 when 4 is already dansGros, so that the third case does not strike the
    // segment of the first one.
    for (const auto& perdusCas : std::vector<std::set<std::size_t>>{
             {dansGros}, {0}, {dansGros == 4 ? 5u : 4u, segments.size() - 1}}) {
        for (const bool avecSelection : {true, false}) {
            const std::string cas = "segments " + Codec::encoder(Json(perdusCas)) + (avecSelection ? "" : ", rejeu");
            // A folder of its own for each case, so nothing left by one can pass for a file
            // restored by another; the hash keeps the label's punctuation out of the path.
            const fs::path dossier = temp / std::to_string(std::hash<std::string>{}(cas));
            fs::create_directories(dossier);
            const auto resultat = restaurerAvecTrous(dossier, carte, segments, perdusCas,
                                                     avecSelection ? std::optional(tout) : std::nullopt);
            ASSERT_FALSE(resultat.erreur) << cas << " : " << test::titreErreur([&] { std::rethrow_exception(resultat.erreur); });
            std::set<std::string> perdus;
            for (const auto& erreur : resultat.fichiers) {
                EXPECT_EQ(erreur.cat_erreur, "segmentPerdu") << cas;
                for (const auto& segment : erreur.erreur.at("segments_perdus")) {
                    EXPECT_TRUE(perdusCas.contains(segment.at("numero_segment").get<std::size_t>())) << cas;
                    EXPECT_EQ(segment.at("blocs_manquants"), Json::array({0, 1, 2, 3}));
                }
                perdus.insert(erreur.fichier.generic_string());
            }
            // Exactly the files the lost bytes touch are reported, and absent; every other one is
            // restored whole; no partial file is left.
            EXPECT_EQ(perdus, membresTouches(segments, perdusCas)) << cas;
            const auto restaures = test::contenus(dossier);
            for (const auto& [chemin, contenu] : fichiers) {
                if (perdus.contains(chemin))
                    EXPECT_FALSE(restaures.contains(chemin)) << cas << " " << chemin;
                else
                    EXPECT_EQ(restaures.count(chemin) ? restaures.at(chemin) : "absent", contenu) << cas << " " << chemin;
            }
            // The sums match only if the folder holds no extra file, such as a partial one under
            // another name.
            EXPECT_EQ(restaures.size() + perdus.size(), fichiers.size()) << cas;
        }
    }
}

TEST(RestaurationAvecSegmentsPerdus, UneArchiveStockeeNeTrompePasLaReprise) {
    ASSERT_TRUE(kLocaleUtf8);
    test::DossierTemp temp;
    // A stored tar whose second member has the name and size of a real file but another content:
    // the reading that starts again after a segment lost in its first member meets that header.
    const fs::path interne = test::archivePython(temp.chemin(), R"(
import os
with tarfile.open(sortie, 'w', format=tarfile.PAX_FORMAT) as t:
    for nom, donnees in [('bourrage', os.urandom(2621440)), ('cible.txt', b'Y' * 5000)]:
        i = tarfile.TarInfo(nom)
        i.size = len(donnees)
        t.addfile(i, io.BytesIO(donnees))
)");
    // The tar is stored as an ordinary file, so its inner headers lie in the data of the outer
    // member archive.tar.
    test::ecrire(temp / "source/archive.tar", test::lireFichier(interne));
    // Same name and length as the inner cible.txt, but X instead of Y: the content tells which one
    // was restored.
    test::ecrire(temp / "source/cible.txt", std::string(5000, 'X'));
    test::ecrire(temp / "source/autre.txt", "autre");
    const auto version = test::sauvegarderVersion(temp / "source", test::carteVide());
    const auto carte = CarteSauvegarde::chargerDict(version.carte);
    const auto& segments = version.binaires.at(0);
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> donnees;
    membresTouches(segments, {}, &donnees);
    // The segment of the stored tar's header: the reading starts again by searching inside its data.
    const auto perdu = static_cast<std::size_t>(donnees.at("archive.tar").first / static_cast<std::int64_t>(segments[0].size()));
    const auto touches = membresTouches(segments, {perdu});
    ASSERT_TRUE(touches.contains("archive.tar"));
    // archive.tar is left out since it was just asserted lost. The small files are expected unless
    // their own bytes share the lost segment, in which case they are removed.
    Arbre attendu{{"cible.txt", std::string(5000, 'X')}, {"autre.txt", "autre"}};
    for (const auto& chemin : touches) attendu.erase(chemin);

    const auto tout = calculFichiersRestauration(carte, std::nullopt).groupes.at(0).at(0);
    for (const bool avecSelection : {true, false}) {
        const fs::path dossier = temp / (avecSelection ? "selection" : "rejeu");
        fs::create_directories(dossier);
        const auto resultat = restaurerAvecTrous(dossier, carte, segments, {perdu},
                                                 avecSelection ? std::optional(tout) : std::nullopt);
        ASSERT_FALSE(resultat.erreur) << test::titreErreur([&] { std::rethrow_exception(resultat.erreur); });
        std::set<std::string> perdus;
        for (const auto& fichier : resultat.fichiers) perdus.insert(fichier.fichier.generic_string());
        EXPECT_EQ(perdus, touches);
        // If the inner header were taken for a member of the outer archive, cible.txt could hold Y
        // instead of X and this comparison would fail.
        EXPECT_EQ(test::contenus(dossier), attendu);
    }
}
