/*
 * Adapts libarchive's pull-style tar reader to a byte source. Each request for input goes through
 * a static callback that reads one message from the source, and a failure there is stored, then
 * rethrown once control is back on the C++ side. Callers advance with suivant, query the current
 * member, then drain it with lireBloc; the entry belongs to libarchive and is valid until the next
 * advance.
 */
#include "restauration/lecteur_tar.hpp"

#include <sys/stat.h>

#include "commun/probleme.hpp"

namespace olvex {

LecteurTar::LecteurTar(std::shared_ptr<FluxLecture> iFlux, std::size_t iTailleLecture)
    : mFlux(std::move(iFlux)), mTailleLecture(iTailleLecture), mArchive(archive_read_new()) {
    if (mArchive == nullptr) throw std::bad_alloc();
    archive_read_support_format_tar(mArchive);
    // Opening can already read from the source, so a source failure may surface here. The
    // destructor does not run when a constructor throws, hence the release by hand, after the
    // error text has been copied out of the archive.
    if (archive_read_open(mArchive, this, nullptr, &LecteurTar::rappelLecture, nullptr) != ARCHIVE_OK) {
        const std::string texte = archive_error_string(mArchive) ? archive_error_string(mArchive) : "";
        archive_read_free(mArchive);
        mArchive = nullptr;
        if (mErreurSource) std::rethrow_exception(mErreurSource);
        throw ErreurTraitement({.titre = "Ouverture de l'archive impossible", .privees = Json{{"libarchive", texte}}});
    }
}

LecteurTar::~LecteurTar() {
    if (mArchive != nullptr) archive_read_free(mArchive);
}

// Exceptions must not cross libarchive's C frames, so they are stored and reported as -1. The
// bytes stay in mTampon because libarchive keeps using the pointer until the next call; an empty
// read returns 0, which means end of input.
la_ssize_t LecteurTar::rappelLecture(struct archive* iArchive, void* iContexte, const void** oTampon) {
    auto* lecteur = static_cast<LecteurTar*>(iContexte);
    try {
        lecteur->mTampon = lecteur->mFlux->read(lecteur->mTailleLecture);
    } catch (...) {
        // The source's own failure is what the caller must see, not libarchive's text.
        lecteur->mErreurSource = std::current_exception();
        archive_set_error(iArchive, EIO, "lecture de la source impossible");
        return -1;
    }
    *oTampon = lecteur->mTampon.data();
    return static_cast<la_ssize_t>(lecteur->mTampon.size());
}

// When a header fails to read, mNom still holds the previous member's name, and that is what
// "membre" reports.
void LecteurTar::leverErreur(std::string_view iTitre) const {
    if (mErreurSource) std::rethrow_exception(mErreurSource);
    const char* texte = archive_error_string(mArchive);
    throw ErreurTraitement({.titre = std::string(iTitre),
                            .details = "L'archive restaurée est illisible ou corrompue.",
                            .privees = Json{{"libarchive", texte ? texte : ""}, {"membre", mNom}}});
}

bool LecteurTar::suivant() {
    mDonneesEntamees = false;
    const int statut = archive_read_next_header(mArchive, &mEntree);
    if (statut == ARCHIVE_EOF) {
        mEntree = nullptr;
        return false;
    }
    // Warnings (-20) are let through; ARCHIVE_FAILED (-25) and ARCHIVE_FATAL (-30) raise.
    if (statut < ARCHIVE_WARN) leverErreur("Lecture d'un membre de l'archive impossible");
    const char* nom = archive_entry_pathname_utf8(mEntree);
    if (nom == nullptr) nom = archive_entry_pathname(mEntree);
    mNom = nom ? nom : "";
    return true;
}

bool LecteurTar::estFichier() const {
    return archive_entry_filetype(mEntree) == AE_IFREG && archive_entry_hardlink(mEntree) == nullptr;
}

bool LecteurTar::estDossier() const { return archive_entry_filetype(mEntree) == AE_IFDIR; }

std::string_view LecteurTar::nature() const {
    if (archive_entry_hardlink(mEntree) != nullptr) return "lien physique";
    switch (archive_entry_filetype(mEntree)) {
        case AE_IFREG: return "fichier";
        case AE_IFDIR: return "dossier";
        case AE_IFLNK: return "lien symbolique";
        case AE_IFCHR:
        case AE_IFBLK: return "périphérique";
        case AE_IFIFO: return "tube nommé";
        case AE_IFSOCK: return "socket";
        default: return "inconnu";
    }
}

bool LecteurTar::lireBloc(const void*& oDonnees, std::size_t& oTaille, std::int64_t& oOffset) {
    la_int64_t offset = 0;
    const int statut = archive_read_data_block(mArchive, &oDonnees, &oTaille, &offset);
    // Set before the status is examined, so that a failed first read also counts as started and
    // rules out a second attempt under another name.
    mDonneesEntamees = true;
    if (statut == ARCHIVE_EOF) return false;
    if (statut < ARCHIVE_WARN) leverErreur("Lecture des données d'un membre de l'archive impossible");
    oOffset = offset;
    return true;
}

void LecteurTar::fermer() {
    if (mFerme) return;
    // Set before closing: after a failed close, a second call returns quietly.
    mFerme = true;
    if (archive_read_close(mArchive) != ARCHIVE_OK) leverErreur("Fermeture de l'archive impossible");
}

}  // namespace olvex
