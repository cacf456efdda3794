/*
 * Clamps negative retry settings to zero and computes capped exponential pauses.
 */
#include "reseau/essais.hpp"

#include <algorithm>
#include <cmath>

namespace olvex {

Essais Essais::standard(int iNombre, double iFacteur) {
    return Essais(std::max(iNombre, 0), std::max(iFacteur, 0.0));
}

double Essais::pauseAvantEssai(int iRang) const {
    if (iRang <= 1) return 0.0;
    // With factor 0.1, rank 2 gives 0.2 and rank 6 gives 3.2, cut to 3.0.
    return std::min(BACKOFF_MAX, mFacteur * std::ldexp(1.0, iRang - 1));
}

}  // namespace olvex
