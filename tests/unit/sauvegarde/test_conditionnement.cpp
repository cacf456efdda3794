/*
 * Packages backup segments by optional compression, encryption and splitting into data and parity
 * blocks, then undoes those steps as a restore would. Chiffrement couples an encryption adapter
 * with the function that opens its output, and reconstituer goes from chosen blocks back to the
 * encrypted bytes, which are then decrypted and, if needed, decompressed. CaptureTraces hooks the
 * process-wide logger so that the tests can read what was logged. Further tests cover the
 * self-check on damaged blocks, the rebuilding of lost blocks, the release of block bytes once a
 * storage proof is recorded, and the dictionary forms of MetaBinaire.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>

#include "commun/probleme.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"
#include "crypto/adaptateur_chiffrement.hpp"
#include "crypto/codec_box_nacl.hpp"
#include "crypto/codec_fernet.hpp"
#include "crypto/condensat.hpp"
#include "crypto/trousseau.hpp"
#include "sauvegarde/conditionnement.hpp"
#include "sauvegarde/meta_binaire.hpp"
#include "sauvegarde/reconstitution_segment.hpp"

using namespace olvex;

namespace {

// A keyring older than key derivation: its root key is the Fernet key, so no Argon2id run.
constexpr std::string_view kLigneTrousseau =
    "Random32.RootKey AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8= 6.18.49 2020-01-01T00:00:00+01:00";

// Opens what an adapter encrypted: the restore side's view of a segment.
struct Chiffrement {
    std::unique_ptr<AdaptateurChiffrement> adaptateur;
    // Carries its own key material, so it can open a segment without going through the adapter.
    std::function<Octets(VueOctets)> dechiffrer;
};

Chiffrement fernet() {
    Trousseau trousseau;
    trousseau.remplirDepuisBase(kLigneTrousseau);
    // The key is copied out and captured by value because the keyring is a local that is gone when
    // the returned lambda runs.
    auto cle = *trousseau.cleRacine();
    return {std::make_unique<AdaptateurFernet>(trousseau),
            [cle](VueOctets iChiffre) { return CodecFernet(cle).dechiffrer(iChiffre, "segment"); }};
}

Chiffrement nacl() {
    // Two key pairs are needed: the adapter seals with the recipient's public key and the sender's
    // private key, and opening uses the recipient's codec with the sender's public key. The lambda
    // shares ownership of both codecs, which keeps them alive after this function returns.
    auto destinataire = std::make_shared<CodecBoxNaCl>(CodecBoxNaCl::genCleExpediteur());
    auto expediteur = std::make_shared<CodecBoxNaCl>(CodecBoxNaCl::genCleExpediteur());
    return {std::make_unique<AdaptateurNaCl>(destinataire->clePub(), expediteur->clePrv()->vue()),
            [=](VueOctets iChiffre) { return destinataire->dechiffrer(iChiffre, expediteur->clePub(), "segment"); }};
}

Octets aleatoire(std::size_t iTaille, unsigned iGraine) {
    std::mt19937 gen(iGraine);
    Octets octets(iTaille);
    for (auto& o : octets) o = static_cast<std::byte>(gen());
    return octets;
}

Octets texte(std::size_t iTaille) {
    Octets octets(iTaille);
    // The pattern is 17 characters long, so the modulo never reaches the terminating null. Its
    // repetition makes the text compress well, unlike the output of aleatoire.
    for (std::size_t i = 0; i < iTaille; ++i) octets[i] = static_cast<std::byte>("Olvex sauvegarde "[i % 17]);
    return octets;
}

Octets decompresser(VueOctets iFlux, std::size_t iTaille) {
    Octets sortie(iTaille);
    // In and out parameter: uncompress reads it as the room available and replaces it with the
    // length written. iTaille must therefore be at least the clear size, otherwise the call does
    // not return Z_OK. The stream expected here has a zlib header, although the metadata names the
    // format Gzip.
    uLongf taille = iTaille;
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(sortie.data()), &taille,
                         reinterpret_cast<const Bytef*>(iFlux.data()), iFlux.size()),
              Z_OK);
    sortie.resize(taille);
    return sortie;
}

std::vector<std::string> cles(const Json& iObjet) {
    std::vector<std::string> resultat;
    // Keys come out in iteration order, so comparing the result with a list checks the order of
    // the keys as well as their presence.
    for (const auto& [cle, valeur] : iObjet.items()) resultat.push_back(cle);
    return resultat;
}

template <typename Fonction>
void attendreErreur(Fonction iAppel, TypeErreur iType, std::optional<CodeErreur> iCode = std::nullopt) {
    try {
        iAppel();
        ADD_FAILURE() << "aucune erreur levée";
    } catch (const Probleme& e) {
        EXPECT_EQ(e.accTypeRacine(), iType) << e.versTexte();
        // Without a code, only the root type of the error is checked.
        if (iCode) {
            EXPECT_TRUE(e.correspondAuCode(*iCode)) << e.versTexte();
        }
    }
}

// Records written by the process's logger while it lives.
class CaptureTraces {
public:
    // The logger is shared by the whole process and its sink list is changed without a lock, so no
    // other thread may be logging while a capture is created or destroyed.
    CaptureTraces() : mPuits(std::make_shared<spdlog::sinks::ostream_sink_mt>(mFlux)) {
        traces::traceur()->sinks().push_back(mPuits);
        // The previous level is kept for the destructor, then replaced by kInfo so that the
        // informational records the tests look for reach the sink.
        mNiveau = traces::traceur()->level();
        traces::traceur()->set_level(traces::kInfo);
    }
    ~CaptureTraces() {
        auto& puits = traces::traceur()->sinks();
        // The sink writes to mFlux, which dies with this object; left in the list, it would make
        // the next log call use a destroyed stream. Removing by pointer keeps the other sinks.
        puits.erase(std::remove(puits.begin(), puits.end(), mPuits), puits.end());
        traces::traceur()->set_level(mNiveau);
    }
    std::string texte() const { return mFlux.str(); }

private:
    // Must stay declared before mPuits: members are built in declaration order and the sink keeps
    // a reference to this stream.
    std::ostringstream mFlux;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> mPuits;
    spdlog::level::level_enum mNiveau;
};

// The segment's encrypted bytes from k of its blocks, as the restore side rebuilds them.
Octets reconstituer(const Segment& iSegment, int iK, std::vector<int> iIndexes) {
    const auto& meta = iSegment.accMetadonnees();
    const int m = static_cast<int>(iSegment.accBlocs().size());
    std::vector<BlocIndexe> blocs;
    for (int i : iIndexes) blocs.push_back({i, iSegment.accBlocs()[static_cast<std::size_t>(i)].accBinaire()});
    const auto taille = meta["taille"].get<std::size_t>();
    // The padding is not stored but derived: block size times k, less the encrypted size. With
    // k=5, blocks of 1,677,737 bytes and a size of 8,388,681, it is 8,388,685 - 8,388,681 = 4.
    // iIndexes must not be empty, since the first block supplies the size.
    return decoder(iK, m, blocs, iK * blocs.front().octets.size() - taille);
}

}  // namespace

TEST(Conditionnement, AllerRetour) {
    struct Cas {
        const char* nom;
        std::function<Chiffrement()> chiffrement;
        std::string_view format;
        bool compression;
        Octets brut;
        int k;
        int parite;
    };
    std::vector<Cas> cas;
    cas.push_back({"Fernet", fernet, "Cryptography.Fernet.Bin", false, aleatoire(100'003, 1), 5, 3});
    cas.push_back({"Fernet compressé", fernet, "Cryptography.Fernet.Bin", true, texte(100'003), 5, 3});
    cas.push_back({"NaCl compressé", nacl, "NaCl.Box.Bin", true, texte(5000), 3, 2});
    cas.push_back({"NaCl sans parité", nacl, "NaCl.Box.Bin", false, aleatoire(1000, 2), 4, 0});
    // Even an empty segment gives blocks with content, because a Fernet token adds its own fields
    // and cipher padding around the data.
    cas.push_back({"segment vide", fernet, "Cryptography.Fernet.Bin", false, {}, 5, 3});

    for (auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // Copied first, since moving c.brut into the segment gives up the only other copy and the
        // comparisons below need it.
        const auto brut = c.brut;
        const auto chiffrement = c.chiffrement();
        Segment segment(std::move(c.brut));
        EXPECT_EQ(segment.accCondensat(), CondensatDonnees.condensatTxt(brut));
        EXPECT_EQ(segment.estVide(), brut.empty());

        CaptureTraces capture;
        Conditionnement::executer(segment, c.k, c.parite, *chiffrement.adaptateur, c.compression);

        const auto& meta = segment.accMetadonnees();
        EXPECT_EQ(cles(meta), (std::vector<std::string>{"condensat", "format_parite", "format_chiffrement",
                                                         "format_compression", "taille", "quantite_parite"}));
        // The digest remains that of the raw content, even after compression and encryption have
        // replaced the bytes.
        EXPECT_EQ(meta["condensat"], CondensatDonnees.condensatTxt(brut));
        EXPECT_EQ(meta["format_parite"], "Zfec");
        EXPECT_EQ(meta["format_chiffrement"], c.format);
        // A segment that was not compressed still has the key, with a null value.
        EXPECT_EQ(meta["format_compression"], c.compression ? Json("Gzip") : Json(nullptr));
        EXPECT_EQ(meta["quantite_parite"], c.parite);
        // After the split, the segment no longer holds its bytes itself; they are reached through
        // the blocks.
        EXPECT_FALSE(segment.possedeBinaire());

        const auto m = c.k + c.parite;
        ASSERT_EQ(segment.accBlocs().size(), static_cast<std::size_t>(m));
        std::vector<std::string> condensats;
        for (const auto& bloc : segment.accBlocs()) {
            EXPECT_EQ(bloc.accCondensat(), CondensatDonnees.condensatTxt(bloc.accBinaire()));
            // The encrypted size divided by k, rounded up, so parity blocks are as long as data
            // blocks.
            EXPECT_EQ(bloc.accTaille(), (meta["taille"].get<std::size_t>() + c.k - 1) / c.k);
            condensats.push_back(bloc.accCondensat());
        }
        // The logged digests must follow block order, separated by a comma and a space.
        EXPECT_NE(capture.texte().find("Liste des condensats de bloc : " + joindre(condensats, ", ") + "."),
                  std::string::npos)
            << capture.texte();

        // The last k blocks (as much parity as there is), decrypted and decompressed.
        std::vector<int> indexes(static_cast<std::size_t>(c.k));
        // Counting starts at the parity count: for k=5 and 3 parity blocks the indexes are 3 to 7,
        // two data blocks and three parity blocks. With no parity they are simply the k data
        // blocks.
        std::iota(indexes.begin(), indexes.end(), c.parite);
        const auto chiffre = reconstituer(segment, c.k, indexes);
        EXPECT_EQ(chiffre.size(), meta["taille"].get<std::size_t>());
        auto clair = chiffrement.dechiffrer(chiffre);
        if (c.compression) {
            // Fatal check, because the next lines read the first two bytes.
            ASSERT_GE(clair.size(), 2u);
            EXPECT_EQ(clair[0], std::byte{0x78});  // zlib header, best compression
            EXPECT_EQ(clair[1], std::byte{0xDA});
            clair = decompresser(clair, brut.size());
        }
        EXPECT_EQ(clair, brut);
    }
}

TEST(Conditionnement, TaillesParDefaut) {
    const auto chiffrement = fernet();
    Segment segment(Octets(8 * 1024 * 1024));
    Conditionnement::executer(segment, 5, 3, *chiffrement.adaptateur, false);
    // Fernet turns 8,388,608 bytes into 8,388,624 with a full 16-byte padding block, then adds 57
    // bytes: version 1, timestamp 8, IV 16 and HMAC 32. Divided by 5 and rounded up, that gives
    // blocks of 1,677,737 bytes, and eight of them make 13,421,896.
    EXPECT_EQ(segment.accMetadonnees()["taille"], 8'388'681);
    std::size_t total = 0;
    for (const auto& bloc : segment.accBlocs()) {
        EXPECT_EQ(bloc.accTaille(), 1'677'737u);
        total += bloc.accTaille();
    }
    EXPECT_EQ(total, 13'421'896u);
}

// Calls the two stages directly. Each one must replace the segment's bytes and refresh taille to
// match, and neither may create blocks; reading back undoes them in reverse order, decryption
// first.
TEST(Conditionnement, CompressionEtChiffrementSeuls) {
    const auto chiffrement = nacl();
    const auto brut = texte(10'000);
    Segment segment(brut);
    Conditionnement::_compresser(segment);
    EXPECT_EQ(segment.accMetadonnees()["format_compression"], "Gzip");
    EXPECT_EQ(segment.accMetadonnees()["taille"], segment.accBinaire().size());
    EXPECT_LT(segment.accBinaire().size(), brut.size());
    Conditionnement::_chiffrer(segment, *chiffrement.adaptateur);
    EXPECT_EQ(segment.accMetadonnees()["format_chiffrement"], "NaCl.Box.Bin");
    EXPECT_EQ(segment.accMetadonnees()["taille"], segment.accBinaire().size());
    EXPECT_TRUE(segment.accBlocs().empty());
    EXPECT_EQ(decompresser(chiffrement.dechiffrer(segment.accBinaire()), brut.size()), brut);
}

TEST(Conditionnement, ParametresInvalidesAvantToutTravail) {
    const auto chiffrement = fernet();
    // A k of zero, a negative parity, and 200 + 57 = 257 blocks, one above the limit of 256.
    for (auto [k, parite] : {std::pair{0, 3}, {5, -1}, {200, 57}}) {
        Segment segment(texte(100));
        attendreErreur([&] { Conditionnement::executer(segment, k, parite, *chiffrement.adaptateur, true); },
                       TypeErreur::erreurEntree, CodeErreur::argumentInvalide);
        // Compression was requested, so a null format and the untouched 100 bytes show that the
        // parameters are checked before the first stage runs.
        EXPECT_EQ(segment.accMetadonnees()["format_compression"], nullptr);
        EXPECT_EQ(segment.accBinaire().size(), 100u);
    }
}

TEST(Conditionnement, AutoVerificationEnEchec) {
    const auto encodage = encoder(3, 5, aleatoire(100, 3));
    std::vector<VueOctets> blocs;
    for (std::size_t i = 0; i < 5; ++i) blocs.push_back(encodage.bloc(i));
    const auto autres = aleatoire(100, 4);
    // 100 bytes in three stripes make blocks of 34, so 102 bytes with padding; the view stops at
    // 100 to leave the two zeros out.
    const auto segment = VueOctets(encodage.donnees).first(100);
    EXPECT_NO_THROW(assertReconstitutionPossible(segment, blocs, 3, 2));

    auto tronques = blocs;
    // Blocks of 33 bytes: three of them hold 99 bytes, too few for the segment, while a draw that
    // includes the intact 34-byte block 0 has unequal sizes.
    for (auto& bloc : tronques) bloc = bloc.first(bloc.size() - 1);
    tronques[0] = blocs[0];  // whatever the draw, its sizes are wrong or unequal
    // In turn: data the blocks were not made from, a length that would need blocks of 33 bytes
    // instead of 34, and shortened blocks.
    const std::vector<std::pair<VueOctets, std::vector<VueOctets>>> cas{
        {autres, blocs}, {segment.first(99), blocs}, {segment, tronques}};

    CaptureTraces capture;
    for (const auto& [donnees, blocsEssayes] : cas) {
        try {
            assertReconstitutionPossible(donnees, blocsEssayes, 3, 2);
            ADD_FAILURE() << "aucune erreur levée";
        } catch (const ErreurTraitement& e) {
            EXPECT_EQ(e.accTitre(), "Échec de la vérification de reconstitution du segment.");
            EXPECT_TRUE(e.correspondAuCode(CodeErreur::reconstitutionImpossibleDuSegment));
            // The error's private details name the three blocks tried, which depend on the draw,
            // so only their count and range can be checked.
            const auto& indexes = e.accPrivees().at("indexes");
            EXPECT_EQ(indexes.size(), 3u);
            EXPECT_TRUE(std::ranges::all_of(indexes, [](const Json& i) { return i >= 0 && i < 5; }));
        }
    }
    EXPECT_NE(capture.texte().find("Échec de la vérification de reconstitution du segment."), std::string::npos);
}

TEST(Conditionnement, ReconstructionBloc) {
    const auto encodage = encoder(5, 8, aleatoire(10'001, 5));
    // k is not given but follows from the description: eight blocks less three of parity is 5. The
    // 10,001 bytes then take blocks of 2,001, with 4 bytes of padding.
    const Json description{{"blocs", Json::array({1, 2, 3, 4, 5, 6, 7, 8})},
                           {"quantite_parite", 3},
                           {"taille", 10'001}};
    std::vector<std::optional<Octets>> recus;
    for (std::size_t i = 0; i < 8; ++i) recus.emplace_back(Octets(encodage.bloc(i).begin(), encodage.bloc(i).end()));
    // An empty slot stands for a lost block; its position gives the index. Losing 0 and 2 leaves
    // six blocks, one more than needed.
    recus[0].reset();
    recus[2].reset();

    CaptureTraces capture;
    const auto reconstruit = reconstructionBloc(recus, description);
    EXPECT_NE(capture.texte().find("Reconstruction d'un segment à partir des blocs [1, 3, 4, 5, 6, 7]"),
              std::string::npos);
    ASSERT_EQ(reconstruit.nombreBlocs(), 8u);
    // The result contains the full set, so the lost blocks and the parity must both match the
    // first encoding.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(std::ranges::equal(reconstruit.bloc(i), encodage.bloc(i))) << i;

    // Only blocks 1, 3, 5 and 6 remain, one short of k.
    recus[4].reset();
    recus[7].reset();
    attendreErreur([&] { reconstructionBloc(recus, description); }, TypeErreur::erreurTraitement,
                   CodeErreur::reconstitutionImpossibleDuSegment);

    // Enough blocks are present again, so the failures below can only come from the description.
    recus[4] = Octets(encodage.bloc(4).begin(), encodage.bloc(4).end());
    recus[7] = Octets(encodage.bloc(7).begin(), encodage.bloc(7).end());
    // In turn: blocs is not an array, the parity count is absent, a parity of 8 leaves k at 0, the
    // size is negative, 10,011 bytes exceed the 10,005 that five blocks hold, and three listed
    // blocks do not match eight slots.
    for (const auto& mauvaise : {Json{{"blocs", 8}, {"quantite_parite", 3}, {"taille", 10'001}},
                                 Json{{"blocs", description["blocs"]}, {"taille", 10'001}},
                                 Json{{"blocs", description["blocs"]}, {"quantite_parite", 8}, {"taille", 10'001}},
                                 Json{{"blocs", description["blocs"]}, {"quantite_parite", 3}, {"taille", -1}},
                                 Json{{"blocs", description["blocs"]}, {"quantite_parite", 3}, {"taille", 10'011}},
                                 Json{{"blocs", Json::array({1, 2, 3})}, {"quantite_parite", 1}, {"taille", 10}}}) {
        SCOPED_TRACE(mauvaise.dump());
        attendreErreur([&] { reconstructionBloc(recus, mauvaise); }, TypeErreur::erreurEntree,
                       CodeErreur::argumentInvalide);
    }
}

TEST(Conditionnement, PreuvesEtLiberationDesBlocs) {
    const auto chiffrement = fernet();
    Segment segment(aleatoire(1000, 6));
    Conditionnement::executer(segment, 3, 2, *chiffrement.adaptateur, false);
    // Metadata cannot be exported while the blocks still lack their storage proofs.
    attendreErreur([&] { segment.exportMetadonnees(); }, TypeErreur::erreurTraitement);

    auto& blocs = segment.accBlocs();
    // A real copy, taken before block 0 is released, to compare with what block 1 returns
    // afterwards.
    const Octets bloc1(blocs[1].accBinaire().begin(), blocs[1].accBinaire().end());
    for (std::size_t i = 0; i < blocs.size(); ++i) {
        // Recording the proof also drops the block's bytes, after which only its digest and proof
        // remain in the metadata.
        blocs[i].validerStockage("preuve-" + std::to_string(i));
        EXPECT_FALSE(blocs[i].possedeBinaire());
        EXPECT_EQ(cles(blocs[i].accMetadonnees()), (std::vector<std::string>{"condensat", "preuve"}));
        // Data blocks share one buffer: releasing one leaves the others whole.
        if (i == 0) {
            EXPECT_TRUE(std::ranges::equal(blocs[1].accBinaire(), bloc1));
        }
    }
    attendreErreur([&] { blocs[0].accBinaire(); }, TypeErreur::erreurTraitement);

    const auto meta = segment.exportMetadonnees();
    EXPECT_EQ(cles(meta), (std::vector<std::string>{"condensat", "format_parite", "format_chiffrement",
                                                     "format_compression", "taille", "quantite_parite",
                                                     "preuves_blocs"}));
    // Proofs are listed in block order, parity blocks included.
    EXPECT_EQ(meta["preuves_blocs"], Json({"preuve-0", "preuve-1", "preuve-2", "preuve-3", "preuve-4"}));
}

TEST(MetaBinaire, FormesDict) {
    MetaBinaire meta{.taille = 12, .meta_chiffrement = Json{{"NaCl.Box.Bin.Indirect", {{"cles_uu", Json::object()}}}},
                     .segments = Json::array({"id-1", "id-2"})};
    EXPECT_EQ(cles(meta.versDict()), (std::vector<std::string>{"taille", "meta_chiffrement", "segments"}));
    EXPECT_EQ(meta.versDict()["segments"], meta.segments);
    // The key depends on the content: identifiers go under segments_ref, while descriptions, or an
    // empty list, go under segments. versDict uses segments even for identifiers.
    const auto sc = meta.versModeleSC();
    EXPECT_EQ(cles(sc), (std::vector<std::string>{"taille", "meta_chiffrement", "segments_ref"}));
    EXPECT_EQ(sc["segments_ref"], meta.segments);

    meta.segments = Json::array({Json{{"condensat", "a"}}});
    EXPECT_EQ(cles(meta.versModeleSC()), (std::vector<std::string>{"taille", "meta_chiffrement", "segments"}));
    meta.segments = Json::array();
    EXPECT_EQ(meta.versModeleSC()["segments"], Json::array());

    // Both mixed orders are tried, so looking at the first element alone would not be enough; an
    // element that is neither a string nor an object is refused too.
    for (const auto& melange : {Json::array({"id-1", Json{{"condensat", "a"}}}), Json::array({Json{{"c", 1}}, "id"}),
                                Json::array({1})}) {
        meta.segments = melange;
        attendreErreur([&] { meta.versModeleSC(); }, TypeErreur::erreurTraitement, CodeErreur::argumentInvalide);
    }
}
