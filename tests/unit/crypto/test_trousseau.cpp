/*
 * Covers the keyring that holds one root key: creating it, turning it into a text line and back,
 * storing it in the database and deriving codecs from it. The line has four fields separated by
 * single spaces: format, base64 key, version and timestamp. ligne builds such lines and charge
 * loads them, so tests can choose the version and timestamp that steer derivation. A keyring takes
 * a key only while empty, because its codecs are built once and then kept. The last test checks
 * that this also holds when several threads ask first.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <regex>
#include <thread>

#include "commun/base_etat.hpp"
#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"
#include "crypto/adaptateur_chiffrement.hpp"
#include "crypto/serialisation.hpp"
#include "crypto/trousseau.hpp"
#include "outils/outils_test.hpp"
#include "test_chiffrement_outils.hpp"

using namespace olvex;
using test::attendreErreur;
using test::octetsVaries;

namespace {

// Kept as text down to the microsecond and offset, because key derivation uses it: changing one
// digit gives other keys.
const std::string kHorodatage = "2024-03-05T14:07:09.123456+01:00";

// Another iGraine gives another root key, while the same one gives the same key again. That lets
// tests vary the version or timestamp alone.
std::string ligne(const std::string& iVersion, const std::string& iHorodatage = kHorodatage, unsigned iGraine = 1,
                  const std::string& iFormat = "Random32.RootKey") {
    return iFormat + " " + base64AvecRemplissage(test::cleFixe(iGraine).vue()) + " " + iVersion + " " + iHorodatage;
}

Trousseau charge(const std::string& iLigne) {
    Trousseau oTrousseau;
    oTrousseau.remplirDepuisBase(iLigne);
    return oTrousseau;
}

// Collects the trace records written while it lives.
class CaptureTraces {
public:
    // The ring keeps the last 32 records; older ones drop out, so count messages before more than
    // that are logged.
    CaptureTraces() : mPuits(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32)) {
        traces::traceur()->sinks().push_back(mPuits);
    }
    // Removes whichever sink is last, so captures must end in reverse order of creation and
    // nothing else may add a sink to this shared logger in between.
    ~CaptureTraces() { traces::traceur()->sinks().pop_back(); }
    std::vector<std::string> messages() const {
        std::vector<std::string> oMessages;
        // The payload is a view into records that live only as long as this loop, hence the copy
        // into strings.
        for (const auto& m : mPuits->last_raw()) oMessages.emplace_back(m.payload.begin(), m.payload.end());
        return oMessages;
    }

private:
    // Shared with the logger, which holds the same sink until the destructor takes it out.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> mPuits;
};

}  // namespace

TEST(Trousseau, NouvelleCleEtSerialisations) {
    Trousseau trousseau;
    EXPECT_FALSE(trousseau.possedeAuMoinsUneCle());
    EXPECT_EQ(trousseau.version(), 0);
    trousseau.ajouterCleAleatoire();
    EXPECT_EQ(trousseau.version(), versVersionEntiere(kIdVersion()));

    const auto texte = trousseau.serialiserBase();
    const auto champs = decouper(texte, ' ');
    ASSERT_EQ(champs.size(), 4u);
    EXPECT_EQ(champs[0], "Random32.RootKey");
    // 32 bytes make ten groups of three plus two bytes, so 11 × 4 = 44 characters with one "=" at
    // the end.
    EXPECT_EQ(champs[1].size(), 44u);
    EXPECT_EQ(champs[1].back(), '=');
    EXPECT_EQ(SerializationBase64::TxtVersBinaire(champs[1]).size(), 32u);
    EXPECT_EQ(champs[2], kIdVersionCh());
    // The fraction is optional but has six digits when present, and the offset is required.
    EXPECT_TRUE(std::regex_match(champs[3], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?[+-]\d\d:\d\d)")))
        << champs[3];

    const auto export_ = trousseau.serialiserExport();
    EXPECT_EQ(export_.find('='), std::string::npos);
    // The export is the whole line encoded once more, without padding, not just the key.
    EXPECT_EQ(vueTexte(SerializationBase64::TxtVersBinaire(export_)), texte);
    Trousseau relu;
    relu.remplirDepuisSerialisation(export_);
    EXPECT_EQ(relu.serialiserBase(), texte);

    auto e = attendreErreur<ErreurTraitement>([&] { trousseau.ajouterCleAleatoire(); });
    EXPECT_EQ(e.accTitre(), "Impossible d'ajouter une clé dans un trousseau qui en contient déjà une");
    EXPECT_TRUE(e.correspondAuCode(CodeErreur::trousseauAjoutCleExistante));
    // Loading over a key would leave the cached codecs on the old one: refused the same way.
    EXPECT_THROW(trousseau.remplirDepuisBase(ligne("7.10.0")), ErreurTraitement);
    Trousseau autre;
    autre.ajouterCleAleatoire();
    EXPECT_NE(autre.serialiserBase(), texte);
}

TEST(Trousseau, StockageEtChargement) {
    test::DossierTemp dossier;
    BaseEtat base(dossier / "vorlane.sqlite");
    EXPECT_FALSE(Trousseau::extraireTxtBase(base).has_value());
    // The order matters: the first pass needs a database with no entry, the second stores an empty
    // one. Both must be reported as a missing keyring.
    for (auto preparer : {std::function<void()>([] {}), std::function<void()>([&] { base.enregistrerCV("Trousseau", ""); })}) {
        preparer();
        auto e = attendreErreur<ErreurConfiguration>([&] { chargerTrousseau(base); });
        EXPECT_EQ(e.accTitre(), "Trousseau inexistant");
    }

    auto trousseau = charge(ligne("7.10.0"));
    trousseau.enregistrerDansBase(base);
    EXPECT_EQ(base.lireCV("Trousseau"), ligne("7.10.0"));
    EXPECT_EQ(chargerTrousseau(base).serialiserBase(), ligne("7.10.0"));
    // An older root format is read and written back unchanged.
    charge(ligne("6.1.0", kHorodatage, 2, "Cryptography.Fernet.Bin")).enregistrerDansBase(base);
    // This save went over the 7.10.0 line, so it also shows that storing replaces the entry.
    EXPECT_EQ(chargerTrousseau(base).serialiserBase(), ligne("6.1.0", kHorodatage, 2, "Cryptography.Fernet.Bin"));
}

TEST(Trousseau, TexteMultiLignesOuVide) {
    // Must exist before the loads below, as it sees only what is logged after its construction.
    CaptureTraces traces;
    const auto premiere = ligne("7.10.0");
    // What follows the first line is not parsed: a second valid key and the meaningless "xx" are
    // both dropped, and a Windows line ending does not stick to the timestamp.
    for (const auto& texte : {premiere + "\n" + ligne("7.10.0", kHorodatage, 2), premiere + "\r\nxx\r\n"}) {
        EXPECT_EQ(charge(texte).serialiserBase(), premiere);
    }
    const auto messages = traces.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Un trousseau multi-lignes a été chargé depuis la base. Les trousseaux multi-lignes ne sont "
                         "plus supportés. Seule la première clé du trousseau sera chargée."),
              2);
    // A single trailing newline is tolerated and leaves the line as it was.
    EXPECT_EQ(charge(premiere + "\n").serialiserBase(), premiere);
    EXPECT_FALSE(charge("").possedeAuMoinsUneCle());
}

TEST(Trousseau, LignesMalFormees) {
    const auto cleTexte = base64AvecRemplissage(test::cleFixe(1).vue());
    struct Cas {
        std::string ligne;
        std::string titre;
        std::string details;
    };
    const std::string mauvaisNombre = "La première clé ne comporte pas le bon nombre d'éléments (4 attendus).";
    // Fields are split at every space, so a doubled space makes an empty fifth field, and a
    // leading newline makes the first line empty. The key ending in "!!!=" still has 40 + 4 = 44
    // characters, so only its alphabet is wrong, while the 16-byte key is valid base64 of the
    // wrong size.
    const std::vector<Cas> cas{
        {"Random32.RootKey " + cleTexte + " 7.10.0", "Fichier de clé mal formatté.", mauvaisNombre},
        {ligne("7.10.0") + " x", "Fichier de clé mal formatté.", mauvaisNombre},
        {"Random32.RootKey  " + cleTexte + " 7.10.0 " + kHorodatage, "Fichier de clé mal formatté.", mauvaisNombre},
        {"\n" + ligne("7.10.0"), "Fichier de clé mal formatté.", mauvaisNombre},
        {ligne("7.10.0", kHorodatage, 1, "NaCl.Box.Bin"), "La clé a un format non supporté", ""},
        {cleTexte + " Random32.RootKey 7.10.0 " + kHorodatage, "La clé a un format non supporté", ""},
        {"Random32.RootKey " + cleTexte.substr(0, 40) + "!!!= 7.10.0 " + kHorodatage, "Fichier de clé mal formatté.",
         "La clé n'est pas en base64."},
        {"Random32.RootKey " + base64AvecRemplissage(octetsVaries(16)) + " 7.10.0 " + kHorodatage,
         "Fichier de clé mal formatté.", "La clé ne fait pas 32 octets."},
        {ligne("7.10"), "Fichier de clé mal formatté.", "La version de la clé est invalide."},
        {ligne("a.b.c"), "Fichier de clé mal formatté.", "La version de la clé est invalide."},
    };
    for (const auto& [texte, titre, details] : cas) {
        SCOPED_TRACE(texte);
        Trousseau trousseau;
        auto e = attendreErreur<ErreurEntree>([&] { trousseau.remplirDepuisBase(texte); });
        EXPECT_EQ(e.accTitre(), titre);
        EXPECT_EQ(e.accDetails(), details);
        // A refused line leaves the keyring empty, so a failed load does not leave half a key
        // behind.
        EXPECT_FALSE(trousseau.possedeAuMoinsUneCle());
        // Neither the key nor the keyring text may leak into the error.
        const auto json = e.versJson(true);
        // The first 16 characters are enough to catch a message that quotes only part of the key.
        EXPECT_EQ(json.find(cleTexte.substr(0, 16)), std::string::npos);
        EXPECT_EQ(json.find(kHorodatage), std::string::npos);
    }
    auto e = attendreErreur<ErreurEntree>([] { charge(ligne("7.10.0", kHorodatage, 1, "Inconnu")); });
    EXPECT_EQ(e.accPrivees().at("format_inconnu"), "Inconnu");

    // The export form goes through the same checks once decoded.
    Trousseau trousseau;
    EXPECT_THROW(trousseau.remplirDepuisSerialisation("pas+du+base64"), ErreurEntree);
    // This text decodes properly but yields three fields where four are needed, so the refusal
    // comes from the line check.
    EXPECT_THROW(trousseau.remplirDepuisSerialisation(SerializationBase64::binaireVersTxt(vueOctets("a b c"))),
                 ErreurEntree);
}

TEST(Trousseau, SansCle) {
    const Trousseau vide;
    for (auto appel : {std::function<void()>([&] { vide.serialiserBase(); }),
                       std::function<void()>([&] { vide.serialiserExport(); }),
                       std::function<void()>([&] { vide.nacl(); }), std::function<void()>([&] { vide.assertCleBinaire(); }),
                       std::function<void()>([&] { vide.fernet().chiffrer(octetsVaries(4)); })}) {
        auto e = attendreErreur<ErreurTraitement>(appel);
        EXPECT_EQ(e.accTitre(), "La clé binaire du trousseau est non définie.");
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::trousseauPasDeCle));
    }
    // Building the adapter is refused at once, with its own message, instead of failing at the
    // first decryption.
    auto e = attendreErreur<ErreurTraitement>([&] { AdaptateurFernet adaptateur(vide); });
    EXPECT_EQ(e.accTitre(), "Aucune clé de déchiffrement des données fournie.");
}

TEST(Trousseau, ClesDeriveesSelonVersionEtHorodatage) {
    const auto autreHorodatage = "2024-03-05T14:07:09.123457+01:00";
    const auto ancien = charge(ligne("6.18.49"));
    const auto ancienAutreHeure = charge(ligne("6.18.49", autreHorodatage));
    const auto recent = charge(ligne("6.18.50"));
    const auto recentAutreHeure = charge(ligne("6.18.50", autreHorodatage));
    // The number is major × 10000 + minor × 100 + patch: 6.18.49 gives 61849 and 6.18.50 gives
    // 61850, the two sides of the derivation change.
    EXPECT_EQ(ancien.version(), 61849);
    EXPECT_EQ(recent.version(), 61850);
    const auto message = octetsVaries(300);

    // Before 6.18.50 the Fernet key is the root key, so the timestamp does not matter.
    EXPECT_EQ(CodecFernet(test::cleFixe(1)).dechiffrer(ancien.fernet().chiffrer(message), "m"), message);
    EXPECT_EQ(ancienAutreHeure.fernet().dechiffrer(ancien.fernet().chiffrer(message), "m"), message);
    // From 6.18.50 it is derived with the timestamp: one changed digit makes old data unreadable.
    EXPECT_EQ(recent.fernet().dechiffrer(recent.fernet().chiffrer(message), "m"), message);
    EXPECT_THROW(recentAutreHeure.fernet().dechiffrer(recent.fernet().chiffrer(message), "m"), ErreurTraitement);
    // The bare root key cannot read the new data either, which proves that the derived key differs
    // from it.
    EXPECT_THROW(CodecFernet(test::cleFixe(1)).dechiffrer(recent.fernet().chiffrer(message), "m"), ErreurTraitement);

    // The NaCl key pair is derived whatever the version ("NaCl.Box.Bin_<timestamp>").
    EXPECT_EQ(ancien.nacl().clePub(), recent.nacl().clePub());
    EXPECT_NE(recent.nacl().clePub(), recentAutreHeure.nacl().clePub());
    EXPECT_EQ(recent.nacl().clePub(),
              CodecBoxNaCl::depuisClePrv(test::cleFixe(1).vue(), FormatsChiffrement::naclBoxBin, kHorodatage).clePub());
    // Cached: a later call returns the first codec whatever format it asks.
    EXPECT_EQ(&recent.nacl(FormatsChiffrement::naclBoxBinIndirect), &recent.nacl());
    // The first nacl() call on this keyring used the default format, so the format asked for here
    // has no effect.
    EXPECT_EQ(recent.nacl(FormatsChiffrement::naclBoxBinIndirect).formatChiffrement(), "NaCl.Box.Bin");
}

TEST(Trousseau, PremiersAppelsConcurrentsConstruisentUnSeulCodec) {
    // Freshly loaded, so no codec exists yet and the threads really compete to build the first
    // one.
    const auto trousseau = charge(ligne("7.10.0", "2025-01-01T00:00:00+00:00"));
    std::vector<const CodecFernet*> fernets(4);
    std::vector<const CodecBoxNaCl*> nacls(4);
    std::vector<std::thread> fils;
    // Each thread writes only to its own index i, so the vectors need no lock.
    for (std::size_t i = 0; i < 4; ++i)
        fils.emplace_back([&, i] {
            fernets[i] = &trousseau.fernet();
            nacls[i] = &trousseau.nacl();
        });
    // All threads must be joined before the pointers are read; the join makes their writes visible
    // here.
    for (auto& f : fils) f.join();
    // Equal addresses, not just equal keys, show that one codec was built and shared.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(fernets[i], fernets[0]);
        EXPECT_EQ(nacls[i], nacls[0]);
    }
}
