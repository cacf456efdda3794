// Blocks of packaged segments sent to real storage targets over TLS on loopback, allocated by
// the test's central server: alternatives, forged proofs, refused allocations, quotas, and the
// segment sent through the central server instead.
#include "e2e/test_televersement_outils.hpp"

#include <set>
#include <sstream>

#include "crypto/adaptateur_chiffrement.hpp"
#include "sauvegarde/conditionnement.hpp"
#include "sauvegarde/envoi_blocs_tel.hpp"

namespace olvex {
namespace {

using namespace banc_televersement;

// Runs against servers started once for the whole suite, so blocks stored by one test are still on
// the targets during the next. The tests therefore look blocks up by digest and use a fresh
// segment for each send.
class DistributionBlocs : public BancTeleversement {
protected:
    // A packaged segment of 2 data and 2 parity blocks.
    static std::unique_ptr<Segment> segment(std::size_t iTaille = 50000) {
        // Built on the first call and then shared, so the segments of the suite are encrypted with
        // one key.
        static Trousseau trousseau = [] {
            Trousseau oTrousseau;
            oTrousseau.ajouterCleAleatoire();
            return oTrousseau;
        }();
        Octets octets(iTaille);
        // Each call shifts the pattern by one: the first segment starts 0, 7, 14, the second 1, 8,
        // 15. The modulus keeps every value within a byte, and contents of equal size start to
        // repeat after 253 calls.
        for (std::size_t i = 0; i < iTaille; ++i) octets[i] = static_cast<std::byte>((i * 7 + sNumero) % 253);
        ++sNumero;
        auto oSegment = std::make_unique<Segment>(std::move(octets));
        Conditionnement::executer(*oSegment, 2, 2, AdaptateurFernet(trousseau), false);
        return oSegment;
    }

    // Runs a complete send: allocation by the central server, then transfer to the targets. The
    // segment is modified, since its proofs are read back from it afterwards. With the default
    // single attempt, a failure surfaces at once. The signature registry is opened on the base
    // that the suite set-up filled with the authority's key.
    static ResultatEnvoiBlocs envoyer(Segment& ioSegment, int iEssais = 1, Canal* ioCanal = nullptr) {
        return envoi_blocs_tel::StockageBlocsLocal(ioSegment,
                                                   {.idAgent = std::string(kClient),
                                                    .idUtilisateur = std::string(kCompte),
                                                    .serveurCentral = adresseSC(),
                                                    .nombreEssaisMax = iEssais,
                                                    .jetonSc = jetonSc(),
                                                    .canal = ioCanal},
                                                   RegistreSignatures(*sEnv->base))
            .executer();
    }

    // The target that issued each block's proof.
    static std::vector<std::string> emetteurs(const Segment& iSegment) {
        // Entry i belongs to block i. The proofs are decoded without checking their signature
        // because the issuer name is enough here.
        std::vector<std::string> oEmetteurs;
        const Json meta = iSegment.exportMetadonnees();
        for (const auto& preuve : meta.at("preuves_blocs"))
            oEmetteurs.push_back(decodageSansVerification(preuve.get<std::string>()).at("iss").get<std::string>());
        return oEmetteurs;
    }

    // Declaring this overload hides the inherited one, so the call must name the base class to
    // reach the version that takes a digest.
    static bool stocke(char iCible, const Bloc& iBloc) { return BancTeleversement::stocke(iCible, iBloc.accCondensat()); }

    static inline int sNumero = 0;
};

TEST_F(DistributionBlocs, PrincipalesSansAlternative) {
    // One string per block, first choice first. Each first choice is a real, listening target, so
    // the second letters must stay unused.
    sc().allocation = plan({"ab", "bc", "cd", "da"});
    auto seg = segment();
    const auto resultat = envoyer(*seg);
    EXPECT_FALSE(resultat.alternatives);
    EXPECT_EQ(emetteurs(*seg), (std::vector<std::string>{"cible-a", "cible-b", "cible-c", "cible-d"}));
    for (std::size_t i = 0; i < 4; ++i) {
        // A block's bytes are released once it is sent; the digest stays available for the lookup
        // in the target's store.
        EXPECT_FALSE(seg->accBlocs()[i].possedeBinaire());
        EXPECT_TRUE(stocke(static_cast<char>('a' + i), seg->accBlocs()[i]));
    }
}

TEST_F(DistributionBlocs, AlternativesAdresseUtiliseeEtPreuveFalsifiee) {
    // Blocks 1 and 3 fail on the closed port and share their first alternative: the first of
    // them to fail takes it, the other skips it. Block 0's target forges its proof: the block
    // moves on.
    sc().allocation = plan({"fcd", "xab", "c", "xad"});
    auto seg = segment();
    const auto resultat = envoyer(*seg);
    EXPECT_TRUE(resultat.alternatives);
    const auto cibles = emetteurs(*seg);
    // Block 0 lands on c although c is already the main target of block 2: being another block's
    // first choice does not rule a target out as an alternative.
    EXPECT_EQ(cibles[0], "cible-c");
    EXPECT_EQ(cibles[2], "cible-c");
    const std::set<std::string> deux{cibles[1], cibles[3]};
    // If block 1 takes a, block 3 skips to d, giving a and d. If block 3 takes a first, block 1
    // skips to b, giving a and b. The order depends on which connection fails first, so both
    // outcomes are accepted.
    EXPECT_TRUE(deux == (std::set<std::string>{"cible-a", "cible-b"}) ||
                deux == (std::set<std::string>{"cible-a", "cible-d"}))
        << cibles[1] << " " << cibles[3];
    // Exactly one of the two blocks must be on a, whichever won it.
    EXPECT_NE(stocke('a', seg->accBlocs()[1]), stocke('a', seg->accBlocs()[3]));
}

TEST_F(DistributionBlocs, EchecsDuSegment) {
    // Wraps a valid allocation and damages its block list just before it is returned. The
    // modification is captured by value because the returned function is kept in the case table
    // and called later, during the send.
    const auto modifiee = [](std::function<void(Json&)> iModification) {
        return [iModification](const Json& iRequete) {
            Json oReponse = plan({"a", "b", "c", "d"})(iRequete);
            iModification(oReponse["blocs"]);
            return oReponse;
        };
    };
    // Digests change with each segment, so the expected titles are computed from the segment under
    // test instead of being written as constants.
    const auto condensat = [](const Segment& iSegment, std::size_t i) { return iSegment.accBlocs()[i].accCondensat(); };
    struct Cas {
        std::string nom;
        std::function<Json(const Json&)> allocation;
        std::function<std::string(const Segment&)> titre;
        // Whether block 0 has reached target a by the time the error is raised.
        bool envoiAttendu;
    };
    const std::vector<Cas> cas{
        {"ordre", modifiee([](Json& ioBlocs) { std::swap(ioBlocs[0], ioBlocs[1]); }),
         [&](const Segment& s) {
             // The expected digest comes first, then the one received: with entries 0 and 1
             // swapped, position 0 holds the digest of block 1.
             return "Les blocs n'ont pas été retournés dans l'ordre. " + condensat(s, 0) + " != " + condensat(s, 1);
         },
         false},
        {"incomplète", modifiee([](Json& ioBlocs) { ioBlocs.erase(3); }),
         [](const Segment&) { return std::string("L'affectation des blocs retournée par le serveur central est incomplète."); },
         false},
        {"sans cible", modifiee([](Json& ioBlocs) { ioBlocs[2]["cibles_autorisees"] = Json::array(); }),
         [&](const Segment& s) { return "Aucune cible n'a été retournée pour le bloc " + condensat(s, 2) + "."; }, false},
        // The closed port, then the forger: no target left for block 1.
        {"épuisement", plan({"a", "xf", "c", "d"}),
         [&](const Segment& s) { return "Épuisement des cibles de stockage affectées au bloc " + condensat(s, 1) + "."; },
         true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        sc().allocation = c.allocation;
        auto seg = segment();
        // Not retried although attempts remain.
        EXPECT_EQ(test::titreErreur([&] { envoyer(*seg, 3); }), c.titre(*seg));
        // The first three cases must leave nothing on a, even when block 0's own entry is valid,
        // as in the case without a target: the whole allocation is checked before any transfer. In
        // the last case the allocation is valid, so block 0 is stored although block 1 fails.
        EXPECT_EQ(stocke('a', seg->accBlocs()[0]), c.envoiAttendu);
    }
}

TEST_F(DistributionBlocs, QuotaArreteSansNouvelEssai) {
    int appels = 0;
    sc().allocation = [&](const Json&) -> Json {
        ++appels;
        // The public details travel to the client, which builds its message from them: 1048576
        // bytes become 1.0 Mio, and 3145728, three times as much, become 3.0 Mio.
        throw ErreurTraitement({.titre = "Quota dépassé",
                                .publiques = Json{{"infos_ut", {{"quota", 1048576}, {"demande", 3145728}}}},
                                .specialisation = CodeErreur::allocationCibleDepasseQuotas});
    };
    auto seg = segment();
    const auto erreur = test::capturer<ErreurAppelExterne>([&] { envoyer(*seg, 100); });
    // A hundred attempts are allowed, yet one call is made: exceeding a quota ends the send at
    // once.
    EXPECT_EQ(appels, 1);
    EXPECT_EQ(erreur.accTitre(), "Dépassement de vos quotas de stockage");
    EXPECT_EQ(erreur.accDetails(),
              "Votre quota est de 1.0 Mio, et votre consommation de 3.0 Mio dépasse ce quota. Nous vous recommandons "
              "de contacter l'administrateur de votre Cloud pour qu'il augmente votre quota de stockage.");
    EXPECT_EQ(erreur.accCodeExterne(), CodeErreur::allocationCibleDepasseQuotas);
}

TEST_F(DistributionBlocs, TropPeuDeCiblesAttenteAfficheePuisCauseReelle) {
    int appels = 0;
    sc().allocation = [&](const Json&) -> Json {
        ++appels;
        // Unlike a quota error, this one is retried, since more targets may connect in the
        // meantime.
        throw ErreurTraitement({.titre = "Pas assez de cibles de stockage connectées",
                                .publiques = Json{{"blocs", 8}, {"cibles_connectees", 7}},
                                .specialisation = CodeErreur::allocationPasAssezDeCibles});
    };
    auto seg = segment();
    std::ostringstream console;
    // Both streams of the channel write to the same buffer, so the checks below hold whichever one
    // carries the message.
    CanalAffichage canal(console, console);
    const auto erreur = test::capturer<ErreurAppelExterne>([&] { envoyer(*seg, 2, &canal); });
    // One call per allowed attempt. The wait is announced between the two, and after the second
    // the server's own error is reported rather than a generic failure.
    EXPECT_EQ(appels, 2);
    EXPECT_NE(console.str().find("(7 cibles connectées, 8 nécessaires) : nouvel essai à "), std::string::npos)
        << console.str();
    EXPECT_NE(console.str().find("(essai 2 sur 2)"), std::string::npos) << console.str();
    EXPECT_EQ(erreur.accTitre(), "Pas assez de cibles de stockage connectées");
    // Just the start is compared: the counts must come from the server's public details, 7 and 8.
    EXPECT_TRUE(erreur.accDetails().starts_with("7 cibles connectées, 8 nécessaires : ")) << erreur.accDetails();
    EXPECT_TRUE(erreur.correspondAuCode(CodeErreur::allocationPasAssezDeCibles));
    EXPECT_EQ(erreur.accCodeExterne(), CodeErreur::allocationPasAssezDeCibles);
}

TEST_F(DistributionBlocs, PivotParHttp) {
    Trousseau trousseau;
    trousseau.ajouterCleAleatoire();
    const AdaptateurFernet adaptateur(trousseau);
    // The segment is built raw, without the packaging helper: on this path the block and parity
    // counts are merely passed on to the central server.
    Octets octets(30000, std::byte{7});
    Segment seg(std::move(octets));
    // Taken before the send, which compresses and encrypts the segment in place; the request must
    // carry the digest of the original content.
    const std::string condensat = seg.accCondensat();
    // The bench offers the pivot as an HTTP POST service, so the other transport is switched off.
    const Configuration config(Json{{"pivotWsTel", "off"}, {"backoffBaseTel", 1.2}, {"maxAttenteTel", 120}});
    ClientEnvoiPivot pivot;
    const std::string id = pivot.executer(seg, config,
                                          {.nombreBlocs = 5,
                                           .parite = 3,
                                           .compression = true,
                                           .serveurCentral = adresseSC(),
                                           .nombreEssaisMax = 1,
                                           .jetonSc = jetonSc(),
                                           .idAgent = std::string(kClient)},
                                          adaptateur, nullptr);
    // The recorded requests are written by the server's threads under this mutex.
    std::lock_guard verrou(sc().mutex);
    // Stops the test here if nothing was recorded, because the checks below index the first entry.
    ASSERT_EQ(sc().requetesPivot.size(), 1u);
    EXPECT_EQ(id, "seg-pivot-1");
    // The comparison covers the entire object, so an unexpected extra field fails it as well as a
    // missing one.
    EXPECT_EQ(sc().requetesPivot[0], (Json{{"source", kClient},
                                           {"format_chiffrement", "Cryptography.Fernet.Bin"},
                                           {"format_compression", "Gzip"},
                                           {"condensat_initial", condensat},
                                           {"nombreBlocs", 5},
                                           {"parite", 3}}));
    // Compressed, then encrypted: far smaller than the repetitive input.
    EXPECT_EQ(sc().taillesPivot[0], seg.accBinaire().size());
    EXPECT_LT(sc().taillesPivot[0], 30000u);
}

}  // namespace
}  // namespace olvex
