#pragma once
// One-way, message-preserving in-memory pipe between two threads of the same process, with an
// error slot shared by both ends: a failure on one side surfaces at the next operation of the
// other side.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "crypto/octets.hpp"
#include "sauvegarde/flux_octets.hpp"

namespace olvex {

// Holds one error or nothing. The first error stored stays: it is the root cause.
class CapsuleExcep {
public:
    void stocker(std::exception_ptr iErreur);
    std::exception_ptr lire() const;
    bool estVide() const { return lire() == nullptr; }
    // Raises the stored error, if any.
    void assertOk() const;

private:
    mutable std::mutex mVerrou;
    std::exception_ptr mErreur;
};

namespace detail {
struct CanalPipe;
}

class AdaptateurPipeFichier final : public FluxLecture {
public:
    enum class Extremite { producteur, consommateur };

    // Bytes queued in the pipe beyond which a write waits for the reader.
    static constexpr std::size_t kCapacite = 1048576;
    // Granularity of the waits at which the capsule is checked.
    static constexpr std::chrono::seconds kAttente{1};

    AdaptateurPipeFichier(std::shared_ptr<detail::CanalPipe> iCanal, std::shared_ptr<CapsuleExcep> iCapsule,
                          Extremite iExtremite);
    ~AdaptateurPipeFichier() override;
    AdaptateurPipeFichier(const AdaptateurPipeFichier&) = delete;
    AdaptateurPipeFichier& operator=(const AdaptateurPipeFichier&) = delete;

    // Sends the bytes as one message (producer end). Empty writes send nothing.
    void write(Octets iOctets);
    void write(VueOctets iOctets) { write(Octets(iOctets.begin(), iOctets.end())); }
    // One whole message of at most `iTaille` bytes (consumer end); a longer message is an error,
    // never split. Empty once the producer end is closed and everything is read.
    Octets read(std::size_t iTaille) override;

    std::int64_t tell() const { return mPosition; }
    // Moves the position counter only: origin 0 sets it, 1 adds to it.
    std::int64_t seek(std::int64_t iDecalage, int iOrigine = 0);

    // Idempotent. Closing the consumer end drops what is still queued and makes writes fail.
    void close() override;
    bool estFerme() const override { return mFerme; }

    // Stores the error in the shared capsule and wakes both ends.
    void propagerErreur(std::exception_ptr iErreur);
    const std::shared_ptr<CapsuleExcep>& accCapsuleExp() const { return mCapsule; }
    void assertOk() const { mCapsule->assertOk(); }
    bool estEnErreur() const { return !mCapsule->estVide(); }

private:
    std::shared_ptr<detail::CanalPipe> mCanal;
    std::shared_ptr<CapsuleExcep> mCapsule;
    Extremite mExtremite;
    std::int64_t mPosition = 0;
    bool mFerme = false;
};

// (producer end, consumer end) sharing one new capsule.
std::pair<std::shared_ptr<AdaptateurPipeFichier>, std::shared_ptr<AdaptateurPipeFichier>> construireConnexion();

}  // namespace olvex
