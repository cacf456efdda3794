// The local block store: round trip with encryption at rest, name and group checks that never
// reach outside the storage folder, quota, the group and collision rules, deletion, and
// concurrent stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "cible/choix_persistance.hpp"
#include "cible/persistance_locale.hpp"
#include "crypto/codec_fernet.hpp"
#include "crypto/condensat.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

// Runs the local store against a real temporary folder and compares what it answers with what it
// leaves on disk. The fixture opens stores over one root and one keyring, so a second store in the
// same test sees the first one's data. Blocks go in under the digest that idDe computes and a
// group name; the tests then read back through the store, through the files under Blocs and
// GroupesAllocation, and through the size counters. Expected refusals are turned into text by
// codeEchec so that the exact reason can be checked. The last test covers the factory that picks a
// store from the configuration.
Octets octetsDe(const std::string& iTexte) {
    const auto vue = vueOctets(iTexte);
    return Octets(vue.begin(), vue.end());
}

std::string idDe(const Octets& iBloc) { return CondensatDonnees.condensatTxt(iBloc); }

// The code of the problem the call raises; nothing when it succeeds.
template <typename Appel>
std::string codeEchec(Appel&& iAppel) {
    // Only Probleme is caught: any other exception leaves the helper and fails the test instead of
    // passing for an expected refusal.
    try {
        iAppel();
    } catch (const Probleme& e) {
        return e.accType();
    }
    return "";
}

std::vector<std::string> contenuDossier(const fs::path& iDossier) {
    std::vector<std::string> oNoms;
    for (const auto& entree : fs::directory_iterator(iDossier)) oNoms.push_back(entree.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before tests compare them
    // with a literal list.
    std::sort(oNoms.begin(), oNoms.end());
    return oNoms;
}

// GoogleTest builds a new fixture for each test, so folder, keyring and used groups are not
// carried from one test to the next.
class StockageBlocs : public ::testing::Test {
protected:
    StockageBlocs() {
        test::initialiserDossiers();
        // Built through a non-const pointer because the key has to be added first; the member then
        // holds it as const, shared by the stores the test opens.
        auto trousseau = std::make_shared<Trousseau>();
        trousseau->ajouterCleAleatoire();
        mTrousseau = std::move(trousseau);
    }

    std::unique_ptr<StockageBlocsLocal> ouvrir(std::int64_t iLimite = BasePersistance::kLimiteDefaut) {
        return std::make_unique<StockageBlocsLocal>(mRacine, mTrousseau, iLimite);
    }

    fs::path blocs() const { return mRacine / "Blocs"; }
    fs::path groupes() const { return mRacine / "GroupesAllocation"; }

    test::DossierTemp mDossier{"olvex-stockage"};
    // Derived from mDossier, so it must stay declared after it: members are initialised in
    // declaration order.
    fs::path mRacine = mDossier / "stockage";
    std::shared_ptr<const Trousseau> mTrousseau;
};

TEST_F(StockageBlocs, AllerRetourChiffreSurDisqueEtApresRedemarrage) {
    const auto bloc = octetsDe(std::string(5000, 'x') + "contenu reconnaissable du bloc");
    const auto id = idDe(bloc);
    {
        auto stockage = ouvrir();
        EXPECT_EQ(stockage->listerBlocs(), Json::array());
        stockage->stockerBloc(id, bloc, "groupe-1");
        EXPECT_EQ(stockage->obtenirBloc(id), bloc);

        const auto nom = CondensatDonnees.TxtVersNomFichier(id);
        ASSERT_EQ(nom.size(), 34u);
        const auto surDisque = test::lireFichier(blocs() / nom);
        EXPECT_EQ(surDisque.find("contenu reconnaissable"), std::string::npos);
        // The long run of x would also show if only part of the block were left in clear.
        EXPECT_EQ(surDisque.find(std::string(64, 'x')), std::string::npos);
        EXPECT_EQ(test::lireFichier(groupes() / "groupe-1"), id);

        const auto liste = stockage->listerBlocs();
        ASSERT_EQ(liste.size(), 1u);
        EXPECT_EQ(liste[0]["condensat"], id);
        // The size listed is that of the encrypted file, not of the block handed in; the estimate
        // checked below counts the same bytes.
        EXPECT_EQ(liste[0]["taille"].get<std::int64_t>(), static_cast<std::int64_t>(surDisque.size()));
        EXPECT_GT(liste[0]["taille"].get<std::size_t>(), bloc.size());
        // The fraction is optional, but when present it has six digits; the UTC offset is
        // mandatory.
        EXPECT_TRUE(std::regex_match(liste[0]["horodatage"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?[+-]\d\d:\d\d)")));
        EXPECT_EQ(stockage->tailleEstimee(), static_cast<std::int64_t>(surDisque.size()));
    }
    // A new store over the same folder and keyring finds the block and its size.
    auto stockage = ouvrir();
    EXPECT_EQ(stockage->obtenirBloc(id), bloc);
    EXPECT_EQ(stockage->calculerTailleExacte(), stockage->tailleEstimee());
    EXPECT_GT(stockage->tailleEstimee(), 5000);
    EXPECT_EQ(stockage->categorieStockage(), CategorieStockage::local);
    EXPECT_EQ(stockage->calculerTaillePreallouee(), 0);
    EXPECT_GT(stockage->calculerEspaceLibre(), 0);
}

TEST_F(StockageBlocs, DossiersReservesAuProprietaireMemeExistants) {
    const auto dossiers = {mRacine, blocs(), groupes(), mRacine / "Allocateur"};
    // The mask keeps the owner, group and other bits and drops set-uid, set-gid and sticky, which
    // would otherwise upset the equality.
    const auto mode = [](const fs::path& iChemin) { return fs::status(iChemin).permissions() & fs::perms::all; };
    // The returned store is destroyed at once: opening it is enough to create the four folders and
    // set their modes.
    ouvrir();
    for (const auto& dossier : dossiers) EXPECT_EQ(mode(dossier), fs::perms::owner_all) << dossier;

    // Folders made open by an earlier version are closed at the next start.
    for (const auto& dossier : dossiers) fs::permissions(dossier, static_cast<fs::perms>(0755), fs::perm_options::replace);
    ouvrir();
    for (const auto& dossier : dossiers) EXPECT_EQ(mode(dossier), fs::perms::owner_all) << dossier;
}

TEST_F(StockageBlocs, TaillesAutourDesPagesExactesSurDisqueEtEnRetour) {
    // Whole pages go to the disk directly and the tail through the cache: the file must hold
    // exactly the bytes, whatever the size, pasteurised or not.
    const std::size_t kPage = TamponAligne::kAlignement;
    auto chiffre = ouvrir();
    // A null keyring means no encryption, so the file can be compared byte for byte with the
    // block. Its root is a subfolder of its own, which keeps its blocks and groups apart from the
    // encrypted store's.
    auto clair = std::make_unique<StockageBlocsLocal>(mRacine / "clair", nullptr);
    int groupe = 0;
    for (std::size_t taille : {std::size_t{1}, kPage - 1, kPage, kPage + 1, 2 * kPage, std::size_t{1782579 + 3}}) {
        Octets bloc(taille);
        // The term i / kPage shifts the pattern by one from page to page. With i * 7 alone the
        // bytes repeat every 256, so pages whose size is a multiple of 256 would be identical and
        // a swapped or repeated page would go unnoticed.
        for (std::size_t i = 0; i < taille; ++i) bloc[i] = static_cast<std::byte>((i * 7 + i / kPage) & 0xff);
        const auto id = idDe(bloc);
        const auto nom = CondensatDonnees.TxtVersNomFichier(id);
        // Each size takes a new group, g1 to g6, since a group serves only once; the clear store
        // below can reuse the same number because it has its own groups folder.
        chiffre->stockerBloc(id, bloc, "g" + std::to_string(++groupe));
        EXPECT_EQ(chiffre->obtenirBloc(id), bloc) << taille;
        EXPECT_EQ(fs::file_size(blocs() / nom), CodecFernet::tailleChiffre(taille)) << taille;

        clair->stockerBloc(id, bloc, "g" + std::to_string(groupe));
        EXPECT_EQ(clair->obtenirBloc(id), bloc) << taille;
        const auto surDisque = test::lireFichier(mRacine / "clair" / "Blocs" / nom);
        // The four-iterator form also compares lengths, so padding left at the end of the file
        // would fail.
        EXPECT_TRUE(std::equal(surDisque.begin(), surDisque.end(), vueTexte(bloc).begin(), vueTexte(bloc).end()))
            << taille;
    }
}

TEST_F(StockageBlocs, IdentifiantsEtGroupesInvalidesRefusesSansRienEcrire) {
    auto stockage = ouvrir();
    const auto bloc = octetsDe("bloc");
    const struct {
        std::string id;
        std::string groupe;
    } cas[] = {
        {"abcde", "g1"},                // an impossible base64 length
        {"../../../../etc/passwd", "g2"},  // separators are outside the alphabet
        {"", "g3"},
        {idDe(bloc), ""},
        {idDe(bloc), "."},
        {idDe(bloc), ".."},
        {idDe(bloc), "../evasion"},
        {idDe(bloc), "sous/dossier"},
        {idDe(bloc), "..\\evasion"},
    };
    for (const auto& [id, groupe] : cas) {
        SCOPED_TRACE(id + " / " + groupe);
        EXPECT_THROW(stockage->stockerBloc(id, bloc, groupe), Probleme);
    }
    // A refused call must not leave its group behind either: both names have to be checked before
    // the first write.
    EXPECT_TRUE(contenuDossier(blocs()).empty());
    EXPECT_TRUE(contenuDossier(groupes()).empty());
    // The two listings above the groups folder catch an escape: "../evasion" taken from
    // GroupesAllocation would land in the root, and one more step up would land beside it.
    EXPECT_EQ(contenuDossier(mDossier.chemin()), std::vector<std::string>{"stockage"});
    EXPECT_EQ(contenuDossier(mRacine), (std::vector<std::string>{"Allocateur", "Blocs", "GroupesAllocation"}));

    for (const std::string id : {"abcde", "../../x", ""}) {
        EXPECT_THROW(stockage->obtenirBloc(id), Probleme);
        EXPECT_THROW(stockage->supprimerBlocs({id}), Probleme);
    }
}

TEST_F(StockageBlocs, QuotaSurLEstimation) {
    // 900 bytes already used: the walk at construction counts them.
    fs::create_directories(blocs());
    // Written before the store opens, under a name as long as a real one. Its content is no valid
    // block, yet its 900 bytes count, since the estimate relies on file sizes.
    test::ecrireFichier(blocs() / std::string(34, 'a'), std::string(900, 'z'));
    auto stockage = ouvrir(1000);
    ASSERT_EQ(stockage->tailleEstimee(), 900);
    // The room announced is the largest block the limit lets in.
    EXPECT_EQ(stockage->calculerEspaceAccepte(), 99);

    const auto trop = octetsDe(std::string(100, 'c'));
    EXPECT_TRUE(codeEchec([&] { stockage->stockerBloc(idDe(trop), trop, "g-trop"); })
                    .ends_with(valeur(CodeErreur::persistanceCibleLimite)));
    // The quota is checked before the group is taken, which is why the same block can be stored
    // under g-trop once the limit has been raised.
    EXPECT_FALSE(fs::exists(groupes() / "g-trop"));

    const auto juste = octetsDe(std::string(99, 'c'));
    stockage->stockerBloc(idDe(juste), juste, "g-juste");
    EXPECT_EQ(stockage->obtenirBloc(idDe(juste)), juste);
    // Past the limit there is no room, never a negative one.
    EXPECT_EQ(stockage->calculerEspaceAccepte(), 0);

    // A larger limit lets the next block in.
    stockage->redimensionner(1'000'000);
    EXPECT_EQ(stockage->accLimiteUtilisateur(), 1'000'000);
    const auto utilise = stockage->calculerTailleExacte();
    EXPECT_EQ(stockage->calculerEspaceAccepte(), 1'000'000 - utilise - 1);
    stockage->stockerBloc(idDe(trop), trop, "g-trop");
    // The room follows the blocks as they arrive.
    EXPECT_EQ(stockage->calculerEspaceAccepte(),
              1'000'000 - utilise - static_cast<std::int64_t>(CodecFernet::tailleChiffre(trop.size())) - 1);

    // Without a practical limit, what the volume holds once a block is pasteurised.
    stockage->redimensionner(BasePersistance::kLimiteDefaut);
    const auto disque = static_cast<std::int64_t>(fs::space(mRacine).available);
    // The margin of ten million bytes absorbs what other programs write to or free on the volume
    // between the two measurements, as well as the rounding to double.
    EXPECT_NEAR(static_cast<double>(stockage->calculerEspaceAccepte()),
                static_cast<double>(disque - static_cast<std::int64_t>(CodecFernet::tailleChiffre(0))), 1e7);
}

TEST_F(StockageBlocs, GroupeUtiliseUneSeuleFoisEtCollision) {
    auto stockage = ouvrir();
    const auto a = octetsDe("bloc a");
    const auto b = octetsDe("bloc b");
    const auto c = octetsDe("bloc c");
    stockage->stockerBloc(idDe(a), a, "g");
    EXPECT_TRUE(codeEchec([&] { stockage->stockerBloc(idDe(b), b, "g"); })
                    .ends_with(valeur(CodeErreur::cibleGroupeAllocDejaUtilise)));
    // The losing block must not have been written: the group decides before the block reaches its
    // folder.
    EXPECT_THROW(stockage->obtenirBloc(idDe(b)), Probleme);

    // Deleting the block does not free its group.
    stockage->supprimerBlocs({idDe(a)});
    EXPECT_TRUE(codeEchec([&] { stockage->stockerBloc(idDe(c), c, "g"); })
                    .ends_with(valeur(CodeErreur::cibleGroupeAllocDejaUtilise)));

    // The same bytes under another group: a collision, and that group is used up too.
    stockage->stockerBloc(idDe(b), b, "g2");
    EXPECT_THROW(stockage->stockerBloc(idDe(b), b, "g3"), CollisionIdentifiant);
    EXPECT_TRUE(fs::exists(groupes() / "g3"));
    EXPECT_EQ(stockage->obtenirBloc(idDe(b)), b);
}

TEST_F(StockageBlocs, FichierIllisibleOuDifferentRemplace) {
    auto stockage = ouvrir();
    const auto bloc = octetsDe("le vrai bloc");
    const auto nom = CondensatDonnees.TxtVersNomFichier(idDe(bloc));
    // A valid token under the store's own keyring, but for other content: it decrypts, and only
    // the digest of the result shows that it does not belong under this name.
    const auto autreBloc = mTrousseau->fernet().chiffrer(octetsDe("un autre bloc"));
    const std::string contenus[] = {
        "pas un jeton",                                                              // does not decrypt
        std::string(reinterpret_cast<const char*>(autreBloc.data()), autreBloc.size()),  // other bytes
    };
    int n = 0;
    for (const auto& contenu : contenus) {
        test::ecrireFichier(blocs() / nom, contenu);
        // A fresh group each time, g0 then g1, or the second store would be refused for its group.
        // Had the damaged file been taken for an existing block, this call would raise a collision
        // and fail the test.
        stockage->stockerBloc(idDe(bloc), bloc, "g" + std::to_string(n++));
        EXPECT_EQ(stockage->obtenirBloc(idDe(bloc)), bloc);
    }
}

TEST_F(StockageBlocs, SuppressionEtLectureManquante) {
    auto stockage = ouvrir();
    const auto a = octetsDe("a supprimer");
    const auto jamais = idDe(octetsDe("jamais stocké"));
    stockage->stockerBloc(idDe(a), a, "g");

    // One identifier that does not decode: nothing is deleted.
    EXPECT_THROW(stockage->supprimerBlocs({idDe(a), "abcde"}), Probleme);
    EXPECT_EQ(stockage->obtenirBloc(idDe(a)), a);

    // A well-formed identifier with no file counts as deleted, not as a failure, so a deletion can
    // be repeated.
    const auto [supprimes, echecs] = stockage->supprimerBlocs({idDe(a), jamais});
    EXPECT_EQ(supprimes, (std::vector<std::string>{idDe(a), jamais}));
    EXPECT_EQ(echecs, Json::array());
    EXPECT_TRUE(codeEchec([&] { stockage->obtenirBloc(idDe(a)); }).ends_with(valeur(CodeErreur::errLectureBloc)));
    EXPECT_EQ(stockage->calculerTailleExacte(), 0);
    EXPECT_EQ(stockage->listerBlocs(), Json::array());
}

TEST_F(StockageBlocs, StockagesConcurrentsSansPerteEtGroupesRespectes) {
    auto stockage = ouvrir();
    constexpr int kFils = 32;
    std::vector<Octets> blocsEnvoyes;
    for (int i = 0; i < kFils; ++i) blocsEnvoyes.push_back(octetsDe("bloc concurrent " + std::to_string(i)));
    // Two threads per group: exactly one of each pair may win.
    std::vector<std::string> resultats(kFils);
    {
        // Leaving this scope joins the jthreads, so the results are read only once all of them are
        // written. Each thread writes its own element of a vector sized beforehand, which needs no
        // lock.
        std::vector<std::jthread> fils;
        for (int i = 0; i < kFils; ++i)
            fils.emplace_back([&, i] {
                resultats[i] = codeEchec([&] {
                    // Threads 0 and 1 both ask for g0, threads 2 and 3 for g1, and so on. The
                    // blocks all differ, so a loser can only fail on the group, not on a
                    // collision.
                    stockage->stockerBloc(idDe(blocsEnvoyes[i]), blocsEnvoyes[i], "g" + std::to_string(i / 2));
                });
            });
    }
    std::int64_t tailleAttendue = 0;
    for (int groupe = 0; groupe < kFils / 2; ++groupe) {
        SCOPED_TRACE(groupe);
        const int a = 2 * groupe, b = a + 1;
        // An empty result means success. If both threads had won, the loser's check would fail on
        // its empty text; if both had lost, the winner's check would.
        const int gagnant = resultats[a].empty() ? a : b;
        const int perdant = gagnant == a ? b : a;
        EXPECT_TRUE(resultats[gagnant].empty());
        EXPECT_TRUE(resultats[perdant].ends_with(valeur(CodeErreur::cibleGroupeAllocDejaUtilise)));
        EXPECT_EQ(test::lireFichier(groupes() / ("g" + std::to_string(groupe))), idDe(blocsEnvoyes[gagnant]));
        EXPECT_EQ(stockage->obtenirBloc(idDe(blocsEnvoyes[gagnant])), blocsEnvoyes[gagnant]);
        tailleAttendue += static_cast<std::int64_t>(CodecFernet::tailleChiffre(blocsEnvoyes[gagnant].size()));
    }
    EXPECT_EQ(stockage->listerBlocs().size(), static_cast<std::size_t>(kFils / 2));
    // Only winners are summed: a refused store must not leave its size in the shared estimate, and
    // simultaneous updates must not lose any.
    EXPECT_EQ(stockage->tailleEstimee(), tailleAttendue);
    EXPECT_EQ(stockage->calculerTailleExacte(), tailleAttendue);
}

TEST(ChoixPersistance, SeulLeStockageLocalExiste) {
    test::initialiserDossiers();
    test::DossierTemp dossier{"olvex-choix"};
    const auto config = [&](const std::string& iCategorie) {
        return Configuration(Json{{"categorie_stockage", iCategorie},
                                  {"stockage", (dossier / "s").string()},
                                  {"limiteUtilisateur", 5000}});
    };
    auto stockage = choisirCouchePersistance(config("Local"), nullptr);
    EXPECT_EQ(stockage->categorieStockage(), CategorieStockage::local);
    EXPECT_EQ(stockage->accLimiteUtilisateur(), 5000);
    // The category is matched with its case: "local" is refused although "Local" is accepted
    // above.
    for (const std::string categorie : {"OneDrive", "S3Scw", "local"}) {
        try {
            choisirCouchePersistance(config(categorie), nullptr);
            ADD_FAILURE() << categorie;
        } catch (const ErreurTraitement& e) {
            EXPECT_EQ(e.accTitre(), "Valeur invalide pour --categorie_stockage : " + categorie);
        }
    }
}

}  // namespace
}  // namespace olvex
