// Tar binaries read back by GNU tar and by Python's tarfile in streaming mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <grp.h>
#include <unistd.h>

#include <clocale>
#include <map>
#include <thread>

#include "commun/codec.hpp"
#include "commun/param_olvex.hpp"
#include "crypto/condensat.hpp"
#include "outils/outils_test.hpp"
#include "sauvegarde/controleur_tar.hpp"
#include "sauvegarde/production_tar.hpp"

using namespace olvex;
namespace fs = std::filesystem;

namespace {

// Set during static initialization, before a test body runs. If the system lacks this locale,
// setlocale returns null and changes nothing, and the tests with accented names fail on their
// first line.
const bool kLocaleUtf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

// [[name, type, hex content or null]] of every member, read as a stream.
constexpr const char* kScriptTarfile = R"(
import json, sys, tarfile
membres = []
with open(sys.argv[1], "rb") as f:
    with tarfile.open(fileobj=f, mode="r|") as tar:
        for m in tar:
            donnees = tar.extractfile(m).read().hex() if m.isfile() else None
            membres.append([m.name, m.type.decode(), donnees])
print(json.dumps(membres))
)";

// Lowercase digits are required, since the result is compared as text with Python's bytes.hex().
// For example "A" gives "41", and an empty string stays empty, unlike the null of a directory.
std::string hex(const std::string& iOctets) {
    static constexpr char kChiffres[] = "0123456789abcdef";
    std::string resultat;
    // The unsigned type keeps the table index in range: byte 0xC3 gives 12 and 3, whereas a signed
    // char would shift to a negative index.
    for (unsigned char c : iOctets) {
        resultat += kChiffres[c >> 4];
        resultat += kChiffres[c & 15];
    }
    return resultat;
}

// An ASSERT cannot be used in a function that returns a value, so a failed script is recorded
// first and the parse of its output may then throw, which also fails the test.
Json lirePython(const fs::path& iTar) {
    const auto resultat = test::python(kScriptTarfile, {iTar.string()});
    EXPECT_EQ(resultat.statut, 0) << resultat.erreur;
    return Json::parse(resultat.sortie);
}

// Every segment the provider hands out, concatenated: the binaries one after the other.
std::string drainer(FournisseurSegmentsTarball& ioFournisseur) {
    std::string octets;
    for (SegmentFourni s = ioFournisseur.lireSegment(); !s.estFin(); s = ioFournisseur.lireSegment()) {
        // Synchronisation entries add no bytes and get no metadata recorded.
        if (s.estSynchronisation()) continue;
        octets += vueTexte(*s.octets);
        // Each data segment is acknowledged with a made-up text, "s0" for index 0, in place of
        // real storage metadata.
        ioFournisseur.enregistrerMetaSegment(s.index, "s" + std::to_string(s.index));
    }
    return octets;
}

}  // namespace

TEST(InteropTar, BinaireIncrementalLuParGnuTarEtTarfile) {
    ASSERT_TRUE(kLocaleUtf8);
    test::DossierTemp dossier;
    const fs::path racine = dossier / "racine";
    const std::string longNom = std::string(120, 'n') + ".txt";
    // The path is 90 + 1 + 90 + 1 + 124 = 306 bytes long, more than the name and prefix fields of
    // a ustar header can hold, so both readers must recover it from an extended form.
    const std::string longChemin = std::string(90, 'd') + "/" + std::string(90, 'e') + "/" + longNom;
    const std::map<std::string, std::string> fichiers = {
        {"simple", "contenu simple"},
        {"é/ünïcode 文字.txt", "données accentuées"},
        {longChemin, std::string(70000, 'L')},
        {"vide", ""},
    };
    auto fournisseur = std::make_shared<FournisseurSegmentsTarball>(kMio);
    ControleurTar controleur(racine, fournisseur);
    controleur.definirIncrement(0);
    std::string binaire;
    // The binary is drained while the main thread feeds the controller, and it may be read only
    // after the join. An ASSERT added before that join would leave the thread joinable, and its
    // destructor would end the process.
    std::thread consommateur([&] { binaire = drainer(*fournisseur); });
    for (const auto& [chemin, contenu] : fichiers) {
        fs::create_directories((racine / chemin).parent_path());
        // The file is written before it is introduced, with a size in bytes rather than
        // characters: "données accentuées" counts 20, not 18.
        test::ecrireFichier(racine / chemin, contenu);
        controleur.fichierIntroduit({.condensat = CondensatFichiers.condensatTxt(contenu),
                                     .taille = static_cast<std::int64_t>(contenu.size()),
                                     .chemin = chemin});
    }
    // Closing comes before the join because the consumer loops until it receives the end marker.
    controleur.cloturer();
    consommateur.join();
    test::ecrireFichier(dossier / "binaire.tar", binaire);

    Json attendu = Json::array();
    // Walking the same map gives the order of introduction. Parent folders are not expected as
    // members, since only files were introduced.
    for (const auto& [chemin, contenu] : fichiers) attendu.push_back(Json{chemin, "0", hex(contenu)});
    EXPECT_EQ(lirePython(dossier / "binaire.tar"), attendu);

    fs::create_directories(dossier / "gnu");
    const auto extraction =
        test::executer({"/usr/bin/tar", "-xf", (dossier / "binaire.tar").string(), "-C", (dossier / "gnu").string()});
    ASSERT_EQ(extraction.statut, 0) << extraction.erreur;
    for (const auto& [chemin, contenu] : fichiers) EXPECT_EQ(test::lireFichier(dossier / "gnu" / chemin), contenu);
}

TEST(InteropTar, DossierEntierEtArchiveVide) {
    ASSERT_TRUE(kLocaleUtf8);
    test::DossierTemp dossier;
    const fs::path racine = dossier / "racine";
    fs::create_directories(racine / "sous");
    test::ecrireFichier(racine / "b", "B");
    test::ecrireFichier(racine / "a", "A");
    test::ecrireFichier(racine / "sous" / "ç", "C");
    // A named pipe holds nothing to archive and must not block the producer.
    ASSERT_EQ(::mkfifo((racine / "tube").c_str(), 0600), 0);

    // The producer fills the stream from its own thread. An empty read marks the end, and the
    // thread is joined once everything has been read.
    auto producteur = producteurDepuisChemin(racine);
    std::string tar;
    for (Octets lu = producteur.flux->read(EcrivainTar::kTailleEnregistrement); !lu.empty();
         lu = producteur.flux->read(EcrivainTar::kTailleEnregistrement)) {
        tar += vueTexte(lu);
    }
    producteur.thread.join();
    EXPECT_EQ(tar.size() % EcrivainTar::kTailleEnregistrement, 0u);
    test::ecrireFichier(dossier / "dossier.tar", tar);
    // Members come sorted by name although "b" was created before "a". Directories have type "5"
    // and no content, and the pipe is absent.
    const Json attendu = Json::array({Json{".", "5", nullptr}, Json{"./a", "0", hex("A")}, Json{"./b", "0", hex("B")},
                                      Json{"./sous", "5", nullptr}, Json{"./sous/ç", "0", hex("C")}});
    EXPECT_EQ(lirePython(dossier / "dossier.tar"), attendu);
    const auto liste = test::executer({"/usr/bin/tar", "-tf", (dossier / "dossier.tar").string()});
    EXPECT_EQ(liste.statut, 0) << liste.erreur;
    EXPECT_EQ(liste.sortie, "./\n./a\n./b\n./sous/\n./sous/ç\n");

    // A version without introduced or modified file: 10,240 zero bytes, a valid empty archive.
    auto fournisseur = std::make_shared<FournisseurSegmentsTarball>(kMio);
    std::string vide;
    {
        ControleurTar controleur(racine, fournisseur);
        std::thread consommateur([&] { vide = drainer(*fournisseur); });
        // Nothing was introduced, so the files present under the root must not appear in the
        // archive.
        controleur.cloturer();
        consommateur.join();
    }
    EXPECT_EQ(vide, std::string(EcrivainTar::kTailleEnregistrement, '\0'));
    test::ecrireFichier(dossier / "vide.tar", vide);
    EXPECT_EQ(lirePython(dossier / "vide.tar"), Json::array());
    const auto listeVide = test::executer({"/usr/bin/tar", "-tf", (dossier / "vide.tar").string()});
    EXPECT_EQ(listeVide.statut, 0) << listeVide.erreur;
    EXPECT_EQ(listeVide.sortie, "");
}

// Owners travel by name as well as by id, so that a restore elsewhere can look the name up.
TEST(InteropTar, NomsDuProprietaireEtDuGroupeLusParGnuTarEtTarfile) {
    if (::geteuid() != 0) GTEST_SKIP() << "changer le propriétaire d'un fichier demande les droits d'administrateur";
    test::DossierTemp dossier;
    const fs::path racine = dossier / "racine";
    fs::create_directories(racine);
    test::ecrireFichier(racine / "a_nobody", "N");
    test::ecrireFichier(racine / "b_sans_nom", "S");
    ASSERT_EQ(::chown((racine / "a_nobody").c_str(), 65534, 65534), 0);
    // An id without an account on this machine keeps only its number.
    ASSERT_EQ(::chown((racine / "b_sans_nom").c_str(), 54321, 54322), 0);

    // Owners must be changed before this call, as the producer reads the tree from here on.
    auto producteur = producteurDepuisChemin(racine);
    std::string tar;
    for (Octets lu = producteur.flux->read(EcrivainTar::kTailleEnregistrement); !lu.empty();
         lu = producteur.flux->read(EcrivainTar::kTailleEnregistrement)) {
        tar += vueTexte(lu);
    }
    producteur.thread.join();
    test::ecrireFichier(dossier / "proprietaires.tar", tar);

    const auto python = test::python(R"(
import json, sys, tarfile
with tarfile.open(sys.argv[1], "r|") as tar:
    print(json.dumps({m.name: [m.uname, m.uid, m.gname, m.gid] for m in tar if m.isfile()}))
)",
                                     {(dossier / "proprietaires.tar").string()});
    ASSERT_EQ(python.statut, 0) << python.erreur;
    const group* groupe = ::getgrgid(65534);
    ASSERT_NE(groupe, nullptr);
    // The name is looked up because systems call this group differently, and copied at once since
    // getgrgid returns storage that a later call may overwrite.
    const std::string groupeNobody = groupe->gr_name;
    EXPECT_EQ(Json::parse(python.sortie),
              (Json{{"./a_nobody", Json{"nobody", 65534, groupeNobody, 65534}},
                    {"./b_sans_nom", Json{"", 54321, "", 54322}}}));

    const auto liste = test::executer({"/usr/bin/tar", "-tvf", (dossier / "proprietaires.tar").string()});
    ASSERT_EQ(liste.statut, 0) << liste.erreur;
    // The surrounding spaces pin the whole owner column, so a longer name containing this one
    // would not match.
    EXPECT_NE(liste.sortie.find(" nobody/" + groupeNobody + " "), std::string::npos)
        << liste.sortie;
    // With empty names in the header, GNU tar falls back to the numbers.
    EXPECT_NE(liste.sortie.find(" 54321/54322 "), std::string::npos) << liste.sortie;
}
