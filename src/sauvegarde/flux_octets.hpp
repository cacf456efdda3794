#pragma once
// Byte sources read by the segment providers: a file, standard input or the consumer end of an
// in-memory pipe.
#include <cstddef>
#include <filesystem>

#include "crypto/octets.hpp"

namespace olvex {

class FluxLecture {
public:
    virtual ~FluxLecture() = default;
    // At most `iTaille` bytes; empty at the end of the source.
    virtual Octets read(std::size_t iTaille) = 0;
    virtual void close() = 0;
    virtual bool estFerme() const = 0;
};

// A file descriptor read in binary mode.
class FluxFichierLecture final : public FluxLecture {
public:
    explicit FluxFichierLecture(const std::filesystem::path& iChemin);
    // Standard input and other inherited descriptors are not closed by `close`: the process
    // keeps them.
    static FluxFichierLecture entreeStandard();
    ~FluxFichierLecture() override;
    FluxFichierLecture(FluxFichierLecture&& ioAutre) noexcept;
    FluxFichierLecture& operator=(FluxFichierLecture&&) = delete;
    FluxFichierLecture(const FluxFichierLecture&) = delete;
    FluxFichierLecture& operator=(const FluxFichierLecture&) = delete;

    // Loops over short reads until `iTaille` bytes or the end of the file.
    Octets read(std::size_t iTaille) override;
    void close() override;
    bool estFerme() const override { return mFerme; }

private:
    FluxFichierLecture(int iDescripteur, bool iProprietaire) : mDescripteur(iDescripteur), mProprietaire(iProprietaire) {}

    int mDescripteur;
    bool mProprietaire;
    bool mFerme = false;
};

}  // namespace olvex
