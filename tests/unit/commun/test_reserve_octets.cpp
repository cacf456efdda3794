// The pool of large buffers: what comes back is handed out again, within its bound.
#include <gtest/gtest.h>

#include "commun/reserve_octets.hpp"

using namespace olvex;

namespace {

constexpr std::size_t kMio = std::size_t{1} << 20;

Octets tampon(std::size_t iCapacite) {
    Octets oTampon;
    oTampon.reserve(iCapacite);
    oTampon.resize(iCapacite, std::byte{0xA5});
    return oTampon;
}

}  // namespace

TEST(ReserveOctets, RendLePlusPetitTamponQuiSuffitSansLeRemplir) {
    ReserveOctets reserve(64 * kMio);
    Octets deux = tampon(2 * kMio), quatre = tampon(4 * kMio);
    const auto* adresseDeux = deux.data();
    const auto* adresseQuatre = quatre.data();
    reserve.rendre(std::move(quatre));
    reserve.rendre(std::move(deux));
    EXPECT_TRUE(deux.empty());
    EXPECT_EQ(reserve.octetsLibres(), 6 * kMio);

    const Octets trois = reserve.prendre(3 * kMio);
    EXPECT_EQ(trois.data(), adresseQuatre);
    EXPECT_EQ(trois.size(), 3 * kMio);
    // The bytes written before are still there: nothing was zero-filled.
    EXPECT_EQ(trois[3 * kMio - 1], std::byte{0xA5});

    const Octets vide = reserve.prendre(0, kMio);
    EXPECT_EQ(vide.data(), adresseDeux);
    EXPECT_TRUE(vide.empty());
    EXPECT_GE(vide.capacity(), 2 * kMio);

    // Nothing left that fits: a fresh buffer.
    const Octets neuf = reserve.prendre(kMio);
    EXPECT_EQ(neuf.size(), kMio);
    EXPECT_EQ(reserve.octetsLibres(), 0u);
}

TEST(ReserveOctets, GardeAuPlusSaBorneEtJamaisLesPetitsTampons) {
    ReserveOctets reserve(3 * kMio);
    reserve.rendre(tampon(2 * kMio));
    reserve.rendre(tampon(2 * kMio));  // beyond the bound: freed
    reserve.rendre(tampon(kMio / 2));  // too small to keep
    EXPECT_EQ(reserve.octetsLibres(), 2 * kMio);
    reserve.vider();
    EXPECT_EQ(reserve.octetsLibres(), 0u);
}

TEST(ReserveOctets, LesOctetsPartagesReviennentAuDernierAbandon) {
    ReserveOctets reserve(64 * kMio);
    Octets octets = tampon(2 * kMio);
    const auto* adresse = octets.data();
    auto partage = reserve.partager(std::move(octets));
    auto copie = partage;
    partage.reset();
    EXPECT_EQ(reserve.octetsLibres(), 0u);
    EXPECT_EQ((*copie)[0], std::byte{0xA5});
    copie.reset();
    EXPECT_EQ(reserve.octetsLibres(), 2 * kMio);
    EXPECT_EQ(reserve.prendre(kMio).data(), adresse);
}
