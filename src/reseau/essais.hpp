#pragma once
// The retry policy of outgoing HTTP calls. Only failures that happen before the request can have
// reached the server are retried (every call is a POST); an HTTP status never is.
namespace olvex {

class Essais {
public:
    // No pause is ever longer.
    static constexpr double BACKOFF_MAX = 3.0;

    // `iNombre` retries (so at most iNombre + 1 attempts), pauses growing from `iFacteur`.
    static Essais standard(int iNombre, double iFacteur);

    int accTotal() const { return mTotal; }
    double accFacteur() const { return mFacteur; }

    // Seconds to wait before retry number `iRang` (from 1): none before the first, then
    // factor × 2^(rank − 1), at most BACKOFF_MAX.
    double pauseAvantEssai(int iRang) const;

private:
    Essais(int iTotal, double iFacteur) : mTotal(iTotal), mFacteur(iFacteur) {}

    int mTotal;
    double mFacteur;
};

}  // namespace olvex
