#pragma once
// Sequential reading of a pax tar stream with libarchive, from a byte source such as the
// consumer end of an in-memory pipe: no seeking, each read of the source is one message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <archive.h>
#include <archive_entry.h>

#include "crypto/octets.hpp"
#include "sauvegarde/flux_octets.hpp"

namespace olvex {

class LecteurTar {
public:
    // `iTailleLecture` is the largest message the source delivers at once.
    LecteurTar(std::shared_ptr<FluxLecture> iFlux, std::size_t iTailleLecture);
    ~LecteurTar();
    LecteurTar(const LecteurTar&) = delete;
    LecteurTar& operator=(const LecteurTar&) = delete;

    // Moves to the next member; false at the end of the archive. Data of the previous member
    // not read is skipped.
    bool suivant();
    // The current member's name as stored (UTF-8).
    const std::string& nomMembre() const { return mNom; }
    archive_entry* entree() const { return mEntree; }
    bool estFichier() const;
    bool estDossier() const;
    // Kind of the current member for diagnostics ("lien", "périphérique", …).
    std::string_view nature() const;

    // The next piece of the current member's data: false once all is read. `oOffset` is the
    // piece's position in the file (sparse members have holes).
    bool lireBloc(const void*& oDonnees, std::size_t& oTaille, std::int64_t& oOffset);
    // True once some data of the current member has been read.
    bool donneesEntamees() const { return mDonneesEntamees; }

    // Idempotent.
    void fermer();

private:
    static la_ssize_t rappelLecture(struct archive* iArchive, void* iContexte, const void** oTampon);
    [[noreturn]] void leverErreur(std::string_view iTitre) const;

    std::shared_ptr<FluxLecture> mFlux;
    std::size_t mTailleLecture;
    struct archive* mArchive;
    archive_entry* mEntree = nullptr;
    Octets mTampon;
    std::string mNom;
    bool mDonneesEntamees = false;
    bool mFerme = false;
    std::exception_ptr mErreurSource;
};

}  // namespace olvex
