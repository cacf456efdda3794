/*
 * Checks how signed tokens are built, verified and merely decoded. Most tests start from a valid
 * set of claims, change one thing, sign it with forger and pass it to verifier, so a refusal can
 * be traced to that one change. echecSansFuite then captures the type, class and title of the
 * security error and makes sure no rendering of it repeats the token. Other tests cover storage
 * proofs, keys looked up in the registry and checks that the caller turns off. Two key pairs are
 * shared by the whole program: one that verification trusts and one that it must not accept.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/jeton.hpp"
#include "crypto/jeton_jws.hpp"
#include "crypto/jeton_verification.hpp"
#include "crypto/registre_signatures.hpp"
#include "outils/outils_test.hpp"

using namespace olvex;

namespace {

const CoupleCles& cles() {
    // A local static is built once, on first use, so the tokens a test signs and the key it
    // verifies with belong to the same pair, and the cost of generation is paid once.
    static const CoupleCles c = genererCleAsymetrique();
    return c;
}
const CoupleCles& autresCles() {
    // An independent pair: tokens signed with it are well formed, but their signature does not
    // match the public key used by verifier.
    static const CoupleCles c = genererCleAsymetrique();
    return c;
}

std::int64_t maintenant() {
    // Token dates are whole seconds since the Unix epoch, hence the floor before counting.
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

constexpr std::string_view kRessource = "/stockage/stockerBloc";

Json revendicationsValides() {
    // These values match what verifier expects: recipient sc-1, an accepted role, the required
    // resource and ten minutes of validity. They must stay in step with it, or the single-defect
    // cases would fail for the wrong reason.
    return Json{{"iss", "agent-1"},          {"role", "Cible_Stockage"}, {"aud", "sc-1"},
                {"exp", maintenant() + 600}, {"iat", maintenant()},       {"sub", Json::array({kRessource})}};
}

const Json kEnteteES256{{"alg", "ES256"}, {"typ", "JWT"}};

// Any header and claims, signed ES256 with the given key.
std::string forger(const Json& iCharge, const Json& iEntete = kEnteteES256, const std::string& iCle = cles().privee) {
    // The header is written as given and does not steer the signature. A header that says HS256
    // still gets a genuine ES256 signature, so a refusal can come only from the declared name.
    return signerJws(iEntete, iCharge, *chargerClePriveeEcdsa(iCle));
}

std::string avecSignatureDe(const std::string& iJeton, const std::string& iAutre) {
    // Keeps the header and claims of the first token and takes the last dot and signature from the
    // second, giving a signature that is valid, but for other content.
    return iJeton.substr(0, iJeton.rfind('.')) + iAutre.substr(iAutre.rfind('.'));
}

Json verifier(std::string_view iJeton, const std::vector<TexteJeton>& iRessources = {TexteJeton(kRessource)},
              const OptionsVerifJeton& iOptions = {}) {
    // The registry is null because the public key is given directly. Two roles are accepted so
    // that a token can be tested with the second one.
    return verifierJetonVorlane(iJeton, "sc-1", nullptr, {Role::cibleStockage, Role::utilisateur}, iRessources,
                                kDefautAlgosVerif, cles().publique, iOptions);
}

// The failure of `iAction`, which must be a security error that does not carry the token.
template <typename F>
std::optional<std::string> echecSansFuite(F&& iAction, const std::string& iJeton, std::string& oClasse,
                                          std::string& oTitre) {
    // Returns nothing when the action succeeds, so callers must assert on the result before using
    // it. An exception outside the ErreurSecurite family is not caught here and fails the test.
    try {
        iAction();
    } catch (const ErreurSecurite& e) {
        oClasse = e.nomClasse();
        oTitre = e.accTitre();
        // With no dot, rfind gives npos, and adding 1 wraps to 0, so the whole text is taken: abc
        // gives abc.
        const std::string signature = iJeton.substr(iJeton.rfind('.') + 1);
        for (const std::string& trace : {e.versJson(true), e.versLog(), std::string(e.what())}) {
            // An empty token would be found in any text, at position 0, and the check would fail
            // for nothing.
            if (!iJeton.empty()) {
                EXPECT_EQ(trace.find(iJeton), std::string::npos) << trace;
            }
            // Very short endings such as AAAA could turn up in a message by chance, so they are
            // not searched for.
            if (signature.size() > 8) {
                EXPECT_EQ(trace.find(signature), std::string::npos) << trace;
            }
        }
        return e.accType();
    }
    return std::nullopt;
}

}  // namespace

TEST(Jeton, ConstructionEtRelecture) {
    auto jeton = construireJeton(cles().privee, "agent-1", Role::cibleStockage, TexteJeton("sc-1"), {kRessource});
    auto entete = Json::parse(decoderBase64Url(jeton.substr(0, jeton.find('.'))));
    // Full equality also rules out additional header fields.
    EXPECT_EQ(entete, kEnteteES256);

    auto r = verifier(jeton);
    EXPECT_EQ(r["iss"], "agent-1");
    EXPECT_EQ(r["role"], "Cible_Stockage");
    EXPECT_EQ(r["vers"], kIdVersionCh());
    EXPECT_EQ(r["aud"], "sc-1");
    // No duration was passed, so this pins the default of one hour.
    EXPECT_EQ(r["exp"].get<std::int64_t>() - r["iat"].get<std::int64_t>(), 3600);
    EXPECT_LE(r["iat"].get<std::int64_t>(), maintenant());
    EXPECT_EQ(r["sub"], Json::array({kRessource}));
    std::vector<std::string> noms;
    for (const auto& e : r.items()) noms.push_back(e.key());
    // The order of the claims is part of the check, so the JSON type has to keep insertion order
    // through both building and parsing.
    EXPECT_EQ(noms, (std::vector<std::string>{"iss", "role", "vers", "aud", "exp", "iat", "sub"}));

    // With several recipients aud becomes an array in the order given, whereas the single
    // recipient above stayed a plain string. The last argument replaces the default duration with
    // 60 seconds.
    auto liste = decodageSansVerification(construireJeton(
        cles().privee, PSM::SL, Role::serveur_liaison, std::vector<TexteJeton>{"a", PSM::SC},
        {kRessource, RessourcesJetons::websocketSC}, 60));
    EXPECT_EQ(liste["aud"], Json::array({"a", "serveur_central"}));
    EXPECT_EQ(liste["sub"], Json::array({kRessource, "websocket_sc"}));
    EXPECT_EQ(liste["exp"].get<std::int64_t>() - liste["iat"].get<std::int64_t>(), 60);

    auto sansDestinataire = decodageSansVerification(
        construireJeton(cles().privee, "agent-1", Role::cibleStockage, std::nullopt, {kRessource}));
    // Without a recipient the claim is left out, not written as null.
    EXPECT_FALSE(sansDestinataire.contains("aud"));
}

TEST(Jeton, RevendicationsSupplementaires) {
    auto construire = [](const Json& iExtras, bool iSurcharge) {
        return decodageSansVerification(construireJeton(cles().privee, "agent-1", Role::cibleStockage,
                                                        TexteJeton("sc-1"), {kRessource}, 3600, iExtras,
                                                        kDefautAlgoEnc, iSurcharge));
    };
    EXPECT_EQ(construire({{"prn", "u-1"}}, false)["prn"], "u-1");
    // An extra claim may not replace one the builder sets itself, unless the override flag is on;
    // silently accepting role or exp here would change the token's rights or lifetime.
    for (const char* reservee : {"role", "iss", "aud", "exp", "iat", "sub", "vers"})
        EXPECT_THROW(construire({{reservee, "x"}}, false), ErreurTraitement) << reservee;
    // Even when the audience is absent its claim stays reserved.
    EXPECT_THROW(construireJeton(cles().privee, "agent-1", Role::cibleStockage, std::nullopt, {}, 3600,
                                 {{"aud", "x"}}),
                 ErreurTraitement);
    // With the flag on, the extra wins over the role passed as an argument.
    EXPECT_EQ(construire({{"role", "Administrateur"}}, true)["role"], "Administrateur");
}

TEST(Jeton, ConstructionAvecMauvaiseCle) {
    // Three keys that cannot sign: text that is not a key, a public key where a private one is
    // needed, and an empty string. BEGIN opens a PEM block, so its absence shows that the error
    // does not quote the key.
    for (const std::string& cle : {std::string("pas une clé"), cles().publique, std::string()}) {
        try {
            construireJeton(cle, "agent-1", Role::cibleStockage, TexteJeton("sc-1"), {});
            ADD_FAILURE() << "clé acceptée";
        } catch (const Probleme& e) {
            EXPECT_EQ(e.versJson(true).find("BEGIN"), std::string::npos);
        }
    }
    EXPECT_THROW(construireJeton(cles().privee, "agent-1", Role::cibleStockage, TexteJeton("sc-1"), {}, 3600,
                                 Json::object(), "HS256"),
                 ErreurTraitement);
    // The byte 0xff is never valid UTF-8, so the claims cannot be serialised as JSON. The failure
    // must surface as ErreurTraitement, not as an exception of the JSON library.
    EXPECT_THROW(construireJeton(cles().privee, "agent-\xff", Role::cibleStockage, TexteJeton("sc-1"), {}),
                 ErreurTraitement);
}

TEST(Jeton, PreuveDeStockage) {
    auto preuve = construirePreuve("Y29uZGVuc2F0", 8388608, cles().privee, "cible-7", TexteJeton("sc-1"),
                                   RessourcesJetons::preuve_stockage, "u-42", 259200);
    auto r = decodageSansVerification(preuve);
    std::vector<std::string> noms;
    for (const auto& e : r.items()) noms.push_back(e.key());
    // The two block claims come first, the user is placed in prn, and there is no vers claim,
    // unlike in ordinary tokens. Order counts here too.
    EXPECT_EQ(noms, (std::vector<std::string>{"cBloc", "tBloc", "iss", "role", "prn", "aud", "exp", "iat", "sub"}));
    EXPECT_EQ(r["cBloc"], "Y29uZGVuc2F0");
    EXPECT_EQ(r["tBloc"], 8388608);
    EXPECT_EQ(r["role"], "Cible_Stockage");
    EXPECT_EQ(r["sub"], Json::array({"preuve_stockage"}));
    // 259200 seconds is three days; the proof takes its lifetime from the argument.
    EXPECT_EQ(r["exp"].get<std::int64_t>() - r["iat"].get<std::int64_t>(), 259200);

    const std::vector<TexteJeton> ressources{RessourcesJetons::preuve_stockage};
    // Everything except the expected delegate is fixed and valid, so the u-43 case can fail only
    // on the comparison with prn, which holds u-42.
    auto verifierDelegue = [&](std::string_view iDelegue) {
        return verifierJetonDelegue(preuve, "sc-1", nullptr, {Role::cibleStockage}, ressources, kDefautAlgosVerif,
                                    cles().publique, {}, iDelegue);
    };
    EXPECT_EQ(verifierDelegue("u-42")["iss"], "cible-7");
    std::string classe, titre;
    auto type = echecSansFuite([&] { verifierDelegue("u-43"); }, preuve, classe, titre);
    ASSERT_TRUE(type);
    // The error type is a longer text that ends with the code's value, so only the ending is
    // compared.
    EXPECT_TRUE(type->ends_with(valeur(CodeErreur::authDelegueInvalide)));
}

TEST(Jeton, ChaqueDefautDonneSonErreur) {
    const auto base = revendicationsValides();
    auto sans = [&](const char* iNom) {
        auto r = base;
        r.erase(iNom);
        return r;
    };
    auto avec = [&](const char* iNom, const Json& iValeur) {
        auto r = base;
        r[iNom] = iValeur;
        return r;
    };
    const std::string valide = forger(base);
    // Takes what lies between the first and last dots. In h.p.s they are at 1 and 3, so the length
    // is 3 - 1 - 1 = 1, which gives p.
    const std::string charge = valide.substr(valide.find('.') + 1, valide.rfind('.') - valide.find('.') - 1);
    const std::string entete = valide.substr(0, valide.find('.'));
    const std::string lecture = "Erreur inattendue durant la lecture du jeton.";
    // The last character of a 64-byte signature carries two bits; the four below it are zero.
    const auto nonCanonique = [](std::string iJeton) {
        constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        // 64 bytes are 512 bits: 85 characters of 6 bits and an 86th carrying the last 2. That
        // character's index is therefore a multiple of 16, and setting its lowest bit turns A into
        // B or Q into R. A lenient decoder would return the same bytes, so the token must be
        // refused for its spelling alone.
        iJeton.back() = kAlphabet[kAlphabet.find(iJeton.back()) | 1];
        return iJeton;
    };

    struct Cas {
        const char* nom;
        std::string jeton;
        // No code means the error must carry the general security type. An empty title means the
        // title is not compared.
        std::optional<CodeErreur> code;
        std::string classe = "ErreurSecurite";
        std::string titre = "";
    };
    // The table also fixes the order of checks. A none header with an empty signature is reported
    // for its algorithm, not its signature. The oversized token built on a valid one has four
    // sections yet is reported as too long, so length is judged before the split. An exp equal to
    // the current second already counts as expired, and an absent or non-numeric exp is an invalid
    // token, not an expired one.
    const std::vector<Cas> cas{
        {"signature d'un autre jeton", avecSignatureDe(valide, forger(avec("iss", "x"))),
         CodeErreur::authSignatureInvalide, "ErreurSecurite", "Signature invalide"},
        {"autre clé", forger(base, kEnteteES256, autresCles().privee), CodeErreur::authSignatureInvalide},
        // 84 characters: 63 bytes, a whole base64url text.
        {"signature tronquée", valide.substr(0, valide.size() - 2), CodeErreur::authSignatureInvalide},
        {"signature vide", valide.substr(0, valide.rfind('.') + 1), CodeErreur::authSignatureInvalide},
        {"alg none", encoderBase64Url(R"({"alg":"none","typ":"JWT"})") + "." + charge + ".",
         CodeErreur::authJetonAlgorithmeNonAutorise, "ErreurMauvaisAlgorithme"},
        {"HS256", forger(base, {{"alg", "HS256"}, {"typ", "JWT"}}), CodeErreur::authJetonAlgorithmeNonAutorise,
         "ErreurMauvaisAlgorithme"},
        {"sans alg", forger(base, {{"typ", "JWT"}}), CodeErreur::authJetonAlgorithmeNonAutorise,
         "ErreurMauvaisAlgorithme"},
        {"sans exp", forger(sans("exp")), CodeErreur::authJetonAutreErreur, "ErreurSecurite", "Jeton invalide"},
        {"exp nul", forger(avec("exp", nullptr)), CodeErreur::authJetonAutreErreur},
        {"exp texte", forger(avec("exp", "demain")), CodeErreur::authJetonAutreErreur},
        {"expiré", forger(avec("exp", maintenant() - 1)), CodeErreur::authJetonExpire, "ErreurJetonExpire"},
        {"expire maintenant", forger(avec("exp", maintenant())), CodeErreur::authJetonExpire, "ErreurJetonExpire"},
        {"sans aud", forger(sans("aud")), CodeErreur::authJetonAutreErreur},
        {"aud vide", forger(avec("aud", "")), CodeErreur::authJetonAutreErreur},
        {"aud liste vide", forger(avec("aud", Json::array())), CodeErreur::authJetonAutreErreur},
        {"autre destinataire", forger(avec("aud", "sc-2")), CodeErreur::authDestinataireInvalide,
         "ErreurDestinataireInvalide"},
        {"liste sans le destinataire", forger(avec("aud", {"sc-2", "sc-3"})), CodeErreur::authDestinataireInvalide,
         "ErreurDestinataireInvalide"},
        {"aud nombre", forger(avec("aud", 12)), CodeErreur::authDestinataireInvalide, "ErreurDestinataireInvalide"},
        {"aud liste mixte", forger(avec("aud", {"sc-1", 3})), CodeErreur::authDestinataireInvalide,
         "ErreurDestinataireInvalide"},
        {"nbf futur", forger(avec("nbf", maintenant() + 300)), CodeErreur::authJetonAutreErreur},
        {"nbf texte", forger(avec("nbf", "bientôt")), CodeErreur::authJetonAutreErreur},
        {"autre rôle", forger(avec("role", "Administrateur")), CodeErreur::authRoleNonAutorise,
         "ErreurRoleNonAutorise"},
        {"sans rôle", forger(sans("role")), CodeErreur::authRoleNonAutorise, "ErreurRoleNonAutorise"},
        {"rôle liste", forger(avec("role", {"Cible_Stockage"})), CodeErreur::authRoleNonAutorise,
         "ErreurRoleNonAutorise"},
        {"autre ressource", forger(avec("sub", {"/stockage/autre"})), CodeErreur::authRessourceInvalide,
         "ErreurSecurite", "Ressource invalide"},
        {"ressource texte", forger(avec("sub", kRessource)), CodeErreur::authRessourceInvalide},
        {"sans ressource", forger(sans("sub")), CodeErreur::authRessourceInvalide},
        {"vide", "", CodeErreur::authJetonManquant, "ErreurSecurite", "Jeton manquant"},
        {"trop long", std::string(4097, 'a'), CodeErreur::authJetonTropLong},
        {"trop long mais valide", valide + "." + std::string(4097 - valide.size() - 1, 'a'),
         CodeErreur::authJetonTropLong},
        {"une section", "abc", std::nullopt, "ErreurSecurite", lecture},
        {"deux sections", entete + "." + charge, std::nullopt, "ErreurSecurite", lecture},
        {"quatre sections", valide + ".AAAA", std::nullopt, "ErreurSecurite", lecture},
        {"base64 standard", entete + "+." + charge + ".AAAA", std::nullopt, "ErreurSecurite", lecture},
        {"bourrage", entete + "=." + charge + ".AAAA", std::nullopt, "ErreurSecurite", lecture},
        {"longueur impossible", entete + "." + charge + ".A", std::nullopt, "ErreurSecurite", lecture},
        {"signature non canonique", nonCanonique(valide), std::nullopt, "ErreurSecurite", lecture},
        {"en-tête pas JSON", encoderBase64Url("{alg") + "." + charge + ".AAAA", std::nullopt, "ErreurSecurite",
         lecture},
        {"contenu liste", entete + "." + encoderBase64Url("[1,2]") + ".AAAA", std::nullopt, "ErreurSecurite",
         lecture},
        {"contenu binaire", entete + "." + encoderBase64Url(std::string("\xff\xfe\x00", 3)) + ".AAAA",
         std::nullopt, "ErreurSecurite", lecture},
        {"sans émetteur", forger(sans("iss")), std::nullopt, "ErreurSecurite", lecture},
        {"émetteur nombre", forger(avec("iss", 5)), std::nullopt, "ErreurSecurite", lecture},
        {"seulement des points", "..", std::nullopt, "ErreurSecurite", lecture},
    };
    for (const auto& c : cas) {
        std::string classe, titre;
        auto type = echecSansFuite([&] { verifier(c.jeton); }, c.jeton, classe, titre);
        ASSERT_TRUE(type) << c.nom << " accepté";
        if (c.code) {
            // A precise code is matched on the ending of the type, while the general case below
            // needs the exact identifier, so that a reading error cannot pass for a more specific
            // one.
            EXPECT_TRUE(type->ends_with(valeur(*c.code))) << c.nom << " : " << *type;
        } else {
            EXPECT_EQ(*type, id(TypeErreur::erreurSecurite)) << c.nom;
        }
        // The class is always compared, because callers can catch the derived errors, such as an
        // expired token, separately.
        EXPECT_EQ(classe, c.classe) << c.nom;
        if (!c.titre.empty()) {
            EXPECT_EQ(titre, c.titre) << c.nom;
        }
    }
}

TEST(Jeton, FormesAcceptees) {
    const auto base = revendicationsValides();
    auto avec = [&](const char* iNom, const Json& iValeur) {
        auto r = base;
        r[iNom] = iValeur;
        return r;
    };
    struct Cas {
        const char* nom;
        Json charge;
        // The default requires the usual resource. A case that gives an empty list requires none,
        // and then a sub that is plain text is no obstacle.
        std::vector<TexteJeton> ressources{TexteJeton(kRessource)};
    };
    // The variations that must pass. The very distant exp is the largest unsigned 64-bit value;
    // read as a signed number it would become negative and look expired. Extra resources are
    // harmless as long as the required one is present.
    const std::vector<Cas> cas{
        {"liste contenant le destinataire", avec("aud", {"sc-0", "sc-1"})},
        {"nbf passé", avec("nbf", maintenant() - 10)},
        {"exp décimal", avec("exp", static_cast<double>(maintenant()) + 60.5)},
        {"exp très lointain", avec("exp", 18446744073709551615ULL)},
        {"ressources en surplus", avec("sub", {"/a", kRessource, "/b"})},
        {"ressource texte sans attente", avec("sub", kRessource), {}},
        {"iat futur non vérifié", avec("iat", maintenant() + 3600)},
        {"rôle alternatif", avec("role", "Utilisateur")},
    };
    for (const auto& c : cas) {
        const auto jeton = forger(c.charge);
        // The verified claims must come back exactly as signed, with nothing added, dropped or
        // converted, even the fractional exp.
        EXPECT_NO_THROW(EXPECT_EQ(verifier(jeton, c.ressources), c.charge)) << c.nom;
    }
    OptionsVerifJeton avecIat;
    // The issue date is ignored unless this option is set, which is why the same one-hour-ahead
    // iat passes in the table above and is refused below.
    avecIat.verifierDateEmission = true;
    EXPECT_NO_THROW(verifier(forger(base), {}, avecIat));
    std::string classe, titre;
    const auto futur = forger(avec("iat", maintenant() + 3600));
    auto type = echecSansFuite([&] { verifier(futur, {}, avecIat); }, futur, classe, titre);
    ASSERT_TRUE(type);
    EXPECT_TRUE(type->ends_with(valeur(CodeErreur::authJetonAutreErreur)));
}

TEST(Jeton, AlgorithmesAcceptesParLAppelant) {
    const auto jeton = forger(revendicationsValides());
    // Accepting other algorithms never lets anything but ES256 through.
    const auto hs = forger(revendicationsValides(), {{"alg", "HS256"}, {"typ", "JWT"}});
    // The caller's list can only narrow the choice. An ES256 token fails when the list omits ES256
    // or is empty, and an HS256 token fails even though its name is on the list.
    for (const auto& [texte, algos] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {jeton, {"RS256"}}, {jeton, {}}, {hs, {"HS256", "ES256"}}}) {
        EXPECT_THROW(verifierJetonVorlane(texte, "sc-1", nullptr, {Role::cibleStockage}, {}, algos, cles().publique),
                     ErreurMauvaisAlgorithme);
    }
}

TEST(Jeton, CleDuRegistre) {
    test::DossierTemp dossier;
    BaseEtat base(dossier / "vorlane.sqlite");
    RegistreSignatures registre(base);
    // The public key is stored for this issuer and role, the same pair that the valid claims
    // carry, so the verifier can find it from the token's content.
    registre.enregisterCoupleSignature("agent-1", Role::cibleStockage, std::nullopt, cles().publique);

    auto verifierAvecRegistre = [&](std::string_view iJeton, const OptionsVerifJeton& iOptions = {}) {
        // Passing no public key is what forces the lookup in the registry.
        return verifierJetonVorlane(iJeton, "sc-1", &registre, {Role::cibleStockage}, {kRessource},
                                    kDefautAlgosVerif, std::nullopt, iOptions);
    };
    EXPECT_EQ(verifierAvecRegistre(forger(revendicationsValides()))["iss"], "agent-1");

    struct Cas {
        const char* nom;
        std::string jeton;
        CodeErreur code;
    };
    auto inconnu = revendicationsValides();
    // The signature comes from the registered pair, but no key is stored under agent-2, so the
    // refusal must concern the identity, not the signature.
    inconnu["iss"] = "agent-2";
    const std::vector<Cas> cas{
        {"clé d'un autre", forger(revendicationsValides(), kEnteteES256, autresCles().privee),
         CodeErreur::authSignatureInvalide},
        {"émetteur sans clé", forger(inconnu), CodeErreur::authIdentifiantInvalide},
    };
    for (const auto& c : cas) {
        std::string classe, titre;
        auto type = echecSansFuite([&] { verifierAvecRegistre(c.jeton); }, c.jeton, classe, titre);
        ASSERT_TRUE(type) << c.nom;
        EXPECT_TRUE(type->ends_with(valeur(c.code))) << c.nom << " : " << *type;
    }
    std::string classe, titre;
    const auto sansRegistre = forger(revendicationsValides());
    // With neither a key nor a registry there is nothing to verify against, and the verifier must
    // refuse rather than skip the signature check.
    auto type = echecSansFuite([&] {
        verifierJetonVorlane(sansRegistre, "sc-1", nullptr, {Role::cibleStockage}, {}); }, sansRegistre, classe, titre);
    ASSERT_TRUE(type);
    EXPECT_EQ(classe, "ErreurIdentiteInconnue");

    // A public key given by the caller wins over the registry.
    EXPECT_THROW(verifierJetonVorlane(forger(revendicationsValides()), "sc-1", &registre, {Role::cibleStockage},
                                      {}, kDefautAlgosVerif, autresCles().publique),
                 ErreurSecurite);
    // An unusable key is an unexpected failure, not a verdict on the token.
    try {
        verifierJetonVorlane(forger(revendicationsValides()), "sc-1", nullptr, {Role::cibleStockage}, {},
                             kDefautAlgosVerif, "pas une clé");
        ADD_FAILURE();
    } catch (const ErreurSecurite& e) {
        EXPECT_EQ(e.accTitre(), "Erreur inattendue durant la vérification de l'en-tête de sécurité.");
    }
}

TEST(Jeton, ControlesDesactivables) {
    // Reading an unsigned linking code: neither key, signature nor audience, but expiry still counts.
    OptionsVerifJeton options;
    options.verifierSignature = false;
    options.verifierDestinataire = false;
    auto charge = revendicationsValides();
    charge["role"] = "Utilisateur";
    charge["aud"] = "ailleurs";
    // Wrong on purpose in two ways: it is signed with the other pair and addressed elsewhere. It
    // is read below without a key or a registry, so it passes only if both checks are really off.
    const auto jeton = forger(charge, kEnteteES256, autresCles().privee);
    EXPECT_EQ(verifierJetonVorlane(jeton, "", nullptr, {Role::utilisateur}, {}, kDefautAlgosVerif, std::nullopt,
                                   options)["role"],
              "Utilisateur");
    // Turning off the signature and recipient checks must not weaken the others: five seconds past
    // expiry is still refused until that check is turned off as well.
    charge["exp"] = maintenant() - 5;
    EXPECT_THROW(verifierJetonVorlane(forger(charge), "", nullptr, {Role::utilisateur}, {}, kDefautAlgosVerif,
                                      std::nullopt, options),
                 ErreurJetonExpire);
    options.verifierExpiration = false;
    EXPECT_NO_THROW(verifierJetonVorlane(forger(charge), "", nullptr, {Role::utilisateur}, {}, kDefautAlgosVerif,
                                         std::nullopt, options));
}

TEST(Jeton, DecodageSansVerification) {
    auto expire = revendicationsValides();
    // One second after the epoch is long expired, and the signature is from the other pair; plain
    // decoding looks at neither and returns the claims as they are.
    expire["exp"] = 1;
    EXPECT_EQ(decodageSansVerification(forger(expire, kEnteteES256, autresCles().privee)), expire);
    // Structure still counts without verification. The list includes tokens with too few or too
    // many sections, and one whose signature is a single character, which can never be a whole
    // base64url text.
    for (std::string malforme : {"", "a.b", "a.b.c", "..", "e30.e30.e30.e30", "e30.W10.", "e30.e30.A"}) {
        try {
            decodageSansVerification(malforme);
            ADD_FAILURE() << malforme;
        } catch (const ErreurValidationJeton& e) {
            EXPECT_TRUE(e.correspondAuCode(CodeErreur::authJetonInvalide));
        }
    }
    // An empty signature is accepted here, as long as its section is there: the final dot is
    // required. The verifying path refuses such a token.
    EXPECT_NO_THROW(decodageSansVerification("e30.e30."));
}
