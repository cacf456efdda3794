/*
 * Builds a tar archive with libarchive and cuts its output into blocks for a pipe. The
 * `ajouter...` methods write a header, then any data; libarchive hands the formatted bytes to
 * `rappelEcriture`, which passes them to `envoyer`, and `viderSortie` moves each full block into
 * the pipe. An exception from the pipe cannot cross the C library, so it is kept in
 * `mErreurEcriture` and raised again by `leverErreurArchive`. Members go in one after another, and
 * `fermer` must end the sequence; an object destroyed without it leaves the archive unfinished.
 */
#include "sauvegarde/ecrivain_tar.hpp"

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

#include "commun/descripteur.hpp"
#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "commun/reserve_octets.hpp"

namespace olvex {

namespace {

// Owns the libarchive entry, so it is freed even when an error is raised between filling the
// header and writing it.
struct Entree {
    archive_entry* entree = archive_entry_new();
    ~Entree() { archive_entry_free(entree); }
};

// The error number is a parameter so that it is read at the call, before building the exception
// can change `errno`.
[[noreturn]] void leverErreurFichier(std::string_view iTitre, const std::filesystem::path& iSource, int iErrno) {
    throw ErreurTraitement({.titre = std::string(iTitre),
                            .details = std::strerror(iErrno),
                            .privees = Json{{"chemin", iSource.string()}}});
}

// An empty output with room for a record: a segment-sized one reuses the buffer of a segment
// already encrypted.
Octets sortieVide(std::size_t iTailleBloc) {
    if (iTailleBloc >= ReserveOctets::kCapaciteMin) return ReserveOctets::segments().prendre(0, iTailleBloc);
    Octets oSortie;
    oSortie.reserve(iTailleBloc);
    return oSortie;
}

}  // namespace

// `iTailleBloc` must be above zero, otherwise `envoyer` would make no progress. libarchive keeps
// `this` as the callback context, so the object must stay at its address, which is why copying is
// deleted.
EcrivainTar::EcrivainTar(std::shared_ptr<AdaptateurPipeFichier> iFlux, std::size_t iTailleBloc)
    : mFlux(std::move(iFlux)), mArchive(archive_write_new()), mTampon(static_cast<std::size_t>(kMio)),
      mTailleBloc(iTailleBloc) {
    mSortie = sortieVide(mTailleBloc);
    if (mArchive == nullptr) {
        throw ErreurTraitement({.titre = "Impossible de créer l'écrivain tar."});
    }
    // Format, filter and block sizes must be set before the archive is opened. The chain stops at
    // the first failure, whose message is then the one reported.
    if (archive_write_set_format_pax(mArchive) != ARCHIVE_OK ||
        archive_write_add_filter_none(mArchive) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(mArchive, static_cast<int>(kTailleEnregistrement)) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(mArchive, static_cast<int>(kTailleEnregistrement)) != ARCHIVE_OK ||
        archive_write_open(mArchive, this, nullptr, &EcrivainTar::rappelEcriture, nullptr) != ARCHIVE_OK) {
        // The message belongs to the archive, so it is copied before the archive is freed. The
        // release is done by hand because a constructor that throws does not run its destructor.
        std::string message = archive_error_string(mArchive) ? archive_error_string(mArchive) : "";
        archive_write_free(mArchive);
        throw ErreurTraitement({.titre = "Impossible de créer l'écrivain tar.", .details = message});
    }
}

EcrivainTar::~EcrivainTar() {
    // Without `fermer`, the archive is dropped unfinished: nothing more reaches the pipe.
    if (!mFerme) {
        mErreurEcriture = nullptr;
        // Freeing an open archive makes libarchive try to close it, which calls `rappelEcriture`
        // again. With the pipe reference gone, the callback refuses those bytes, and whatever is
        // left in `mSortie` is dropped.
        mFlux.reset();
    }
    archive_write_free(mArchive);
}

// Called by libarchive: returning the full size means that the bytes were taken, -1 that the write
// failed.
la_ssize_t EcrivainTar::rappelEcriture(struct archive*, void* iContexte, const void* iDonnees, std::size_t iTaille) {
    auto* ecrivain = static_cast<EcrivainTar*>(iContexte);
    if (!ecrivain->mFlux) {
        return -1;
    }
    try {
        ecrivain->envoyer(static_cast<const std::byte*>(iDonnees), iTaille);
    } catch (const std::exception& e) {
        // Keeps the original exception with its type; libarchive itself carries just an error code
        // and a text.
        ecrivain->mErreurEcriture = std::current_exception();
        archive_set_error(ecrivain->mArchive, EIO, "%s", e.what());
        return -1;
    }
    return static_cast<la_ssize_t>(iTaille);
}

// Regroups writes of any size into blocks of exactly `mTailleBloc`. With 1,048,576-byte blocks and
// 10,240-byte records, 102 records fill 1,044,480 bytes; the 103rd gives 4,096 bytes to complete
// the block, and its other 6,144 start the next.
void EcrivainTar::envoyer(const std::byte* iDonnees, std::size_t iTaille) {
    while (iTaille > 0) {
        const std::size_t n = std::min(iTaille, mTailleBloc - mSortie.size());
        mSortie.insert(mSortie.end(), iDonnees, iDonnees + n);
        iDonnees += n;
        iTaille -= n;
        if (mSortie.size() == mTailleBloc) {
            viderSortie();
        }
    }
}

void EcrivainTar::viderSortie() {
    // Avoids an empty message when the archive ends exactly on a block boundary.
    if (mSortie.empty()) {
        return;
    }
    // The fresh buffer is in place before the write, so if the pipe throws, the same block cannot
    // be sent a second time.
    Octets bloc = std::exchange(mSortie, sortieVide(mTailleBloc));
    mFlux->write(std::move(bloc));
}

void EcrivainTar::leverErreurArchive(std::string_view iTitre) {
    // A pipe failure takes precedence over libarchive's message, so a requested stop reaches the
    // caller with its own type. The exchange clears it, so it is raised once.
    if (auto erreur = std::exchange(mErreurEcriture, nullptr)) {
        std::rethrow_exception(erreur);
    }
    const char* message = archive_error_string(mArchive);
    throw ErreurTraitement({.titre = std::string(iTitre), .details = message ? message : ""});
}

void EcrivainTar::ecrireDonnees(int iDescripteur, std::int64_t iTaille, const std::filesystem::path& iSource,
                                Condensateur* ioCondensateur) {
    // The header has already announced `iTaille` bytes, so exactly that many are read. Bytes
    // appended to the file meanwhile are left out.
    std::int64_t reste = iTaille;
    while (reste > 0) {
        const auto demande = static_cast<std::size_t>(std::min<std::int64_t>(reste, static_cast<std::int64_t>(mTampon.size())));
        const ssize_t lus = ::read(iDescripteur, mTampon.data(), demande);
        if (lus < 0) {
            // A read interrupted by a signal has consumed nothing and can simply be repeated.
            if (errno == EINTR) continue;
            leverErreurFichier("Erreur de lecture du fichier à archiver.", iSource, errno);
        }
        // End of file with bytes still due: the member can no longer match the size in its header.
        if (lus == 0) {
            throw ErreurTraitement({.titre = "Le fichier a rétréci pendant son archivage.",
                                    .privees = Json{{"chemin", iSource.string()},
                                                    {"taille_attendue", iTaille},
                                                    {"manquant", reste}}});
        }
        // The digest receives the very bytes given to the archive, so it describes the stored
        // content even if the file changes on disk.
        if (ioCondensateur != nullptr) ioCondensateur->ajouter(VueOctets(mTampon.data(), static_cast<std::size_t>(lus)));
        if (archive_write_data(mArchive, mTampon.data(), static_cast<std::size_t>(lus)) != lus) {
            leverErreurArchive("Erreur d'écriture des données dans le tar.");
        }
        reste -= lus;
    }
}

void EcrivainTar::remplirEntete(archive_entry* ioEntree, const struct stat& iEtat, const std::string& iNomMembre) {
    // This also copies the size, which tells libarchive how many data bytes belong to the member.
    archive_entry_copy_stat(ioEntree, &iEtat);
    // Reading moves a file's access time: recorded, it would make the stream of an unchanged
    // tree differ from one run to the next, and a resumed backup could not find its segments.
    archive_entry_unset_atime(ioEntree);
    archive_entry_set_pathname_utf8(ioEntree, iNomMembre.c_str());
    // An id without a known name leaves the name field unset; the numeric id from the status
    // remains.
    if (const auto& nom = mNoms.utilisateur(iEtat.st_uid); !nom.empty()) archive_entry_copy_uname(ioEntree, nom.c_str());
    if (const auto& nom = mNoms.groupe(iEtat.st_gid); !nom.empty()) archive_entry_copy_gname(ioEntree, nom.c_str());
}

void EcrivainTar::ecrireEntete(const struct stat& iEtat, const std::string& iNomMembre) {
    Entree entree;
    remplirEntete(entree.entree, iEtat, iNomMembre);
    // libarchive's codes go down with severity: a warning still leaves a usable header and is
    // accepted, while anything below it means that the entry was not written.
    if (archive_write_header(mArchive, entree.entree) < ARCHIVE_WARN) {
        leverErreurArchive("Erreur d'écriture de l'entête tar.");
    }
}

void EcrivainTar::ajouterFichier(const std::filesystem::path& iSource, const std::string& iNomMembre,
                                 Condensateur* ioCondensateur, LectureArchivee* oLecture) {
    Descripteur fichier(::open(iSource.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fichier.valide()) {
        leverErreurFichier("Impossible d'ouvrir le fichier à archiver.", iSource, errno);
    }
    ajouterDescripteur(fichier.fd(), iSource, iNomMembre, ioCondensateur, oLecture);
}

void EcrivainTar::ajouterDescripteur(int iDescripteur, const std::filesystem::path& iSource,
                                     const std::string& iNomMembre, Condensateur* ioCondensateur,
                                     LectureArchivee* oLecture) {
    struct stat etat {};
    // The status comes from the open descriptor, not from the path, so header and data concern the
    // same file even if the path is replaced in between.
    if (::fstat(iDescripteur, &etat) != 0) {
        leverErreurFichier("Impossible de lire l'état du fichier à archiver.", iSource, errno);
    }
    // Refused before the header, so nothing of this member has entered the archive.
    if (!S_ISREG(etat.st_mode)) {
        throw ErreurTraitement({.titre = "Seul un fichier ordinaire peut être archivé.",
                                .privees = Json{{"chemin", iSource.string()}}});
    }
    ecrireEntete(etat, iNomMembre);
    ecrireDonnees(iDescripteur, etat.st_size, iSource, ioCondensateur);
    if (oLecture != nullptr) {
        oLecture->avant = etat;
        // Taken after the last read: comparing it with `avant` lets the caller detect a file
        // changed during archiving.
        if (::fstat(iDescripteur, &oLecture->apres) != 0) {
            leverErreurFichier("Impossible de lire l'état du fichier à archiver.", iSource, errno);
        }
    }
}

void EcrivainTar::ajouterContenu(const struct stat& iEtat, std::span<const std::byte> iOctets,
                                 const std::string& iNomMembre) {
    // Checked before the header is written, because the size it announces cannot be corrected
    // afterwards in a stream.
    if (!S_ISREG(iEtat.st_mode) || static_cast<std::size_t>(iEtat.st_size) != iOctets.size()) {
        throw ErreurTraitement({.titre = "Le contenu à archiver ne correspond pas à l'état du fichier.",
                                .privees = Json{{"membre", iNomMembre}, {"taille", iOctets.size()}}});
    }
    ecrireEntete(iEtat, iNomMembre);
    if (!iOctets.empty() &&
        archive_write_data(mArchive, iOctets.data(), iOctets.size()) != static_cast<la_ssize_t>(iOctets.size())) {
        leverErreurArchive("Erreur d'écriture des données dans le tar.");
    }
}

void EcrivainTar::ajouterEntree(const std::filesystem::path& iSource, const std::string& iNomMembre) {
    struct stat etat {};
    // `lstat` describes a link itself, where `stat` would describe its target.
    if (::lstat(iSource.c_str(), &etat) != 0) {
        leverErreurFichier("Impossible de lire l'état de l'entrée à archiver.", iSource, errno);
    }
    if (S_ISREG(etat.st_mode)) {
        // The file is opened and its status read again there, so the header does not depend on the
        // `lstat` above.
        ajouterFichier(iSource, iNomMembre);
        return;
    }
    Entree entree;
    remplirEntete(entree.entree, etat, iNomMembre);
    if (S_ISLNK(etat.st_mode)) {
        std::error_code erreur;
        const auto cible = std::filesystem::read_symlink(iSource, erreur);
        if (erreur) {
            leverErreurFichier("Impossible de lire le lien à archiver.", iSource, erreur.value());
        }
        // The target is stored as the link spells it, relative or not, and need not exist.
        archive_entry_set_symlink_utf8(entree.entree, cible.c_str());
    } else if (!S_ISDIR(etat.st_mode)) {
        throw ErreurTraitement({.titre = "Type d'entrée non archivable.", .privees = Json{{"chemin", iSource.string()}}});
    }
    // Folders and links have no data, so the header is the whole member.
    if (archive_write_header(mArchive, entree.entree) < ARCHIVE_WARN) {
        leverErreurArchive("Erreur d'écriture de l'entête tar.");
    }
}

void EcrivainTar::fermer() {
    if (mFerme) {
        return;
    }
    // Set before closing, so a failed close is not attempted again by a second call.
    mFerme = true;
    if (archive_write_close(mArchive) != ARCHIVE_OK) {
        leverErreurArchive("Erreur lors de la fermeture du tar.");
    }
    // Closing the archive sends its final records through `envoyer`, which may leave a partial
    // block in `mSortie`. Flushing must therefore come after it, and this is the one block that
    // can be shorter than `mTailleBloc`.
    viderSortie();
}

}  // namespace olvex
