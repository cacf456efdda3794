// Writes a compatibility fixture: one small folder backed up by this build in each encryption
// format, as the storage targets keep its blocks and the central server describes it. Run once
// per change of format by ecrire_fixture.sh; a fixture already written is never rewritten.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>

#include "cible/persistance_locale.hpp"
#include "commun/codec.hpp"
#include "crypto/adaptateur_chiffrement.hpp"
#include "crypto/chiffrement_indirect.hpp"
#include "crypto/codec_box_nacl.hpp"
#include "crypto/condensat.hpp"
#include "crypto/trousseau.hpp"
#include "outils/outils_test.hpp"
#include "sauvegarde/conditionnement.hpp"
#include "sauvegarde/segment.hpp"
// The backup side's producer and tar controller, driven as the upload loop drains them.
#include "unit/restauration/aide_restauration.cpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

// One target is made per block, kK + kParite = 8 in all, and stockerSegments picks targets by
// block number, so packaging must not yield more blocks per segment than this sum.
constexpr int kK = 5;
constexpr int kParite = 3;
// The smallest segments the provider makes; the large text file spans two of them.
constexpr std::size_t kTailleSegments = 1048576;

// The key ring is shared with the store built on it, so both use the same keys. The store stays
// null until the ring has its key.
struct Cible {
    std::string id;
    std::shared_ptr<Trousseau> trousseau;
    std::unique_ptr<StockageBlocsLocal> magasin;
};

// Copies the bytes, so packaging works on its own buffer and the same source strings can serve for
// the next volume.
Octets octetsDe(const std::string& iTexte) {
    const auto vue = vueOctets(iTexte);
    return Octets(vue.begin(), vue.end());
}

// The segments of a binary, packaged and stored on the targets (block i on target i), described
// as the central server answers them.
Json stockerSegments(const std::vector<std::string>& iSegments, const std::string& iPrefixe,
                     const AdaptateurChiffrement& iAdaptateur, bool iCompression, std::vector<Cible>& ioCibles) {
    Json oSegments = Json::array();
    for (std::size_t n = 0; n < iSegments.size(); ++n) {
        Segment segment(octetsDe(iSegments[n]));
        Conditionnement::executer(segment, kK, kParite, iAdaptateur, iCompression);
        const std::string id = iPrefixe + "-seg" + std::to_string(n);
        Json blocs = Json::array();
        // The index i is used unchecked on both lists: ioCibles needs at least as many entries as
        // the segment has blocks.
        for (std::size_t i = 0; i < segment.accBlocs().size(); ++i) {
            const Bloc& bloc = segment.accBlocs()[i];
            // The digest given to the store is repeated in the block's description below, which
            // ties the two together. The last argument reads, for example,
            // "fernet-bin0-seg1-bloc3".
            ioCibles[i].magasin->stockerBloc(bloc.accCondensat(), bloc.accBinaire(), id + "-bloc" + std::to_string(i));
            // The blocks go straight to disk and no server listens here, so id_cible is what
            // locates a block: it is also the name of the target's folder under "cibles".
            blocs.push_back(Json{{"adresse", "127.0.0.1"},
                                 {"port_stockage", 0},
                                 {"id_cible", ioCibles[i].id},
                                 {"autorisation", ""},
                                 {"condensat", bloc.accCondensat()},
                                 {"taille", bloc.accTaille()}});
        }
        // Read after packaging, and only while the segment lives, as this is a reference. A
        // missing key makes at() throw, which fails the test instead of leaving a gap in the
        // description.
        const Json& meta = segment.accMetadonnees();
        oSegments.push_back(Json{{"id", id},
                                 {"condensat", meta.at("condensat")},
                                 {"taille", meta.at("taille")},
                                 {"format_parite", meta.at("format_parite")},
                                 {"format_chiffrement", meta.at("format_chiffrement")},
                                 {"format_compression", meta.at("format_compression")},
                                 {"quantite_parite", meta.at("quantite_parite")},
                                 {"blocs", std::move(blocs)}});
    }
    return oSegments;
}

// Building the description also stores the blocks, through stockerSegments, so each call writes to
// the targets. The caller passes the sender's public key as iSignature for all formats, fernet
// included.
Json binaire(const std::string& iId, const std::vector<std::string>& iSegments, const Json& iMetaChiffrement,
             const Json& iSignature, const AdaptateurChiffrement& iAdaptateur, bool iCompression,
             std::vector<Cible>& ioCibles) {
    // The size counts the segments as given, before compression and encryption, unlike the size in
    // each block's description.
    std::int64_t taille = 0;
    for (const auto& s : iSegments) taille += static_cast<std::int64_t>(s.size());
    return Json{{"id", iId},
                {"source", iId},
                {"taille", taille},
                {"signature_exp", iSignature},
                {"meta_chiffrement", iMetaChiffrement},
                {"segments", stockerSegments(iSegments, iId, iAdaptateur, iCompression, ioCibles)}};
}

// The last segment may be shorter, and an empty text gives no segment at all. A text of 2500000
// bytes gives segments of 1048576, 1048576 and 402848 bytes.
std::vector<std::string> decouper(const std::string& iTexte) {
    std::vector<std::string> oSegments;
    for (std::size_t i = 0; i < iTexte.size(); i += kTailleSegments) oSegments.push_back(iTexte.substr(i, kTailleSegments));
    return oSegments;
}

// The tree mixes an empty file, names outside ASCII, nested folders, binary data and a file larger
// than a segment.
void ecrireSource(const fs::path& iDossier) {
    test::ecrire(iDossier / "lisez-moi.txt", "Olvex compatibility fixture.\n");
    test::ecrire(iDossier / "vide", "");
    test::ecrire(iDossier / "é/ünïcode 文字.txt", "données accentuées\n");
    std::string binaire;
    // The cast keeps the low 8 bits of the shifted product, so the bytes run 0, 239, 222 and so
    // on. They depend on i alone and come out the same at each run.
    for (std::size_t i = 0; i < 21000; ++i) binaire += static_cast<char>((i * 2654435761u) >> 11);
    test::ecrire(iDossier / "sous/profond/binaire.bin", binaire);
    // Compressible, so that the fixture stays small although it spans two segments.
    std::string texte;
    // The size is tested before each line is added, so the text ends with a whole line, at 1118576
    // bytes or slightly more. A numbered heading comes every 64 lines: "section 0" at i = 0,
    // "section 1" at i = 64.
    for (int i = 0; texte.size() < kTailleSegments + 70000; ++i)
        texte += (i % 64 == 0 ? "section " + std::to_string(i / 64) + "\n" : "") + "une ligne d'un texte qui se répète\n";
    test::ecrire(iDossier / "sous/texte.txt", texte);
}

}  // namespace

TEST(FixtureCompatibilite, Ecrire) {
    // The output folder comes from the environment, and a run without it fails instead of being
    // skipped.
    const char* variable = std::getenv("OLVEX_FIXTURE_SORTIE");
    ASSERT_NE(variable, nullptr) << "OLVEX_FIXTURE_SORTIE donne le dossier de la fixture à écrire";
    const fs::path sortie(variable);
    // As the program's entry point does: archive names are UTF-8.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    // Only existence is tested, so a folder left by an interrupted run stops the next one too.
    ASSERT_FALSE(fs::exists(sortie)) << "une fixture déjà écrite n'est jamais réécrite : " << sortie;

    // The backed-up files are not kept (the large one would weigh too much), only their size and
    // SHA-256, a digest this program's own settings cannot change.
    test::DossierTemp source;
    ecrireSource(source.chemin());
    Json attendu = Json::object();
    for (const auto& [chemin, contenu] : test::contenus(source.chemin()))
        attendu[chemin] = Json{{"taille", contenu.size()}, {"sha256", CondensatSHA256Hex.condensatTxt(contenu)}};
    fs::create_directories(sortie);
    test::ecrireFichier(sortie / "attendu.json", Codec::encoder_humain(attendu));
    const auto version = test::sauvegarderVersion(source.chemin(), test::carteVide(), kTailleSegments, 40000);
    // These two checks guard the choice of source files and sizes: a change to either must still
    // give several binaries, and one binary of several segments.
    ASSERT_GE(version.binaires.size(), 2u) << "la version doit tenir en plusieurs binaires";
    ASSERT_TRUE(std::any_of(version.binaires.begin(), version.binaires.end(),
                            [](const auto& b) { return b.size() >= 2; }))
        << "un binaire au moins doit tenir en plusieurs segments";
    test::ecrireFichier(sortie / "carte.json", Codec::encoder_humain(version.carte));
    // The same encoded text goes to carte.json in clear and, cut and encrypted, into each volume's
    // companion binary.
    const std::string texteCarte = Codec::encoder_humain(version.carte);

    // The three volumes share this ring. Its key is random and cannot be made again, so it is
    // added before the adapters are built and written out with the fixture.
    Trousseau utilisateur;
    utilisateur.ajouterCleAleatoire();
    test::ecrireFichier(sortie / "trousseau_utilisateur.txt", utilisateur.serialiserBase());
    const auto expediteur = CodecBoxNaCl::genCleExpediteur();

    std::vector<Cible> cibles;
    for (int i = 0; i < kK + kParite; ++i) {
        // The order matters: the ring gets its key, is written to trousseau.txt, then is handed to
        // the store, so the saved key is the one the store was given.
        Cible cible{.id = "cible-" + std::to_string(i), .trousseau = std::make_shared<Trousseau>(), .magasin = nullptr};
        cible.trousseau->ajouterCleAleatoire();
        test::ecrire(sortie / "cibles" / cible.id / "trousseau.txt", cible.trousseau->serialiserBase());
        cible.magasin = std::make_unique<StockageBlocsLocal>(sortie / "cibles" / cible.id / "stockage", cible.trousseau);
        cibles.push_back(std::move(cible));
    }

    const AdaptateurFernet fernet(utilisateur);
    const AdaptateurNaCl nacl(utilisateur.nacl().clePub(), expediteur.clePrv()->vue(), FormatsChiffrement::naclBoxBin);
    // The adapter and its metadata come from the same call and must stay paired: the metadata is
    // written with each binary this adapter encrypts.
    const auto indirect = genererChiffrementIndirect(utilisateur.nacl(), expediteur.clePrv()->vue(), "");
    // The adapter is held by reference, so the adapters, and the indirect result that owns its
    // own, must outlive the list of volumes.
    struct Volume {
        std::string nom;
        const AdaptateurChiffrement& adaptateur;
        Json metaChiffrement;
        bool compression;
    };
    // The name goes into the volume, binary and segment identifiers and the output file name, so
    // it must be unique. A null metaChiffrement is written as JSON null.
    const std::vector<Volume> volumes{{"fernet", fernet, nullptr, true},
                                      {"nacl", nacl, nullptr, true},
                                      {"indirect", *indirect.adaptateur, indirect.metaChiffrement, true}};
    // The volumes hold the same content and share the eight targets, so each target's store
    // gathers blocks from all three formats.
    for (const auto& v : volumes) {
        Json composition{{"id_volume", "volume-" + v.nom},
                         {"nom_volume", v.nom},
                         {"numero", 0},
                         {"horodatage", "2027-01-02T09:30:00+00:00"},
                         {"mode_sauvegarde", "Tar_Incremental"},
                         {"erreurs_partielles", false},
                         {"principaux", Json::array()},
                         {"compagnons", Json::array()}};
        for (std::size_t b = 0; b < version.binaires.size(); ++b)
            composition["principaux"].push_back(binaire(v.nom + "-bin" + std::to_string(b), version.binaires[b],
                                                        v.metaChiffrement, expediteur.clePubSerSimple(), v.adaptateur,
                                                        v.compression, cibles));
        // The map is cut here, whereas the main binaries already come as lists of segments from
        // sauvegarderVersion.
        composition["compagnons"].push_back(binaire(v.nom + "-carte", decouper(texteCarte), v.metaChiffrement,
                                                    expediteur.clePubSerSimple(), v.adaptateur, v.compression, cibles));
        // Written last, once the blocks it describes are stored, for example as
        // volumes/indirect.json.
        test::ecrire(sortie / "volumes" / (v.nom + ".json"), Codec::encoder_humain(composition));
    }
}

}  // namespace olvex
