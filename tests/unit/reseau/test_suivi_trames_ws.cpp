// The frames of a relayed WebSocket stream: boundaries found whatever the cuts between reads,
// and the client frames a server must refuse with a protocol error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reseau/suivi_trames_ws.hpp"

namespace olvex {
namespace {

// A frame with this first byte and payload, masked as a client sends it (or not).
std::string trame(std::uint8_t iPremier, const std::string& iCharge, bool iMasquee = true) {
    std::string oTrame(1, static_cast<char>(iPremier));
    const char masque = iMasquee ? static_cast<char>(0x80) : 0;
    if (iCharge.size() < 126) {
        oTrame.push_back(static_cast<char>(masque | static_cast<char>(iCharge.size())));
    } else if (iCharge.size() <= 0xFFFF) {
        oTrame.push_back(static_cast<char>(masque | 126));
        oTrame.push_back(static_cast<char>(iCharge.size() >> 8));
        oTrame.push_back(static_cast<char>(iCharge.size() & 0xFF));
    } else {
        oTrame.push_back(static_cast<char>(masque | 127));
        for (int decalage = 56; decalage >= 0; decalage -= 8)
            oTrame.push_back(static_cast<char>((static_cast<std::uint64_t>(iCharge.size()) >> decalage) & 0xFF));
    }
    if (iMasquee) oTrame += std::string("\x01\x02\x03\x04", 4);
    return oTrame + iCharge;
}

TEST(SuiviTramesWs, FrontieresQuelleQueSoitLaDecoupe) {
    // A fragmented binary message (text, blob of 70 000 bytes, empty end) and a ping.
    const std::string flux = trame(0x01, "{\"id\": \"1\"}") + trame(0x00, std::string(70000, 'b')) + trame(0x80, "") +
                             trame(0x89, "p");
    for (std::size_t morceau : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, flux.size()}) {
        SuiviTramesWs suivi(SuiviTramesWs::Sens::client);
        for (std::size_t i = 0; i < flux.size(); i += morceau) {
            const auto part = std::string_view(flux).substr(i, morceau);
            ASSERT_EQ(suivi.suivre(part), part.size()) << morceau << " " << i;
        }
        EXPECT_FALSE(suivi.accViolation());
        EXPECT_TRUE(suivi.aLaFrontiere()) << morceau;
    }

    // Up to the end of the frame in progress only; at once when between two.
    SuiviTramesWs serveur(SuiviTramesWs::Sens::serveur);
    const std::string deux = trame(0x82, std::string(300, 'x'), false) + trame(0x82, "y", false);
    EXPECT_EQ(serveur.suivre(std::string_view(deux).substr(0, 100)), 100u);
    EXPECT_FALSE(serveur.aLaFrontiere());
    EXPECT_EQ(serveur.suivre(std::string_view(deux).substr(100), true), 304u - 100u);
    EXPECT_TRUE(serveur.aLaFrontiere());
    EXPECT_EQ(serveur.suivre(std::string_view(deux).substr(304), true), 0u);
}

TEST(SuiviTramesWs, TramesDeClientRefusees) {
    struct Cas {
        const char* nom;
        std::string trame;
        std::string raison;
    };
    const std::vector<Cas> cas{
        {"non masquée", trame(0x82, "bloc", false), "Trame d'un client non masquée."},
        {"ping de 200 octets", trame(0x89, std::string(200, 'p')), "Trame de contrôle de plus de 125 octets."},
        {"ping de 126 octets", trame(0x89, std::string(126, 'p')), "Trame de contrôle de plus de 125 octets."},
        {"ping fragmenté", trame(0x09, "p"), "Trame de contrôle fragmentée."},
        {"bit réservé", trame(0xC2, "x"), "Bits réservés d'une trame sans extension négociée."},
        {"code réservé", trame(0x83, "x"), "Code d'opération de trame réservé."},
        {"longueur de 64 bits au bit de poids fort",
         std::string("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14), "Longueur de trame invalide."},
    };
    const std::string valide = trame(0x81, "{}");
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        SuiviTramesWs suivi(SuiviTramesWs::Sens::client);
        // The valid frame before it may still go; nothing from the faulty one on.
        EXPECT_EQ(suivi.suivre(valide + c.trame + valide), valide.size());
        ASSERT_TRUE(suivi.accViolation());
        EXPECT_EQ(*suivi.accViolation(), c.raison);
        EXPECT_EQ(suivi.suivre(valide), 0u);
    }
    // A ping of exactly 125 bytes is fine, and so is any frame of the server's.
    SuiviTramesWs limite(SuiviTramesWs::Sens::client);
    EXPECT_EQ(limite.suivre(trame(0x89, std::string(125, 'p'))), 127u + 4u);
    EXPECT_FALSE(limite.accViolation());
    SuiviTramesWs serveur(SuiviTramesWs::Sens::serveur);
    EXPECT_EQ(serveur.suivre(trame(0x82, "x", false)), 3u);
    EXPECT_FALSE(serveur.accViolation());
}

TEST(SuiviTramesWs, TrameDeFermeture) {
    EXPECT_EQ(trameFermeture(kFermetureErreurProtocole, "non"), std::string("\x88\x05\x03\xEAnon", 7));
    // The reason is cut to what a control frame holds, never inside a character.
    const auto longue = trameFermeture(1002, std::string(122, 'a') + "éé");
    EXPECT_EQ(longue.size(), 2u + 2u + 122u);
    EXPECT_EQ(static_cast<unsigned char>(longue[1]), 124u);
}

}  // namespace
}  // namespace olvex
