/*
 * Checks the archive of segments already stored, which maps a digest to descriptions: an
 * identifier given by the central server or a metadata object. Loading reads one JSON line per
 * description, and asking for a digest takes its latest description out, so none is handed out
 * twice. New descriptions are appended to the file for a later run. Two filters discard what the
 * server no longer knows or did not reserve, and have to run before anything is handed out. When
 * the file cannot be read or written, the archive empties itself without raising.
 */
#include "sauvegarde/archive_segments.hpp"

#include <gtest/gtest.h>

#include <string>

#include "outils/outils_test.hpp"

namespace olvex {
namespace {

// Both objects carry the same digest and differ in size and proofs, so they can share a key in the
// archive and still be told apart. The key of the line is what counts: kMeta2 is also filed under
// d3.
const Json kMeta1{{"condensat", "d1"}, {"taille", 10}, {"preuves_blocs", {"p"}}};
const Json kMeta2{{"condensat", "d1"}, {"taille", 11}};

// A line is an object with a single member, the digest. It goes through the encoder, since the
// tests compare the file with these lines byte for byte.
std::string ligne(const std::string& iCondensat, const Json& iDescription) {
    return Codec::encoder(Json{{iCondensat, iDescription}}) + "\n";
}

TEST(ArchiveSegments, ChargementDoublonsEtDistribution) {
    test::DossierTemp dossier;
    const auto chemin = dossier / "archive-vol-3.txt";
    test::ecrireFichier(chemin, ligne("d1", "id-1") + ligne("d1", "id-1") + ligne("d1", kMeta1) + ligne("d2", "id-2"));
    ArchiveSegments archive(chemin);
    archive.charger();
    ASSERT_FALSE(archive.estVide());
    // The most recent description of a digest comes first; an exact repeat was skipped.
    EXPECT_EQ(archive.segmentDepuisCondensat("d1"), kMeta1);
    // The previous call removed kMeta1, which uncovers the older id-1. The next call finds
    // nothing, because the repeated line was stored once.
    EXPECT_EQ(archive.segmentDepuisCondensat("d1"), Json("id-1"));
    EXPECT_EQ(archive.segmentDepuisCondensat("d1"), std::nullopt);
    EXPECT_EQ(archive.segmentDepuisCondensat("inconnu"), std::nullopt);

    // What was handed out is not written again; a new description is appended.
    archive.enregistrerMetaSegment("d1", kMeta1);
    archive.enregistrerMetaSegment("d3", kMeta2);
    // The first four lines are untouched, repeat included: loading skips a duplicate in memory
    // without rewriting the file. Only the line for d3 is new.
    EXPECT_EQ(test::lireFichier(chemin), ligne("d1", "id-1") + ligne("d1", "id-1") + ligne("d1", kMeta1) +
                                             ligne("d2", "id-2") + ligne("d3", kMeta2));

    // A second object reads the file again, which proves that d3 was written and not just kept in
    // memory.
    ArchiveSegments relue(chemin);
    relue.charger();
    EXPECT_EQ(relue.segmentDepuisCondensat("d3"), kMeta2);
}

TEST(ArchiveSegments, SegmentsLibres) {
    test::DossierTemp dossier;
    const auto chemin = dossier / "archive.txt";
    test::ecrireFichier(chemin, ligne("d1", "id-perdu") + ligne("d1", kMeta1) + ligne("d2", "id-2"));
    ArchiveSegments archive(chemin);
    archive.charger();
    // id-perdu is missing from this list, so the purge removes it; d4 is listed but not in the
    // file, so it can only come from the loading that follows.
    const Json libres = Json::parse(R"([{"condensat": "d2", "id": "id-2"}, {"condensat": "d4", "id": "id-4"}])");
    archive.purgerSegmentsInconnus(libres);
    // Entries of the SC without an identifier or a digest are ignored.
    archive.chargerDepuisIdCondensat(Json::parse(R"([{"condensat": "d2", "id": "id-autre"}, {"condensat": "d5"},
                                                    {"id": 7, "condensat": "d6"}, 3,
                                                    {"condensat": "d4", "id": "id-4"}])"));
    // The entry for d5 has no identifier, the one for d6 has a number in its place, and the bare 3
    // is not even an object.
    EXPECT_EQ(archive.segmentDepuisCondensat("d5"), std::nullopt);
    EXPECT_EQ(archive.segmentDepuisCondensat("d6"), std::nullopt);
    // Objects stay, identifiers the SC no longer lists go; known digests keep their entries.
    EXPECT_EQ(archive.segmentDepuisCondensat("d1"), kMeta1);
    EXPECT_EQ(archive.segmentDepuisCondensat("d1"), std::nullopt);
    // d2 was already known from the file, so id-autre was not added, neither in front of id-2 nor
    // behind it.
    EXPECT_EQ(archive.segmentDepuisCondensat("d2"), Json("id-2"));
    EXPECT_EQ(archive.segmentDepuisCondensat("d2"), std::nullopt);
    EXPECT_EQ(archive.segmentDepuisCondensat("d4"), Json("id-4"));
    // An answer of the wrong shape, an object instead of an array, is tolerated.
    EXPECT_NO_THROW(archive.purgerSegmentsInconnus(Json::object()));
}

TEST(ArchiveSegments, SegmentsReservesSeulement) {
    test::DossierTemp dossier;
    const auto chemin = dossier / "archive.txt";
    test::ecrireFichier(chemin, ligne("d1", kMeta1) + ligne("d1", kMeta2) + ligne("d2", "id-2") + ligne("d3", kMeta2));
    ArchiveSegments archive(chemin);
    archive.charger();
    // Counts the objects: two under d1 and one under d3. The identifier of d2 is not a description
    // to submit.
    EXPECT_EQ(archive.segmentsDecrits().size(), 3u);
    // Descriptions the central server did not reserve are never handed out; identifiers stay.
    archive.garderSegmentsReserves({Codec::encoder(kMeta1)});
    EXPECT_EQ(archive.segmentDepuisCondensat("d1"), kMeta1);
    // kMeta2 was the latest under d1, but it was not in the reserved set; the older kMeta1 came
    // out in its place.
    EXPECT_EQ(archive.segmentDepuisCondensat("d1"), std::nullopt);
    EXPECT_EQ(archive.segmentDepuisCondensat("d2"), Json("id-2"));
    EXPECT_EQ(archive.segmentDepuisCondensat("d3"), std::nullopt);
}

// Nothing about the archive file ever raises: the archive is disregarded instead.
TEST(ArchiveSegments, FichiersDefectueux) {
    test::DossierTemp dossier;
    struct Cas {
        const char* nom;
        std::string contenu;
    };
    // Each content starts with a valid line for d1, yet the archive must end up empty: one bad
    // line discards the whole file, unlike the archive of binaries, which drops bad lines singly.
    const Cas cas[] = {
        {"ligne coupée", ligne("d1", "id-1") + "{\"d2\": \"id"},
        {"deux membres", ligne("d1", "id-1") + R"({"a": "x", "b": "y"})" + "\n"},
        {"description numérique", ligne("d1", "id-1") + R"({"a": 3})" + "\n"},
        {"pas de l'UTF-8", ligne("d1", "id-1") + "\xff\xfe\n"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        test::ecrireFichier(dossier / "archive.txt", c.contenu);
        ArchiveSegments archive(dossier / "archive.txt");
        EXPECT_NO_THROW(archive.charger());
        EXPECT_TRUE(archive.estVide());
    }

    ArchiveSegments absente(dossier / "absente.txt");
    EXPECT_NO_THROW(absente.charger());
    EXPECT_TRUE(absente.estVide());

    // A folder in place of the file: the write fails and the archive empties.
    test::ecrireFichier(dossier / "bonne.txt", ligne("d1", "id-1"));
    ArchiveSegments archive(dossier / "bonne.txt");
    archive.charger();
    std::filesystem::remove(dossier / "bonne.txt");
    std::filesystem::create_directory(dossier / "bonne.txt");
    // The folder makes the append fail after a successful load, so d1, held in memory until then,
    // goes as well.
    EXPECT_NO_THROW(archive.enregistrerMetaSegment("d2", "id-2"));
    EXPECT_TRUE(archive.estVide());

    // With no path at all, loading and recording must still be harmless to call.
    ArchiveSegments sansFichier(std::nullopt);
    EXPECT_NO_THROW(sansFichier.charger());
    EXPECT_NO_THROW(sansFichier.enregistrerMetaSegment("d1", "id-1"));
}

}  // namespace
}  // namespace olvex
