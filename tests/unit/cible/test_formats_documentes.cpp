// docs/FORMATS.md is what a reader without this program relies on: every value its table gives
// must be the one the code uses, and every row must be checked here.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

#include "cible/base_persistance.hpp"
#include "crypto/codec_box_nacl.hpp"
#include "crypto/codec_fernet.hpp"
#include "crypto/condensat.hpp"
#include "crypto/derivation_cle.hpp"
#include "crypto/formats_chiffrement.hpp"
#include "crypto/reglages_condensat.hpp"
#include "crypto/trousseau.hpp"
#include "outils/outils_test.hpp"
#include "sauvegarde/conditionnement.hpp"
#include "sauvegarde/ecrivain_tar.hpp"
#include "sauvegarde/segment.hpp"

using namespace olvex;

namespace {

// The rows between the two markers: name → value, both without their backquotes.
std::map<std::string, std::string> tableDuDocument() {
    // Reached from the tests folder, so the document read is the one that sits beside these
    // sources.
    const std::string texte = test::lireFichier(test::dossierTests() / ".." / "docs" / "FORMATS.md");
    const auto debut = texte.find("<!-- valeurs -->");
    const auto fin = texte.find("<!-- /valeurs -->");
    // Non-fatal checks, because the fatal ASSERT forms only compile in a function returning void
    // and this one returns the table.
    EXPECT_NE(debut, std::string::npos);
    EXPECT_NE(fin, std::string::npos);
    std::map<std::string, std::string> oTable;
    const std::string table = texte.substr(debut, fin - debut);
    // A row is taken only after a newline and with its first two cells in backquotes, so a heading
    // or separator row without them is passed over. The name must hold at least one character, the
    // value may be empty. The match stops at the bar after the value, leaving the next newline for
    // the next row.
    const std::regex ligne(R"(\n\| `([^`]+)` \| `([^`]*)` \|)");
    // The iterator keeps references into the text it walks, hence the named copy in table. On a
    // repeated name emplace keeps the first value and returns false, which fails the test.
    for (auto it = std::sregex_iterator(table.begin(), table.end(), ligne); it != std::sregex_iterator(); ++it)
        EXPECT_TRUE(oTable.emplace((*it)[1].str(), (*it)[2].str()).second) << "ligne en double : " << (*it)[1];
    return oTable;
}

const std::string kEchantillon = "Olvex: sample bytes for the documented digests";

// A digest the document describes (function, length, personalization, text form) computes the
// same text as the program's.
std::function<void(const std::string&)> memeCondensat(const Condensat& iProgramme, std::size_t iTaille) {
    // The program's digest is held by reference, so it must outlive the returned function. The
    // documented value serves as the personalization: a different one gives a different text.
    return [&iProgramme, iTaille](const std::string& iValeur) {
        const Condensat documente(AlgoCondensat::blake2b, iTaille, iValeur, Serialisation::base64);
        EXPECT_EQ(documente.condensatTxt(kEchantillon), iProgramme.condensatTxt(kEchantillon)) << iValeur;
    };
}

// Owns its copy of the text, since most callers pass a temporary such as the result of
// std::to_string.
std::function<void(const std::string&)> egal(std::string iCode) {
    return [iCode = std::move(iCode)](const std::string& iValeur) { EXPECT_EQ(iValeur, iCode); };
}

}  // namespace

TEST(FormatsDocumentes, LaTableDuDocumentEstCelleDuCode) {
    // Keys are the names as the document's table writes them; a new row there needs an entry here.
    const std::map<std::string, std::function<void(const std::string&)>> verifications = {
        {"kPersoSaltCleChiffrement",
         [](const std::string& v) {
             // Two checks: the first ties the document to the constant, the second ties it to the
             // digest the program really uses, which could have been built from another value.
             EXPECT_EQ(v, reglages::kPersoSaltCleChiffrement);
             memeCondensat(CondensatSaltCleChiffrement, 16)(v);
         }},
        {"kPersoSaltMdp",
         [](const std::string& v) {
             EXPECT_EQ(v, reglages::kPersoSaltMdp);
             memeCondensat(CondensatSaltMdp, 16)(v);
         }},
        {"kPersoDonnees", memeCondensat(CondensatDonnees, 17)},
        {"kPersoFichiers", memeCondensat(CondensatFichiers, 32)},
        {"kPersoClePub", memeCondensat(CondensatClePub, 6)},
        {"kDerivationOperations", egal(std::to_string(kDerivationOperations))},
        {"kDerivationMemoire", egal(std::to_string(kDerivationMemoire))},
        {"kVersionDerivation", egal(std::to_string(CodecFernet::kVersionDerivation))},
        {"fernetBin", egal(std::string(valeur(FormatsChiffrement::fernetBin)))},
        {"naclBoxBin", egal(std::string(valeur(FormatsChiffrement::naclBoxBin)))},
        {"naclBoxBinIndirect", egal(std::string(valeur(FormatsChiffrement::naclBoxBinIndirect)))},
        {"kFormatRootKey", egal(std::string(Trousseau::kFormatRootKey))},
        {"kCleBase", egal(std::string(Trousseau::kCleBase))},
        {"kCleBaseExpediteur", egal(std::string(CodecBoxNaCl::kCleBaseExpediteur))},
        {"kPrefixeExport", egal(std::string(CodecBoxNaCl::kPrefixeExport))},
        {"kFormatCompression", egal(std::string(Conditionnement::kFormatCompression))},
        {"kNiveauCompression", egal(std::to_string(Conditionnement::kNiveauCompression))},
        {"kFormatParite", egal(std::string(Segment::kFormatParite))},
        {"kTailleEnregistrement", egal(std::to_string(EcrivainTar::kTailleEnregistrement))},
        {"kNomDossierBlocs", egal(std::string(BasePersistance::kNomDossierBlocs))},
        {"kNomDossierGroupesAlloc", egal(std::string(BasePersistance::kNomDossierGroupesAlloc))},
    };
    const auto table = tableDuDocument();
    for (const auto& [nom, valeurDocument] : table) {
        const auto verification = verifications.find(nom);
        // Skips to the next row without touching the end iterator; the failure is non-fatal, so
        // one run reports each unknown name.
        if (verification == verifications.end()) {
            ADD_FAILURE() << "valeur du document sans vérification : " << nom;
            continue;
        }
        SCOPED_TRACE(nom);
        verification->second(valeurDocument);
    }
    // The loop above only follows the document's rows, so an entry whose row was removed would
    // silently never run without this reverse pass.
    for (const auto& [nom, _] : verifications) EXPECT_TRUE(table.contains(nom)) << "absente du document : " << nom;
}
