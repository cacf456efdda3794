#pragma once
// Uninitialised bytes aligned to a page, as direct I/O (O_DIRECT) requires of its buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace olvex {

class TamponAligne {
public:
    static constexpr std::size_t kAlignement = 4096;

    // `iCapacite` bytes, left as they are: the caller writes them before reading. An ordinary
    // allocation with room to align inside it: the allocator's own aligned blocks leave gaps
    // behind that kept a storage target's memory twice as high.
    explicit TamponAligne(std::size_t iCapacite)
        : mBrut(std::make_unique_for_overwrite<std::byte[]>(iCapacite + kAlignement - 1)),
          mOctets(aligner(mBrut.get())),
          mCapacite(iCapacite),
          mTaille(iCapacite) {}

    std::byte* data() { return mOctets; }
    const std::byte* data() const { return mOctets; }
    std::size_t capacite() const { return mCapacite; }
    // The bytes in use: all of them until `reduire`.
    std::size_t size() const { return mTaille; }
    void reduire(std::size_t iTaille) { mTaille = std::min(iTaille, mCapacite); }

    std::span<std::byte> vue() { return {mOctets, mTaille}; }
    std::span<const std::byte> vue() const { return {mOctets, mTaille}; }
    operator std::span<const std::byte>() const { return vue(); }

private:
    static std::byte* aligner(std::byte* iBrut) {
        const auto adresse = reinterpret_cast<std::uintptr_t>(iBrut);
        return iBrut + (kAlignement - adresse % kAlignement) % kAlignement;
    }

    std::unique_ptr<std::byte[]> mBrut;
    std::byte* mOctets;
    std::size_t mCapacite;
    std::size_t mTaille;
};

}  // namespace olvex
