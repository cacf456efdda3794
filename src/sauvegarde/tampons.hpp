#pragma once
// Byte buffers over chunked sources: a queue of chunks read by byte counts, and a file-like
// reader over a chunk generator. Neither is thread-safe.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "crypto/condensat.hpp"
#include "crypto/octets.hpp"

namespace olvex {

class QueueTampon {
public:
    // Empty chunks are ignored.
    void ecrire(Octets iMorceau);
    // Bytes queued.
    std::size_t taille() const { return mTaille; }
    // At most `iTaille` bytes from the front; the excess of the last chunk taken stays queued.
    Octets lire_bytes(std::size_t iTaille);

private:
    std::deque<Octets> mMorceaux;
    std::size_t mTaille = 0;
};

// Reads the chunks of a generator as a file. The generator returns no value once exhausted.
class FileGenerator {
public:
    using Generateur = std::function<std::optional<Octets>()>;

    FileGenerator(Generateur iGenerateur, std::size_t iTailleLectureDefaut);
    virtual ~FileGenerator() = default;

    // At most `iTaille` bytes (the default read size when absent); fewer only at the end.
    virtual Octets read(std::optional<std::size_t> iTaille = std::nullopt);
    // Buffers up to `iTaille` bytes without consuming them; returns the buffered size.
    std::size_t prefetch(std::optional<std::size_t> iTaille = std::nullopt);
    // Bytes consumed so far.
    std::int64_t tell() const { return mPosition; }
    // Forward only (origin 0: absolute, 1: relative): the bytes passed over are read and dropped.
    std::int64_t seek(std::int64_t iDecalage, int iOrigine = 0);
    [[noreturn]] void write(VueOctets iOctets);
    void close() {}

private:
    void remplir(std::size_t iTaille);

    Generateur mGenerateur;
    std::size_t mTailleLectureDefaut;
    QueueTampon mTampon;
    bool mEpuise = false;
    std::int64_t mPosition = 0;
};

// A FileGenerator whose consumed bytes also feed a hasher.
class FileGeneratorCondendateur final : public FileGenerator {
public:
    FileGeneratorCondendateur(Generateur iGenerateur, std::size_t iTailleLectureDefaut, Condensateur iCondensateur);

    Octets read(std::optional<std::size_t> iTaille = std::nullopt) override;
    Condensateur& accCondensateur() { return mCondensateur; }

private:
    Condensateur mCondensateur;
};

}  // namespace olvex
