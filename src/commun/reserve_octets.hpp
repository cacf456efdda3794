#pragma once
// Large byte buffers handed back once used, so that the next segment reuses memory already
// faulted in: a fresh segment-sized buffer costs a page fault per page and a zero-fill of every
// byte, both before anything useful is written to it.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "crypto/octets.hpp"

namespace olvex {

class ReserveOctets {
public:
    // Keeps idle buffers up to `iMaxOctetsLibres` bytes of capacity in all; the others are freed
    // when handed back.
    explicit ReserveOctets(std::size_t iMaxOctetsLibres) : mMaxOctetsLibres(iMaxOctetsLibres) {}

    // A buffer of `iTaille` bytes, with room for `iCapacite` (at least `iTaille`), whose content
    // is unspecified: callers overwrite it. Only the bytes beyond what the buffer held before are
    // zero-filled.
    Octets prendre(std::size_t iTaille, std::size_t iCapacite = 0);
    // Keeps the buffer for a later `prendre` while there is room. Small buffers are not kept.
    void rendre(Octets&& ioTampon);
    // Shared bytes that come back here once the last holder drops them.
    std::shared_ptr<const Octets> partager(Octets iOctets);
    // Frees every idle buffer.
    void vider();
    std::size_t octetsLibres() const;

    // The process's pool for segment-sized buffers (segments, their encrypted form, blocks).
    static ReserveOctets& segments();

    // Below this capacity a buffer costs too little to be worth keeping.
    static constexpr std::size_t kCapaciteMin = std::size_t{1} << 20;

private:
    std::size_t mMaxOctetsLibres;
    mutable std::mutex mVerrou;
    std::vector<Octets> mLibres;
    std::size_t mOctetsLibres = 0;
};

// The process's segment buffers serve from one segment to the next within an operation (a
// backup, a restore), not beyond it: the idle ones are freed when the operation ends.
class LiberationTampons {
public:
    LiberationTampons() = default;
    LiberationTampons(const LiberationTampons&) = delete;
    LiberationTampons& operator=(const LiberationTampons&) = delete;
    ~LiberationTampons() { ReserveOctets::segments().vider(); }
};

}  // namespace olvex
