#include "commun/reserve_octets.hpp"

#include <algorithm>
#include <utility>

namespace olvex {

Octets ReserveOctets::prendre(std::size_t iTaille, std::size_t iCapacite) {
    const std::size_t capacite = std::max(iTaille, iCapacite);
    Octets oTampon;
    {
        std::lock_guard verrou(mVerrou);
        // The smallest buffer with room enough: a smaller one would be reallocated, a larger one
        // would hold memory a later, larger request could use.
        auto choisi = mLibres.end();
        for (auto it = mLibres.begin(); it != mLibres.end(); ++it)
            if (it->capacity() >= capacite && (choisi == mLibres.end() || it->capacity() < choisi->capacity()))
                choisi = it;
        if (choisi != mLibres.end()) {
            mOctetsLibres -= choisi->capacity();
            oTampon = std::move(*choisi);
            mLibres.erase(choisi);
        }
    }
    if (oTampon.capacity() < capacite) oTampon.reserve(capacite);
    // Shrinking keeps the capacity and writes nothing.
    oTampon.resize(iTaille);
    return oTampon;
}

void ReserveOctets::rendre(Octets&& ioTampon) {
    Octets tampon = std::move(ioTampon);
    ioTampon.clear();
    const std::size_t capacite = tampon.capacity();
    if (capacite < kCapaciteMin) return;
    std::lock_guard verrou(mVerrou);
    if (mOctetsLibres + capacite > mMaxOctetsLibres) return;
    mOctetsLibres += capacite;
    mLibres.push_back(std::move(tampon));
}

std::shared_ptr<const Octets> ReserveOctets::partager(Octets iOctets) {
    return std::shared_ptr<const Octets>(new Octets(std::move(iOctets)), [this](const Octets* iPartage) {
        std::unique_ptr<Octets> octets(const_cast<Octets*>(iPartage));
        rendre(std::move(*octets));
    });
}

void ReserveOctets::vider() {
    std::vector<Octets> libres;
    std::lock_guard verrou(mVerrou);
    libres.swap(mLibres);
    mOctetsLibres = 0;
}

std::size_t ReserveOctets::octetsLibres() const {
    std::lock_guard verrou(mVerrou);
    return mOctetsLibres;
}

ReserveOctets& ReserveOctets::segments() {
    // Room for the buffers of the default three segments in flight: each one's rebuilt or
    // plaintext form and its encrypted form, at the default segment size.
    // Never destroyed: a buffer shared with a thread still running at exit may come back late.
    static auto* const reserve = new ReserveOctets(std::size_t{48} << 20);
    return *reserve;
}

}  // namespace olvex
