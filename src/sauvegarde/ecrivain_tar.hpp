#pragma once
// A streaming POSIX.1-2001 (pax) tar writer over the producer end of an in-memory pipe.
// Each write into the pipe carries one block of the chosen size, except the last one; the
// archive is padded to a whole number of 10,240-byte records. Headers carry the status of the
// file (mode, times, owner and group by id and by name).
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include <archive.h>
#include <sys/stat.h>

#include "crypto/condensat.hpp"
#include "crypto/octets.hpp"
#include "sauvegarde/noms_proprietaires.hpp"
#include "sauvegarde/pipe_fichier.hpp"

namespace olvex {

// What archiving a file from disk saw of it: its status when opened and once its bytes were read.
struct LectureArchivee {
    struct stat avant {};
    struct stat apres {};
};

class EcrivainTar {
public:
    static constexpr std::size_t kTailleEnregistrement = 10240;

    EcrivainTar(std::shared_ptr<AdaptateurPipeFichier> iFlux, std::size_t iTailleBloc);
    ~EcrivainTar();
    EcrivainTar(const EcrivainTar&) = delete;
    EcrivainTar& operator=(const EcrivainTar&) = delete;

    // A regular file under the member name, read through symbolic links: the header takes the
    // file's status, the data its bytes. A file that shrinks while read is an error. The bytes
    // archived also go to the digest when one is given.
    void ajouterFichier(const std::filesystem::path& iSource, const std::string& iNomMembre,
                        Condensateur* ioCondensateur = nullptr, LectureArchivee* oLecture = nullptr);
    // The same from a file already open for reading.
    void ajouterDescripteur(int iDescripteur, const std::filesystem::path& iSource, const std::string& iNomMembre,
                            Condensateur* ioCondensateur = nullptr, LectureArchivee* oLecture = nullptr);
    // A regular file already read: the header takes the status given, whose size must be that of
    // the bytes.
    void ajouterContenu(const struct stat& iEtat, std::span<const std::byte> iOctets, const std::string& iNomMembre);
    // A folder, symbolic link or regular file, as it stands (links are not followed).
    void ajouterEntree(const std::filesystem::path& iSource, const std::string& iNomMembre);
    // Writes the end-of-archive blocks and the padding; idempotent. The pipe stays open.
    void fermer();

private:
    static la_ssize_t rappelEcriture(struct archive* iArchive, void* iContexte, const void* iDonnees,
                                     std::size_t iTaille);
    [[noreturn]] void leverErreurArchive(std::string_view iTitre);
    void envoyer(const std::byte* iDonnees, std::size_t iTaille);
    void viderSortie();
    void ecrireDonnees(int iDescripteur, std::int64_t iTaille, const std::filesystem::path& iSource,
                       Condensateur* ioCondensateur);
    void ecrireEntete(const struct stat& iEtat, const std::string& iNomMembre);
    void remplirEntete(struct archive_entry* ioEntree, const struct stat& iEtat, const std::string& iNomMembre);

    std::shared_ptr<AdaptateurPipeFichier> mFlux;
    struct archive* mArchive;
    // The pipe's failure, raised again once libarchive returns.
    std::exception_ptr mErreurEcriture;
    Octets mTampon;
    // libarchive writes whole records; they are regrouped into writes of the chosen block size.
    std::size_t mTailleBloc;
    Octets mSortie;
    bool mFerme = false;
    NomsProprietaires mNoms;
};

}  // namespace olvex
