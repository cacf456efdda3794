/*
 * Checks how a bearer token is taken out of an Authorization header value, and which error code
 * each malformed value gives.
 */
#include "reseau/entete_autorisation.hpp"

#include <gtest/gtest.h>

#include "commun/probleme.hpp"

namespace olvex {
namespace {

TEST(EnteteAutorisation, JetonExtraitDansLesLimites) {
    // The longest accepted token here: with "Bearer " the value has 7 + 2048 = 2055 characters,
    // and the "x" added below makes 2056, which is refused.
    const std::string jeton(2048, 'j');
    EXPECT_EQ(parserEnteteAuthorisation("Bearer " + jeton), jeton);
    // The scheme ignores case, and spaces or tabs around the token are dropped.
    EXPECT_EQ(parserEnteteAuthorisation("bEaReR \t abc.def.ghi  "), "abc.def.ghi");

    struct Cas {
        std::string entete;
        CodeErreur code;
    };
    const std::vector<Cas> cas{
        {"", CodeErreur::authEnteteManquant},
        {" \t ", CodeErreur::authEnteteManquant},
        {"Bearer " + jeton + "x", CodeErreur::verificationReqEnteteAuthTropLongue},
        // The length is checked before the form.
        {std::string(3000, ' ') + "Bearer x", CodeErreur::verificationReqEnteteAuthTropLongue},
        {"Basic abc", CodeErreur::authMauvaisSchema},
        {"Bearerx abc", CodeErreur::authMauvaisSchema},
        {"Bearer", CodeErreur::authJetonManquant},
        {"  BEARER  ", CodeErreur::authJetonManquant},
        {"Bearer a b", CodeErreur::verificationReqEnteteAuthTropComplexe},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.entete.substr(0, 40));
        try {
            parserEnteteAuthorisation(c.entete);
            // Reached only when the call did not throw.
            ADD_FAILURE() << "en-tête accepté";
        } catch (const ErreurSecurite& e) {
            EXPECT_TRUE(e.correspondAuCode(c.code)) << e.versTexte();
            EXPECT_EQ(e.accStatus(), 403);
        }
    }
}

TEST(EnteteAutorisation, LongueurRapportee) {
    try {
        parserEnteteAuthorisation("Bearer " + std::string(2049, 'j'));
        ADD_FAILURE();
    } catch (const ErreurSecurite& e) {
        EXPECT_EQ(e.accTitre(), "En-tête d'authentification trop long");
        // The reported length covers the whole value, 7 + 2049 = 2056, not the token alone.
        EXPECT_EQ(e.accPubliques().at("longueur-entete"), 2056);
    }
}

}  // namespace
}  // namespace olvex
