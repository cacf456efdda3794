// The Windows block store against a fake Windows: its folder hidden, the protection entries on
// the blocks' folder in their order, the leftover reservation removed; the factory's choice.
#include <gtest/gtest.h>

#include "cible/choix_persistance.hpp"
#include "cible/persistance_locale_windows.hpp"
#include "commun/configuration.hpp"
#include "crypto/condensat.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

// Replaces the operating system with a recorder, so that the Windows store can be tested
// elsewhere. It reports Windows as its system, and calls to hide a folder or add access entries
// are only noted, in order, without touching the disk. The tests pass it to the store or to the
// factory, then compare the recorded folders and entries with what is expected. Files and folders
// themselves are real, under a temporary directory.
class PlateformeStockageFactice : public PlateformeStockage {
public:
    std::string_view systeme() const override { return mSysteme; }
    void masquerDossier(const fs::path& iDossier) override { masques.push_back(iDossier); }
    void ajouterEntreesAcl(const fs::path& iDossier, const std::vector<EntreeAcl>& iEntrees) override {
        listes.emplace_back(iDossier, iEntrees);
    }

    std::string mSysteme{kSystemeWindows};
    std::vector<fs::path> masques;
    std::vector<std::pair<fs::path, std::vector<EntreeAcl>>> listes;
};

TEST(StockageWindows, DossierMasqueEtBlocsProteges) {
    test::initialiserDossiers();
    test::DossierTemp dossier{"olvex-stockage-windows"};
    const auto stockage = dossier / "s";
    fs::create_directories(stockage / "Allocateur");
    // The leftover is put in place before the store opens, as an interrupted run would leave it,
    // so its absence afterwards is the store's doing.
    test::ecrireFichier(stockage / "Allocateur" / "Reservation", "reste d'une réservation");

    PlateformeStockageFactice windows;
    {
        StockageBlocsLocalWindows store(stockage, nullptr, 5000, true, windows);
        const std::string bloc = "contenu du bloc";
        const auto id = CondensatDonnees.condensatTxt(vueOctets(bloc));
        store.stockerBloc(id, vueOctets(bloc), "groupe-1");
        EXPECT_EQ(store.obtenirBlocTexte(id), bloc);
    }
    EXPECT_FALSE(fs::exists(stockage / "Allocateur" / "Reservation"));
    // One call, on the root alone: the subfolders are not hidden separately.
    EXPECT_EQ(windows.masques, std::vector<fs::path>{stockage});
    ASSERT_EQ(windows.listes.size(), 1u);
    EXPECT_EQ(windows.listes[0].first, stockage / "Blocs");
    // Execution refused to files; deletion refused to files and folders; then what stays allowed.
    EXPECT_EQ(windows.listes[0].second, (std::vector<EntreeAcl>{{.refus = true, .masque = 32, .heritage = 9},
                                                                 {.refus = true, .masque = 65600, .heritage = 3},
                                                                 {.refus = false, .masque = 1442239, .heritage = 2},
                                                                 {.refus = false, .masque = 1966495, .heritage = 9}}));

    PlateformeStockageFactice sansProtection;
    // With protection off the root is still hidden, but no access entry is added.
    StockageBlocsLocalWindows store(dossier / "t", nullptr, 5000, false, sansProtection);
    EXPECT_EQ(sansProtection.masques.size(), 1u);
    EXPECT_TRUE(sansProtection.listes.empty());
}

TEST(StockageWindows, ChoisiSurWindowsSeulement) {
    test::initialiserDossiers();
    test::DossierTemp dossier{"olvex-choix-windows"};
    const Configuration config(Json{{"categorie_stockage", "Local"},
                                    {"stockage", (dossier / "s").string()},
                                    {"limiteUtilisateur", 5000},
                                    {"protectionEffacement", "on"}});
    PlateformeStockageFactice windows;
    // The platform passed in decides the type of store: the same configuration without it gives
    // the plain one below.
    const auto choisi = choisirCouchePersistance(config, nullptr, windows);
    EXPECT_NE(dynamic_cast<StockageBlocsLocalWindows*>(choisi.get()), nullptr);
    EXPECT_EQ(choisi->accLimiteUtilisateur(), 5000);
    // One recorded list shows that "on" in protectionEffacement reached the store as its
    // protection flag.
    EXPECT_EQ(windows.listes.size(), 1u);

    // On this system: the plain store, a leftover reservation kept; the refinement refused.
    test::ecrireFichier(dossier / "s" / "Allocateur" / "Reservation", "x");
    const auto ordinaire = choisirCouchePersistance(config, nullptr);
    EXPECT_EQ(dynamic_cast<StockageBlocsLocalWindows*>(ordinaire.get()), nullptr);
    EXPECT_TRUE(fs::exists(dossier / "s" / "Allocateur" / "Reservation"));
    // No platform is given, so the real one is used and the constructor refuses to run. This holds
    // only when the tests run on a system other than Windows.
    EXPECT_TRUE(test::capturer<ErreurTraitement>([&] { StockageBlocsLocalWindows(dossier / "u", nullptr, 5000, true); })
                    .correspondAuCode(CodeErreur::fonctionaliteNonSupporteeParLaPlateforme));
    // The refusal comes before any folder is created, so a failed construction leaves nothing on
    // disk.
    EXPECT_FALSE(fs::exists(dossier / "u"));
}

}  // namespace
}  // namespace olvex
