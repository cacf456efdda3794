// Rebuilding, decrypting, decompressing and writing a restored segment, from blocks made by the
// backup side's packaging.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <set>

#include "commun/reserve_octets.hpp"
#include "crypto/adaptateur_chiffrement.hpp"
#include "crypto/condensat.hpp"
#include "crypto/serialisation.hpp"
#include "outils/outils_test.hpp"
#include "restauration/segment_restauration.hpp"
#include "sauvegarde/conditionnement.hpp"

using namespace olvex;

namespace {

// Copies the text's bytes into a buffer of its own, so the result can be moved into a segment
// whatever becomes of the string.
Octets octetsDe(const std::string& iTexte) {
    const auto vue = vueOctets(iTexte);
    return Octets(vue.begin(), vue.end());
}

// Entry i of meta["blocs"] describes blocs[i]. The tests alter meta and keep the blocks, or the
// reverse, to produce one fault at a time.
struct Emballage {
    Json meta;
    std::vector<Octets> blocs;
};

// The segment packaged with 5 data and 3 parity blocks, described as the central server does.
Emballage emballer(const std::string& iBrut, const AdaptateurChiffrement& iAdaptateur, bool iCompression) {
    // The order of the steps matters: packaging fills both the metadata and the blocks, so they
    // are read only once it has run.
    Segment segment(octetsDe(iBrut));
    Conditionnement::executer(segment, 5, 3, iAdaptateur, iCompression);
    Emballage oEmballage{.meta = segment.accMetadonnees(), .blocs = {}};
    // The block list is rebuilt from scratch, one digest and size per block in block order,
    // because the restoring side identifies a block by its position in this array.
    oEmballage.meta["blocs"] = Json::array();
    for (const auto& bloc : segment.accBlocs()) {
        oEmballage.blocs.emplace_back(bloc.accBinaire().begin(), bloc.accBinaire().end());
        oEmballage.meta["blocs"].push_back(Json{{"condensat", bloc.accCondensat()}, {"taille", bloc.accTaille()}});
    }
    return oEmballage;
}

// Simulates the download. A block whose number is in iPerdus becomes an empty optional instead of
// being left out, so the others keep their position: 0 to 4 are data, 5 to 7 parity. The received
// blocks are copied into strings, so the packaging may be a temporary.
SegmentRestauration recus(const Emballage& iEmballage, const std::set<int>& iPerdus) {
    SegmentRestauration oSegment(iEmballage.meta);
    std::vector<std::optional<std::string>> blocs;
    for (int i = 0; i < static_cast<int>(iEmballage.blocs.size()); ++i)
        blocs.push_back(iPerdus.contains(i) ? std::nullopt
                                            : std::optional<std::string>(vueTexte(iEmballage.blocs[static_cast<std::size_t>(i)])));
    oSegment.affecterBlocs(std::move(blocs));
    return oSegment;
}

// An output whose consumer is gone: writing throws, while closing succeeds. The text of the
// exception is looked for later in the error that wraps it.
class SortieRefusee final : public SortieRestauration {
public:
    void ecrire(Octets) override { throw std::runtime_error("pipe fermé"); }
    void fermer() override {}
};

}  // namespace

// Runs the whole chain for both encryption formats, with and without compression, when three of
// the eight blocks are lost or none is.
TEST(SegmentRestauration, TousLesFormatsAvecCinqBlocsSurHuit) {
    Trousseau trousseau;
    trousseau.ajouterCleAleatoire();
    // NaCl decryption needs the sender's public key as well as the recipient's private one. The
    // sender's private half goes to the adapter below, and its public half travels in base64 under
    // "signature_exp".
    const auto expediteur = CodecBoxNaCl::genCleExpediteur();
    const Json metaNaCl{{"source", "test"}, {"signature_exp", SerializationBase64::binaireVersTxt(expediteur.clePub())}};
    const AdaptateurFernet fernet(trousseau);
    // Encrypts for the public key of the very keyring that later decrypts; with another keyring
    // the segment could not be opened.
    const AdaptateurNaCl nacl(trousseau.nacl().clePub(), expediteur.clePrv()->vue());
    // 100003 bytes. The distinct ending shows at once a result that was cut short or that kept its
    // padding.
    const std::string brut = std::string(100000, 'x') + "fin";
    struct Cas {
        std::string nom;
        const AdaptateurChiffrement* adaptateur;
        bool compression;
        Json metaBinaire;
        std::set<int> perdus;
    };
    // Losing 0, 2 and 4 leaves blocks 1, 3, 5, 6 and 7, so three data blocks must be computed from
    // parity. Losing 5, 6 and 7 leaves the five data blocks, which only have to be joined.
    const std::vector<Cas> cas = {
        {"fernet compressé, blocs 0, 2 et 4 perdus", &fernet, true, Json::object(), {0, 2, 4}},
        {"nacl sans compression, parité perdue", &nacl, false, metaNaCl, {5, 6, 7}},
        {"fernet, tous les blocs", &fernet, false, Json::object(), {}},
    };
    for (const auto& c : cas) {
        SegmentRestauration segment = recus(emballer(brut, *c.adaptateur, c.compression), c.perdus);
        DeconditionnementSegment::executer(c.metaBinaire, segment, trousseau);
        EXPECT_EQ(vueTexte(segment.accBinaire()), brut) << c.nom;
        // The blocks are released once the binary exists, so a segment does not hold its content
        // twice.
        EXPECT_FALSE(segment.accBlocs()) << c.nom;
    }

    // Without encryption nor compression the rebuilt bytes are the segment, after the digest check.
    Emballage clair = emballer("clair", fernet, false);
    clair.meta["format_chiffrement"] = "";
    // The bytes are assigned directly, with no block to consolidate, and only the later steps run.
    // They pass against a digest computed during a Fernet packaging, so that digest covers the
    // content before encryption, not the encrypted bytes.
    SegmentRestauration direct(clair.meta);
    direct.affecterBinaire(octetsDe("clair"));
    DeconditionnementSegment::condApresConsolidation(Json::object(), direct, trousseau);
    EXPECT_EQ(vueTexte(direct.accBinaire()), "clair");
}

// Both sides take their segment-sized buffers from a pool where earlier bytes stay: none of
// them may reach a block's padding, its parity or a restored segment.
TEST(SegmentRestauration, TamponsRecyclesSansTraceDansLesBlocsNiLesSegments) {
    Trousseau trousseau;
    trousseau.ajouterCleAleatoire();
    const AdaptateurFernet fernet(trousseau);
    auto& reserve = ReserveOctets::segments();
    // The pool is shared, so it is emptied first: the buffers found in it afterwards are the ones
    // dirtied here, not leftovers of another test.
    reserve.vider();
    // Puts back buffers of 1, 2 and 4 MiB filled with 0xA5. The largest can hold the segment of a
    // little over 3 MiB, and a non-zero filler makes any reuse without cleaning visible.
    for (const std::size_t taille : {std::size_t{1} << 20, std::size_t{2} << 20, std::size_t{4} << 20}) {
        Octets sale = reserve.prendre(taille);
        std::fill(sale.begin(), sale.end(), std::byte{0xA5});
        reserve.rendre(std::move(sale));
    }
    // 3145735 bytes, more than 3 MiB, so the work falls in the range of the buffers dirtied above.
    std::string brut(3 * 1048576 + 7, '\0');
    // A linear congruential generator with a fixed seed gives the same content at each run. The
    // arithmetic wraps modulo 2^32 and the top byte is kept: from 12345 the first state is
    // 3554416254, which gives 0xD3.
    std::uint32_t graine = 12345;
    for (auto& c : brut) c = static_cast<char>((graine = graine * 1103515245u + 12345u) >> 24);

    // Two rounds: the second reuses what the first handed back.
    for (int tour = 0; tour < 2; ++tour) {
        const Emballage emballage = emballer(brut, fernet, false);
        // This is the size after encryption, hence the point where real bytes end and padding
        // starts in the joined data blocks.
        const auto tailleChiffre = emballage.meta.at("taille").get<std::size_t>();
        std::string donnees;
        // The data blocks laid end to end are the encrypted segment followed by its padding; the
        // parity blocks, 5 to 7, are left out.
        for (int i = 0; i < 5; ++i) donnees += vueTexte(emballage.blocs[static_cast<std::size_t>(i)]);
        // Without padding the next check would succeed with nothing to look at, so the test stops
        // here if there is none.
        ASSERT_GT(donnees.size(), tailleChiffre);
        // The search starts right after the last encrypted byte. A position other than npos is a
        // non-zero byte in the padding, such as a 0xA5 left in a recycled buffer.
        EXPECT_EQ(donnees.find_first_not_of('\0', tailleChiffre), std::string::npos) << "padding, tour " << tour;
        // Parity is exercised through these losses: a leftover byte mixed into it would corrupt
        // the data blocks rebuilt from it. With 1, 3 and 4 lost, blocks 0, 2, 5, 6 and 7 do the
        // work.
        for (const auto& perdus : {std::set<int>{}, std::set<int>{0, 2, 4}, std::set<int>{1, 3, 4}}) {
            SegmentRestauration segment = recus(emballage, perdus);
            DeconditionnementSegment::executer(Json::object(), segment, trousseau);
            // Compared as a boolean, so that a failure does not print two strings of 3 MiB.
            EXPECT_TRUE(vueTexte(segment.accBinaire()) == brut) << "tour " << tour << ", " << perdus.size() << " perdus";
            // Handed back as a written segment is.
            SortieMemoire sortie;
            ASSERT_TRUE(SortieSegment::executer(segment, sortie, nullptr));
            EXPECT_TRUE(vueTexte(sortie.accOctets()) == brut);
        }
    }
    // Proves that buffers really came back to the pool; otherwise the second round would have
    // tested fresh memory.
    EXPECT_GT(reserve.octetsLibres(), 0u);
    reserve.vider();
}

// Calls the steps one by one, so that each failure is tied to the step that must report it.
TEST(SegmentRestauration, EchecsDuDeconditionnement) {
    Trousseau trousseau;
    trousseau.ajouterCleAleatoire();
    const AdaptateurFernet fernet(trousseau);
    const Emballage emballage = emballer("contenu du segment", fernet, true);

    // Four blocks remain where five are needed. The error lists the numbers that were received, 4
    // to 7, not the missing ones.
    auto quatre = recus(emballage, {0, 1, 2, 3});
    const auto manque = test::capturer<ErreurTraitement>([&] { DeconditionnementSegment::_consoliderBlocs(quatre); });
    EXPECT_TRUE(manque.correspondAuCode(CodeErreur::restaurationPasAssezDeBlocs));
    EXPECT_EQ(manque.accPrivees().at("numeros"), Json::parse("[4, 5, 6, 7]"));

    Json sansBlocs = emballage.meta;
    sansBlocs.erase("blocs");
    SegmentRestauration pivot(sansBlocs);
    const auto dossier = test::initialiserDossiers();
    BaseEtat base(dossier / "etat.sqlite");
    // The metadata lack their block list, so the download is refused on that ground.
    EXPECT_EQ(test::titreErreur([&] { TelechargementSegment::executer(pivot, RegistreSignatures(base)); }),
              "Les blocs ne sont pas détaillés dans les métadonnées");

    // No key is added to this keyring, unlike the other, so the Fernet case fails for want of a
    // key and not because of a wrong one.
    Trousseau vide;
    Json nacl = emballage.meta;
    nacl["format_chiffrement"] = "NaCl.Box.Bin.Indirect";
    Json inconnu = emballage.meta;
    inconnu["format_chiffrement"] = "ROT13";
    Json mauvaisCondensat = emballage.meta;
    // A well-formed digest of other content: what fails is the comparison with the restored bytes,
    // not the reading of the digest.
    mauvaisCondensat["condensat"] = CondensatDonnees.condensatTxt(vueOctets("autre"));
    struct Cas {
        std::string nom;
        Json meta;
        Json metaBinaire;
        const Trousseau* trousseau;
        std::string titre;
    };
    // The two NaCl cases differ only by "signature_exp", which shows the order of the checks:
    // first the sender's signature, then the metadata of the indirect encryption. Both reuse
    // blocks made with Fernet, since the refusal comes from the metadata.
    const std::vector<Cas> cas = {
        {"sans clé", emballage.meta, Json::object(), &vide, "Aucune clé de déchiffrement des données fournie."},
        {"format inconnu", inconnu, Json::object(), &trousseau, "Le format de chiffrement ROT13 n'est pas supporté."},
        {"nacl sans signature", nacl, Json::object(), &trousseau,
         "Impossible de déchiffrer un binaire dont la signature source n'est pas connue."},
        {"indirect sans métadonnées", nacl, Json{{"signature_exp", "AAAA"}}, &trousseau,
         "Impossible de déchiffrer un chiffrement indirect sans métadonnées suplémentaires."},
        {"mauvais condensat", mauvaisCondensat, Json::object(), &trousseau, "Segment invalide"},
    };
    for (const auto& c : cas) {
        // A new segment per case, because consolidation changes it. That step succeeds here for
        // the five cases, so the expected title can only come from the step after it.
        auto segment = recus({c.meta, emballage.blocs}, {});
        DeconditionnementSegment::_consoliderBlocs(segment);
        EXPECT_EQ(test::titreErreur([&] { DeconditionnementSegment::condApresConsolidation(c.metaBinaire, segment, *c.trousseau); }),
                  c.titre)
            << c.nom;
    }

    // "Gzip" means a zlib stream: a gzip file is refused.
    std::string gzip(256, '\0');
    // Window bits of 31 mean 15 plus 16, which asks zlib for a gzip header and trailer instead of
    // the zlib ones.
    z_stream flux{};
    deflateInit2(&flux, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string texte = "données";
    flux.next_in = reinterpret_cast<Bytef*>(texte.data());
    flux.avail_in = static_cast<uInt>(texte.size());
    flux.next_out = reinterpret_cast<Bytef*>(gzip.data());
    flux.avail_out = static_cast<uInt>(gzip.size());
    deflate(&flux, Z_FINISH);
    // Trims the unused zeros, so that what is refused is a complete gzip file and not the bytes
    // trailing it.
    gzip.resize(flux.total_out);
    deflateEnd(&flux);
    SegmentRestauration gz(Json{{"format_compression", "Gzip"}});
    gz.affecterBinaire(octetsDe(gzip));
    EXPECT_THROW(DeconditionnementSegment::_decompresserSegment(gz), std::runtime_error);
}

// The same write failure has two outcomes: false if the consumer had already ended normally, an
// error otherwise.
TEST(SortieSegment, EcritureRefuseeSelonLaTerminaisonDuConsommateur) {
    SortieRefusee sortie;
    ControleurRestauration termine(false, false, false);
    termine.enregistrerTerminaisonNormale();
    ControleurRestauration enCours(false, false, false);
    // Builds a fresh segment for each call, as a segment that went through the output is not meant
    // to be written again.
    const auto segment = [] {
        SegmentRestauration s(Json::object());
        s.affecterBinaire(octetsDe("octets"));
        return s;
    };
    auto a = segment();
    EXPECT_FALSE(SortieSegment::executer(a, sortie, &termine));
    auto b = segment();
    const auto erreur = test::capturer<ErreurTraitement>([&] { SortieSegment::executer(b, sortie, &enCours); });
    EXPECT_TRUE(erreur.correspondAuCode(CodeErreur::restErreurEcritureDonnees));
    // The text of the original exception is kept in the private details, so the cause is not lost
    // when the error is wrapped.
    EXPECT_EQ(erreur.accPrivees().at("exception"), "pipe fermé");
    SortieMemoire memoire;
    auto c = segment();
    EXPECT_TRUE(SortieSegment::executer(c, memoire, nullptr));
    EXPECT_EQ(vueTexte(memoire.accOctets()), "octets");
}

TEST(SortieFichier, LeFichierNePrendSonNomQuUneFoisValide) {
    test::DossierTemp temp;
    const auto octets = [](const std::string& iTexte) {
        const auto vue = vueOctets(iTexte);
        return Octets(vue.begin(), vue.end());
    };
    test::ecrireFichier(temp / "restaure", "ancien contenu");
    {
        // Interrupted: the file keeps its former content and nothing else stays.
        SortieFichier sortie(temp / "restaure");
        sortie.ecrire(octets("début du nouveau"));
        // Closing is not validating: leaving the block without valider() must drop the new
        // content.
        sortie.fermer();
    }
    EXPECT_EQ(test::lireFichier(temp / "restaure"), "ancien contenu");
    // A single entry in the folder means that no temporary file was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.chemin()), std::filesystem::directory_iterator()), 1);
    SortieFichier sortie(temp / "restaure");
    sortie.ecrire(octets("nouveau "));
    sortie.ecrire(octets("contenu"));
    // The two writes follow one another in the file, which takes its final name only here.
    sortie.valider();
    EXPECT_EQ(test::lireFichier(temp / "restaure"), "nouveau contenu");
    // Counted while the output still exists, so the temporary file is gone from validation on,
    // without waiting for the destructor.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.chemin()), std::filesystem::directory_iterator()), 1);
}
