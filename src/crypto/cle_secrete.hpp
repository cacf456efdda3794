#pragma once
// 32-byte keys. Secret ones are wiped from memory when their holder goes.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstring>

#include "crypto/octets.hpp"

namespace olvex {

// libsodium picks its fastest implementations and seeds its random source here; every module
// that hashes, derives or draws random bytes calls it first (later calls cost one check).
inline void initialiserSodium() {
    [[maybe_unused]] static const int kInit = sodium_init();
}

inline constexpr std::size_t kTailleCle = 32;
using Cle = std::array<std::byte, kTailleCle>;

class CleSecrete {
public:
    CleSecrete() = default;
    // `iOctets` must hold kTailleCle bytes (checked by the callers, which know what the key is).
    explicit CleSecrete(VueOctets iOctets) { std::memcpy(mOctets.data(), iOctets.data(), kTailleCle); }
    CleSecrete(const CleSecrete&) = default;
    CleSecrete& operator=(const CleSecrete&) = default;
    ~CleSecrete() { sodium_memzero(mOctets.data(), mOctets.size()); }

    VueOctets vue() const { return mOctets; }
    std::byte* donnees() { return mOctets.data(); }
    const unsigned char* brut() const { return reinterpret_cast<const unsigned char*>(mOctets.data()); }
    bool operator==(const CleSecrete& iAutre) const {
        return sodium_memcmp(mOctets.data(), iAutre.mOctets.data(), kTailleCle) == 0;
    }

private:
    Cle mOctets{};
};

}  // namespace olvex
