#pragma once
// Where the plaintext of a restored binary goes: a file, the standard output, an in-memory
// buffer, or the producer end of a consumer's pipe.
#include <filesystem>
#include <memory>

#include "crypto/octets.hpp"
#include "sauvegarde/pipe_fichier.hpp"

namespace olvex {

class SortieRestauration {
public:
    virtual ~SortieRestauration() = default;
    virtual void ecrire(Octets iOctets) = 0;
    // Idempotent.
    virtual void fermer() = 0;
};

class SortiePipe final : public SortieRestauration {
public:
    explicit SortiePipe(std::shared_ptr<AdaptateurPipeFichier> iFlux) : mFlux(std::move(iFlux)) {}
    void ecrire(Octets iOctets) override { mFlux->write(std::move(iOctets)); }
    void fermer() override { mFlux->close(); }

private:
    std::shared_ptr<AdaptateurPipeFichier> mFlux;
};

// A file created or truncated, or the standard output (never closed by `fermer`).
class SortieFichier final : public SortieRestauration {
public:
    explicit SortieFichier(const std::filesystem::path& iChemin);
    static std::unique_ptr<SortieFichier> sortieStandard();
    ~SortieFichier() override;
    SortieFichier(const SortieFichier&) = delete;
    SortieFichier& operator=(const SortieFichier&) = delete;

    void ecrire(Octets iOctets) override;
    void fermer() override;

private:
    SortieFichier(int iDescripteur, bool iProprietaire) : mDescripteur(iDescripteur), mProprietaire(iProprietaire) {}

    int mDescripteur;
    bool mProprietaire;
    bool mFerme = false;
};

class SortieMemoire final : public SortieRestauration {
public:
    void ecrire(Octets iOctets) override { mOctets.insert(mOctets.end(), iOctets.begin(), iOctets.end()); }
    void fermer() override {}
    const Octets& accOctets() const { return mOctets; }

private:
    Octets mOctets;
};

}  // namespace olvex
