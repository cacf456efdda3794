/*
 * Supplies reproducible key material and shared error checks to the crypto tests, so that a
 * failing case replays with the same bytes.
 */
#pragma once
// Helpers of the encryption and keyring tests.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "commun/probleme.hpp"
#include "crypto/cle_secrete.hpp"

namespace olvex::test {

// Byte i is (i * 167 + seed * 13) modulo 256: seed 1 starts with 13, 180, 91.
inline Octets octetsVaries(std::size_t iTaille, unsigned iGraine = 1) {
    Octets oOctets(iTaille);
    for (std::size_t i = 0; i < iTaille; ++i) oOctets[i] = static_cast<std::byte>((i * 167 + iGraine * 13) & 0xff);
    return oOctets;
}

inline CleSecrete cleFixe(unsigned iGraine) { return CleSecrete(octetsVaries(kTailleCle, iGraine)); }

// The error `iAppel` fails with; any other outcome fails the test.
template <typename Erreur, typename F>
Erreur attendreErreur(F&& iAppel) {
    try {
        iAppel();
    } catch (const Erreur& e) {
        return e;
    }
    // Reached when the call returned normally. It stands outside the try, so it cannot be taken
    // for the expected error itself.
    throw std::runtime_error("l'erreur attendue n'a pas été levée");
}

inline void verifierDecodage(const ErreurTraitement& iErreur, std::string_view iId, std::string_view iFormat) {
    EXPECT_EQ(iErreur.accTitre(), "Erreur de décodage du message");
    EXPECT_EQ(iErreur.accDetails(), "Le décodage du message d'identifiant '" + std::string(iId) + "' a échoué.");
    // at() throws when the entry is missing, which fails the test too.
    EXPECT_EQ(iErreur.accPrivees().at("type_chiffrement"), iFormat);
    EXPECT_TRUE(iErreur.correspondAuCode(CodeErreur::erreurDechiffrement));
}

}  // namespace olvex::test
