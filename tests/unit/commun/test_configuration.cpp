/*
 * Checks the parameter catalogue, which holds each parameter's type, default and texts, and the
 * Configuration object that relies on it. Values arrive as JSON, from the SQLite store or from the
 * command line, and the tests follow them to their typed form and check which one wins when two
 * are present. Each test calls initialiserDossiers before it touches the catalogue.
 */
#include <gtest/gtest.h>

#include "commun/configuration.hpp"
#include "commun/probleme.hpp"
#include "outils/outils_test.hpp"

using namespace olvex;

TEST(Catalogue, TypesEtDefauts) {
    test::initialiserDossiers();
    // An exact total, so adding or removing a parameter means changing this number too.
    EXPECT_EQ(tousLesParametres().size(), 84u);
    // Unchanged files are recognised by their status unless turned off or asked for one run.
    EXPECT_EQ(*parametre(P::cheminRapide).defaut, "on");
    EXPECT_EQ(*parametre(P::relectureComplete).defaut, "off");
    EXPECT_EQ(typeParametre("numeroInstantane"), TypeEntree::entier);
    // Some parameters have no default: defaut is an optional and must be tested before it is
    // dereferenced.
    EXPECT_FALSE(parametre(P::numeroInstantane).defaut.has_value());
    EXPECT_EQ(typeParametre("selectionFichiers"), TypeEntree::listeTextes);
    EXPECT_EQ(typeParametre("compression"), TypeEntree::onOff);
    EXPECT_EQ(typeParametre("compagnonEnBase"), TypeEntree::booleen);
    EXPECT_EQ(typeParametre("backoffBaseTel"), TypeEntree::decimal);
    EXPECT_THROW(typeParametre("inconnu"), std::out_of_range);
    // The 64-bit operand is required, since shifting a plain int by 60 would be undefined.
    EXPECT_EQ(*parametre(P::tailleMaxBin).defaut, std::int64_t{1} << 60);
    EXPECT_EQ(*parametre(P::limiteUtilisateur).defaut, INT64_MAX);
    EXPECT_EQ(parametre(P::confCentrale).titre, "Configuration centralisée");
    EXPECT_EQ(nom(P::categorie_stockage), "categorie_stockage");
    EXPECT_EQ(parametreDepuisNom("rafConf"), P::rafConf);
    // No two members carry equal records.
    for (auto a : tousLesParametres())
        for (auto b : tousLesParametres()) {
            // Skips a parameter paired with itself and the mirrored pairs, leaving 84 * 83 / 2 =
            // 3486 comparisons.
            if (a >= b) continue;
            const auto &pa = parametre(a), &pb = parametre(b);
            EXPECT_FALSE(pa.defaut == pb.defaut && pa.titre == pb.titre && pa.aide == pb.aide && pa.choix == pb.choix &&
                         pa.opt_type == pb.opt_type)
                << nom(a) << " " << nom(b);
        }
}

TEST(Catalogue, ServeurCentralSuitLaPhase) {
    test::initialiserDossiers();
    EXPECT_EQ(defautServeurCentral(Phase::stg), "https://sc-stg.vorlane-cloud.com:8443");
    EXPECT_EQ(defautServeurCentral(Phase::dev), "https://sc-dev.vorlane-cloud.com:8443");
    EXPECT_EQ(defautServeurCentral(Phase::prd), "https://sc.vorlane-cloud.com:8443");
}

TEST(Catalogue, CorrectionType) {
    test::initialiserDossiers();
    // One entry per conversion path: the text "1000" becomes a number, true becomes "on", while
    // the empty text and null pass through unchanged.
    auto c = correctionType(Json{{"limiteUtilisateur", "1000"}, {"protectionEffacement", "on"}, {"stockage", ""},
                                 {"numeroInstantane", nullptr}, {"compression", true}, {"rafConf", 5}});
    EXPECT_EQ(c["limiteUtilisateur"], 1000);
    EXPECT_EQ(c["protectionEffacement"], "on");
    EXPECT_EQ(c["stockage"], "");
    EXPECT_TRUE(c["numeroInstantane"].is_null());
    EXPECT_EQ(c["compression"], "on");
    // 5 comes in as an integer and leaves as a floating-point number: the catalogue's type
    // decides, not the input's.
    EXPECT_TRUE(c["rafConf"].is_number_float());
    // An unknown name and an unacceptable value raise different exceptions, so a caller can tell
    // them apart.
    EXPECT_THROW(correctionType(Json{{"pasUnParametre", 1}}), std::out_of_range);
    EXPECT_THROW(correctionType(Json{{"compression", "oui"}}), std::invalid_argument);
}

TEST(Configuration, LectureEtFusion) {
    test::initialiserDossiers();
    Configuration c(Json{{"nombreBlocs", 5}, {"motDePasse", "secret"}});
    EXPECT_EQ(c[P::nombreBlocs], 5);
    EXPECT_EQ(c["nombreBlocs"], 5);
    // fusionner returns a new object in which the argument wins; c itself keeps 5.
    auto fusion = c.fusionner(Json{{"nombreBlocs", 7}});
    EXPECT_EQ(c[P::nombreBlocs], 5);
    EXPECT_EQ(fusion[P::nombreBlocs], 7);
    // get falls back to the given value for an absent key, whereas operator[] throws, as the idSC
    // case shows.
    EXPECT_EQ(c.get(P::parite, 3), 3);
    EXPECT_EQ(c.versTrace()["motDePasse"], Configuration::kMasque);
    try {
        c[P::idSC];
        FAIL();
    } catch (const ErreurConfiguration& e) {
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::parametreInconnu));
        EXPECT_EQ(e.accPubliques()["cle_interne"], "idSC");
    }
    c.insererCleValeur(P::pivot, "on");
    EXPECT_TRUE(c.vrai(P::pivot));
    // Keys come back in insertion order, not sorted: motDePasse would otherwise precede
    // nombreBlocs.
    EXPECT_EQ(c.listeCles(), (std::vector<std::string>{"nombreBlocs", "motDePasse", "pivot"}));
}

TEST(Configuration, ChargementEtEnregistrementDesParametres) {
    test::initialiserDossiers();
    test::DossierTemp d;
    BaseEtat base(d / "vorlane.sqlite");
    Configuration::enregistrerValeursParams(
        base, {{P::protectionEffacement, "on"}, {P::limiteUtilisateur, 1000}, {"serveurCentral", "https://x"},
               {P::confCentrale, "off"}, {P::fichiersExclus, Json::array({"a", "b"})}});
    // The store holds text; loading converts "1000" back to a number.
    EXPECT_EQ(base.lireCV("limiteUtilisateur"), "1000");

    // Starts at 1 to show that a loaded value replaces the one already held.
    Configuration c(Json{{"limiteUtilisateur", 1}});
    c.chargerListeParam(base, {P::protectionEffacement, P::limiteUtilisateur, P::fichiersExclus});
    EXPECT_EQ(c[P::protectionEffacement], "on");
    EXPECT_EQ(c[P::limiteUtilisateur], 1000);
    EXPECT_EQ(c[P::fichiersExclus], Json::array({"a", "b"}));

    // idSC was never persisted: the values loaded before it stay.
    Configuration sc;
    // Loading is not all or nothing: a caller that catches this error holds a partly filled
    // configuration.
    try {
        sc.chargerListeParam(base, kParametresSC);
        FAIL();
    } catch (const ErreurConfiguration& e) {
        EXPECT_TRUE(e.correspondAuCode(CodeErreur::parametreManquant));
        EXPECT_EQ(e.accPrivees()["parametre"], "idSC");
    }
    EXPECT_EQ(sc[P::serveurCentral], "https://x");
    EXPECT_EQ(sc[P::confCentrale], "off");

    Configuration agent(Json{{"idCible", ""}});
    // With false, a parameter absent from the store is no error and the value already held stays.
    agent.chargerListeParam(base, {P::idCible}, false);
    EXPECT_EQ(agent[P::idCible], "");
}

TEST(Configuration, LigneDeCommande) {
    test::initialiserDossiers();
    struct Cas {
        std::vector<std::string> arguments;
        bool valide;
    };
    // The refused cases cover a value outside the choices, text where an integer is expected and a
    // shortened option name.
    const std::vector<Cas> cas{
        {{"--compression", "on"}, true},
        {{"--compression", "oui"}, false},
        {{"--nombreBlocs", "x"}, false},
        {{"--compress", "on"}, false},
        {{"--algoChiffrement", "NaCl.Box.Bin"}, true},
        {{"--algoChiffrement", "AES"}, false},
        {{"--selectionFichiers", "a", "b"}, true},
    };
    for (const auto& [arguments, valide] : cas) {
        Configuration c;
        CLI::App app;
        for (auto p : {P::compression, P::nombreBlocs, P::algoChiffrement, P::selectionFichiers, P::fichiersExclus})
            c.ajouterParamEnum(app, p, {.plusieursValeurs = p == P::selectionFichiers});
        // CLI11 takes arguments from the back of the vector, so "--compression on" must be passed
        // as "on", "--compression".
        std::vector<std::string> inverses(arguments.rbegin(), arguments.rend());
        if (!valide) {
            EXPECT_THROW(app.parse(inverses), CLI::ParseError) << arguments[0];
            continue;
        }
        app.parse(inverses);
        auto r = c.resultatAnalyse({&app});
        // No accepted case sets this option or fichiersExclus, so both must come from the
        // defaults.
        EXPECT_EQ(r["nombreBlocs"], 5);
        EXPECT_EQ(r["fichiersExclus"], Json::array({"thumbs.db"}));
        if (arguments[0] == "--selectionFichiers") EXPECT_EQ(r["selectionFichiers"], Json::array({"a", "b"}));
        if (arguments[0] == "--compression") EXPECT_EQ(r["compression"], "on");
    }
    Configuration c;
    CLI::App app;
    c.ajouterParamEnum(app, P::fichiersExclus);
    std::vector<std::string> args{"thumbs2.db", "--fichiersExclus"};
    app.parse(args);
    // The given value replaces the default list instead of extending it, and a single value still
    // yields an array.
    EXPECT_EQ(c.resultatAnalyse({&app})["fichiersExclus"], Json::array({"thumbs2.db"}));
}
