#pragma once
// Where the plaintext of a restored binary goes: a file, the standard output, an in-memory
// buffer, or the producer end of a consumer's pipe.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "commun/reserve_octets.hpp"
#include "crypto/octets.hpp"
#include "restauration/trous_flux.hpp"
#include "sauvegarde/pipe_fichier.hpp"

namespace olvex {

class SortieRestauration {
public:
    virtual ~SortieRestauration() = default;
    virtual void ecrire(Octets iOctets) = 0;
    // Whether the output can go on after lost segments: a tar consumer can, a single file, the
    // standard output or a buffer cannot.
    virtual bool accepteTrous() const { return false; }
    // Lost segments: `iLongueur` bytes missing at the current position. False when not accepted.
    virtual bool signalerTrou(std::int64_t /*iLongueur*/, std::vector<SegmentPerdu> /*iSegments*/) { return false; }
    // Idempotent.
    virtual void fermer() = 0;
    // Once everything was written: the output takes its final form.
    virtual void valider() { fermer(); }
};

// A tar consumer's pipe; with a gap journal shared with the consumer, missing stretches are
// recorded there so that the consumer picks up the stream after them.
class SortiePipe final : public SortieRestauration {
public:
    explicit SortiePipe(std::shared_ptr<AdaptateurPipeFichier> iFlux, std::shared_ptr<JournalTrous> iTrous = nullptr)
        : mFlux(std::move(iFlux)), mTrous(std::move(iTrous)) {}
    void ecrire(Octets iOctets) override {
        const auto taille = static_cast<std::int64_t>(iOctets.size());
        mFlux->write(std::move(iOctets));
        mPosition += taille;
    }
    bool accepteTrous() const override { return mTrous != nullptr; }
    bool signalerTrou(std::int64_t iLongueur, std::vector<SegmentPerdu> iSegments) override {
        if (!mTrous) return false;
        mTrous->signaler({.debut = mPosition, .longueur = iLongueur, .segments = std::move(iSegments)});
        mPosition += iLongueur;
        return true;
    }
    void fermer() override { mFlux->close(); }

private:
    std::shared_ptr<AdaptateurPipeFichier> mFlux;
    std::shared_ptr<JournalTrous> mTrous;
    std::int64_t mPosition = 0;
};

// A file, written under a temporary name beside it that takes the file's name only in `valider`
// (a restore that fails leaves no partial file under that name), or the standard output (never
// closed by `fermer`).
class SortieFichier final : public SortieRestauration {
public:
    explicit SortieFichier(const std::filesystem::path& iChemin);
    static std::unique_ptr<SortieFichier> sortieStandard();
    ~SortieFichier() override;
    SortieFichier(const SortieFichier&) = delete;
    SortieFichier& operator=(const SortieFichier&) = delete;

    void ecrire(Octets iOctets) override;
    void fermer() override;
    void valider() override;

private:
    SortieFichier(int iDescripteur, bool iProprietaire) : mDescripteur(iDescripteur), mProprietaire(iProprietaire) {}

    std::filesystem::path mChemin;
    std::filesystem::path mTemporaire;
    int mDescripteur = -1;
    bool mProprietaire;
    bool mFerme = false;
    bool mValide = false;
};

class SortieMemoire final : public SortieRestauration {
public:
    void ecrire(Octets iOctets) override {
        if (mOctets.empty()) {
            mOctets = std::move(iOctets);
            return;
        }
        mOctets.insert(mOctets.end(), iOctets.begin(), iOctets.end());
        ReserveOctets::segments().rendre(std::move(iOctets));
    }
    void fermer() override {}
    const Octets& accOctets() const { return mOctets; }

private:
    Octets mOctets;
};

}  // namespace olvex
