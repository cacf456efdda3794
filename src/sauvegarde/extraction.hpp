#pragma once
// Cuts a byte stream into segments of a fixed size.
#include <cstddef>
#include <memory>

#include "crypto/octets.hpp"
#include "sauvegarde/flux_octets.hpp"

namespace olvex {

class Extraction {
public:
    explicit Extraction(std::shared_ptr<FluxLecture> iFlux) : mFlux(std::move(iFlux)) {}

    // The next `iTaille` bytes of the stream, fewer only at its end, empty once it is exhausted.
    // A read failure other than the stop error becomes the data read error.
    Octets executer(std::size_t iTaille);

    const std::shared_ptr<FluxLecture>& accFlux() const { return mFlux; }

private:
    Octets lire(std::size_t iTaille);

    std::shared_ptr<FluxLecture> mFlux;
    Octets mTampon;
};

}  // namespace olvex
