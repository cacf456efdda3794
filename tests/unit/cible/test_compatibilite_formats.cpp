// Backups written by earlier builds stay readable: every fixture under tests/compatibilite/
// (block files as the targets keep them, the keyrings, the compositions as the central server
// answers them, the size and SHA-256 of each backed-up file) is restored byte for byte through the restore's own steps: blocks read from the
// targets' stores, segments rebuilt (two blocks lost), decrypted and checked, the map read from
// the companion, and the tar binaries extracted by the incremental consumer.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "cible/persistance_locale.hpp"
#include "commun/affichage.hpp"
#include "commun/texte_erreur.hpp"
#include "crypto/chiffrement_indirect.hpp"
#include "crypto/condensat.hpp"
#include "crypto/trousseau.hpp"
#include "outils/outils_test.hpp"
#include "restauration/decomposition_tar.hpp"
#include "restauration/extraction_securisee.hpp"
#include "restauration/orchestrateur.hpp"
#include "restauration/segment_restauration.hpp"
#include "restauration/sortie_restauration.hpp"
#include "sauvegarde/carte_sauvegarde.hpp"

using namespace olvex;
namespace fs = std::filesystem;

namespace {

using Magasins = std::map<std::string, std::unique_ptr<StockageBlocsLocal>>;

// Relative path → "<size> <SHA-256>" of every file under the folder, or of the fixture's
// "attendu.json" (the form the fixture keeps of the backed-up files).
std::map<std::string, std::string> empreintes(const fs::path& iDossier) {
    std::map<std::string, std::string> oEmpreintes;
    for (const auto& entree : fs::recursive_directory_iterator(iDossier))
        if (entree.is_regular_file()) {
            const std::string contenu = test::lireFichier(entree.path());
            oEmpreintes[entree.path().lexically_relative(iDossier).generic_string()] =
                std::to_string(contenu.size()) + " " + CondensatSHA256Hex.condensatTxt(contenu);
        }
    return oEmpreintes;
}

std::map<std::string, std::string> empreintesAttendues(const fs::path& iAttendu) {
    std::map<std::string, std::string> oEmpreintes;
    const Json attendu = Json::parse(test::lireFichier(iAttendu));
    for (const auto& [chemin, fichier] : attendu.items())
        oEmpreintes[chemin] = std::to_string(fichier.at("taille").get<std::int64_t>()) + " " +
                              fichier.at("sha256").get<std::string>();
    return oEmpreintes;
}

std::vector<fs::path> sousDossiers(const fs::path& iDossier) {
    std::vector<fs::path> oDossiers;
    for (const auto& entree : fs::directory_iterator(iDossier))
        if (entree.is_directory()) oDossiers.push_back(entree.path());
    std::sort(oDossiers.begin(), oDossiers.end());
    return oDossiers;
}

// The binary's plaintext into the output, each segment rebuilt without its blocks 0 and 2.
void restaurerBinaire(BinaireRestauration& ioBinaire, SortieRestauration& ioSortie, const Magasins& iMagasins,
                      const Trousseau& iUtilisateur, const ControleurRestauration* iControleur) {
    std::optional<Trousseau> usageUnique;
    if (!ioBinaire.meta.at("meta_chiffrement").is_null())
        usageUnique.emplace(dechiffrerCleUsageUnique(ioBinaire.meta, iUtilisateur));
    const Trousseau& trousseau = usageUnique ? *usageUnique : iUtilisateur;
    for (auto& segment : ioBinaire.segments) {
        std::vector<std::optional<std::string>> blocs;
        for (const auto& bloc : segment.accMetadonnees().at("blocs")) {
            if (blocs.size() == 0 || blocs.size() == 2) {
                blocs.emplace_back();
                continue;
            }
            blocs.emplace_back(iMagasins.at(bloc.at("id_cible").get<std::string>())
                                   ->obtenirBlocTexte(bloc.at("condensat").get<std::string>()));
        }
        segment.affecterBlocs(std::move(blocs));
        DeconditionnementSegment::executer(ioBinaire.meta, segment, trousseau);
        ASSERT_TRUE(SortieSegment::executer(segment, ioSortie, iControleur));
    }
}

void restaurerFixture(const fs::path& iFixture) {
    test::DossierTemp temp;
    // The stores are opened on a copy: opening one creates the folders it misses.
    fs::copy(iFixture / "cibles", temp / "cibles", fs::copy_options::recursive);
    Magasins magasins;
    for (const auto& dossier : sousDossiers(temp / "cibles")) {
        auto trousseau = std::make_shared<Trousseau>();
        trousseau->remplirDepuisBase(test::lireFichier(dossier / "trousseau.txt"));
        magasins.emplace(dossier.filename().string(), std::make_unique<StockageBlocsLocal>(dossier / "stockage", trousseau));
    }
    Trousseau utilisateur;
    utilisateur.remplirDepuisBase(test::lireFichier(iFixture / "trousseau_utilisateur.txt"));
    const auto attendu = empreintesAttendues(iFixture / "attendu.json");
    ASSERT_FALSE(attendu.empty());

    std::size_t volumes = 0;
    for (const auto& entree : fs::directory_iterator(iFixture / "volumes")) {
        ++volumes;
        SCOPED_TRACE(entree.path().filename().string());
        auto composition = CompositionInstantane::depuisDict(Json::parse(test::lireFichier(entree.path())));
        ASSERT_EQ(composition.mode_sauvegarde, "Tar_Incremental");
        ASSERT_EQ(composition.compagnons.size(), 1u);
        SortieMemoire memoire;
        try {
            restaurerBinaire(composition.compagnons.front(), memoire, magasins, utilisateur, nullptr);
        } catch (const std::exception& e) {
            FAIL() << "compagnon : " << texteErreur(e);
        }
        const std::string texteCarte(vueTexte(memoire.accOctets()));
        EXPECT_EQ(texteCarte, test::lireFichier(iFixture / "carte.json"));
        const auto carte = CarteSauvegarde::chargerJson(texteCarte);

        const fs::path destination = temp / ("restauration_" + entree.path().stem().string());
        fs::create_directories(destination);
        for (std::size_t b = 0; b < composition.principaux.size(); ++b) {
            CanalLog canal;
            ExtractionSecurisee extracteur;
            auto consommateur = consommateurTarballInc(destination, carte, true, std::nullopt,
                                                       static_cast<std::int64_t>(b), canal, extracteur);
            std::thread fil(consommateur.corps);
            SortiePipe sortie(consommateur.flux);
            try {
                restaurerBinaire(composition.principaux[b], sortie, magasins, utilisateur, consommateur.controleur.get());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "binaire " << b << " : " << texteErreur(e);
            }
            // Closing ends the consumer's input, whatever happened.
            sortie.fermer();
            fil.join();
            EXPECT_FALSE(consommateur.flux->accCapsuleExp()->lire()) << "binaire " << b;
        }
        EXPECT_EQ(empreintes(destination), attendu);
    }
    EXPECT_GT(volumes, 0u);
}

}  // namespace

TEST(CompatibiliteFormats, ChaqueFixtureSeRestaureALOctetPres) {
    const auto fixtures = sousDossiers(test::dossierTests() / "compatibilite");
    ASSERT_FALSE(fixtures.empty());
    for (const auto& fixture : fixtures) {
        SCOPED_TRACE(fixture.filename().string());
        restaurerFixture(fixture);
    }
}
