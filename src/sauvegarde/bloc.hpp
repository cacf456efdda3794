#pragma once
// One erasure-coded block of a segment. Its bytes are its stripe of the code and nothing else;
// index, code parameters and padding are known only from the segment's metadata.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "commun/codec.hpp"
#include "crypto/octets.hpp"

namespace olvex {

class Bloc {
public:
    // A block that owns its bytes.
    explicit Bloc(Octets iOctets);
    // A stripe of a buffer shared with the segment's other data blocks: the buffer goes when
    // the last of them releases it.
    Bloc(std::shared_ptr<const Octets> iTampon, std::size_t iDebut, std::size_t iTaille);

    // Released once the block's storage is proven; asking for it then is an error.
    bool possedeBinaire() const { return mTampon != nullptr; }
    VueOctets accBinaire() const;
    std::size_t accTaille() const { return mTaille; }
    // "condensat" (digest of the bytes), then "preuve" once storage is proven.
    const Json& accMetadonnees() const { return mMetadonnees; }
    const std::string& accCondensat() const;

    const std::optional<std::string>& accAutorisation() const { return mAutorisation; }
    void affecterAutorisation(std::string iAutorisation) { mAutorisation = std::move(iAutorisation); }

    // The storage targets allowed for this block, in the SC's order of preference.
    void attacherCibles(Json iCibles);
    const Json& obtenirCibles() const { return mCibles; }

    // Records the proof of storage and releases the bytes.
    void validerStockage(std::string iPreuve);

private:
    std::shared_ptr<const Octets> mTampon;
    std::size_t mDebut = 0;
    std::size_t mTaille = 0;
    Json mMetadonnees;
    std::optional<std::string> mAutorisation;
    Json mCibles = Json::array();
};

}  // namespace olvex
