/*
 * Writes archive members below a restore folder, walking from that folder one descriptor at a time
 * instead of trusting a full path. A destination is first cut into steps by etapes, which refuses
 * what is not strictly inside; ouvrirDossiers then opens those steps, and the file or folder work
 * is done relative to the last descriptor. Files are built under a temporary name, given their
 * owner, mode and date, then renamed. Folder attributes are a separate call, to be made once the
 * folder's content is in place.
 */
#include "restauration/ecriture_confinee.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "commun/dossiers_fichiers.hpp"
#include "commun/probleme.hpp"
#include "crypto/serialisation.hpp"
#include "restauration/proprietaire_restaure.hpp"

namespace olvex {
namespace fs = std::filesystem;

namespace {

// Sole owner of a file descriptor, closed on destruction; -1 means none.
class Descripteur {
public:
    explicit Descripteur(int iFd = -1) : mFd(iFd) {}
    ~Descripteur() {
        if (mFd >= 0) ::close(mFd);
    }
    Descripteur(Descripteur&& ioAutre) noexcept : mFd(std::exchange(ioAutre.mFd, -1)) {}
    Descripteur& operator=(Descripteur&& ioAutre) noexcept {
        // The former descriptor moves into the source object and is closed when that one dies. In
        // ouvrirDossiers this closes the parent at the end of each turn of the loop.
        std::swap(mFd, ioAutre.mFd);
        return *this;
    }
    Descripteur(const Descripteur&) = delete;
    Descripteur& operator=(const Descripteur&) = delete;
    int fd() const { return mFd; }
    // Hands the descriptor over to the caller.
    int liberer() { return std::exchange(mFd, -1); }

private:
    int mFd;
};

// The error number comes as a parameter because building the message may itself change errno.
[[noreturn]] void leverErreurSysteme(std::string_view iOperation, const fs::path& iChemin, int iErrno) {
    throw ErreurTraitement({.titre = "Écriture d'un fichier restauré impossible",
                            .details = "Le fichier n'a pas pu être écrit dans le dossier de restauration.",
                            .privees = Json{{"operation", iOperation},
                                            {"chemin", iChemin.generic_string()},
                                            {"erreur", std::strerror(iErrno)}}});
}

// The steps of the destination below the folder; refused when it is not strictly inside.
std::vector<fs::path> etapes(const fs::path& iDossier, const fs::path& iDestination) {
    // With the folder "/r", "/r/a/b.txt" gives the steps "a" and "b.txt"; "/x" gives "../x" and is
    // refused; "/r" gives "." and so no step, refused too.
    const fs::path relatif = iDestination.lexically_normal().lexically_relative(iDossier.lexically_normal());
    std::vector<fs::path> oEtapes;
    for (const auto& etape : relatif) {
        // A trailing separator yields an empty last element, which is not a step.
        if (etape.empty() || etape == ".") continue;
        oEtapes.push_back(etape);
    }
    const bool dehors = std::any_of(oEtapes.begin(), oEtapes.end(), [](const fs::path& e) { return e == ".."; });
    // No step also covers paths that cannot be compared, one absolute and the other relative:
    // lexically_relative then returns an empty path.
    if (oEtapes.empty() || dehors || relatif.is_absolute())
        throw ErreurSecurite({.titre = "Tentative probable d'injection de path.",
                              .details = "Une des entrées contient probablement des éléments interférant avec le chemin.",
                              .privees = Json{{"ancetre", iDossier.generic_string()},
                                              {"descendant", iDestination.generic_string()}},
                              .specialisation = CodeErreur::verificationReqInjectionChemin});
    return oEtapes;
}

// Opens (creating when asked) each folder of the steps in turn from the restore folder, never
// following a link.
Descripteur ouvrirDossiers(const fs::path& iDossier, const std::vector<fs::path>& iEtapes, std::size_t iNombre,
                           bool iCreer) {
    // The restore folder itself may be reached through a link; O_NOFOLLOW applies to the steps
    // below it.
    Descripteur courant(::open(iDossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (courant.fd() < 0) leverErreurSysteme("open", iDossier, errno);
    fs::path chemin = iDossier;
    constexpr int kDrapeaux = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    for (std::size_t i = 0; i < iNombre; ++i) {
        chemin /= iEtapes[i];
        // Most folders already exist: they are created only when opening finds none.
        Descripteur suivant(::openat(courant.fd(), iEtapes[i].c_str(), kDrapeaux));
        if (suivant.fd() < 0 && errno == ENOENT && iCreer) {
            // EEXIST is accepted because another thread or process may create the folder between
            // the two calls. The opening that follows decides, with the same flags, whether it is
            // a real folder.
            if (::mkdirat(courant.fd(), iEtapes[i].c_str(), 0777) != 0 && errno != EEXIST)
                leverErreurSysteme("mkdir", chemin, errno);
            suivant = Descripteur(::openat(courant.fd(), iEtapes[i].c_str(), kDrapeaux));
        }
        if (suivant.fd() < 0) leverErreurSysteme("open", chemin, errno);
        courant = std::move(suivant);
    }
    return courant;
}

void appliquerProprietaire(int iFd, archive_entry* iEntree, const fs::path& iChemin) {
    // Without administrator rights the file stays the restoring user's.
    if (::geteuid() != 0) return;
    // libarchive returns null when the entry carries no such name; the numeric identifiers are
    // passed along in both cases.
    const char* utilisateur = archive_entry_uname(iEntree);
    const char* groupe = archive_entry_gname(iEntree);
    const auto proprietaire = proprietaireRestaure(utilisateur ? utilisateur : "", archive_entry_uid(iEntree),
                                                   groupe ? groupe : "", archive_entry_gid(iEntree));
    if (::fchown(iFd, proprietaire.uid, proprietaire.gid) != 0) leverErreurSysteme("fchown", iChemin, errno);
}

// Works on an open descriptor, so no path is resolved again. The mask 01777 keeps the permissions
// and the sticky bit: 04755 becomes 0755. Dates must be set after the last write, which would
// otherwise move them.
void appliquerModeEtDate(int iFd, unsigned iMode, std::int64_t iMtime, long iMtimeNs, const fs::path& iChemin) {
    // Set-id bits are never restored: a restored file must not gain privileges.
    if (::fchmod(iFd, static_cast<mode_t>(iMode & 01777)) != 0) leverErreurSysteme("fchmod", iChemin, errno);
    // futimens takes the access time first, then the modification time; both receive the member's
    // modification time.
    const timespec dates[2] = {{.tv_sec = static_cast<time_t>(iMtime), .tv_nsec = iMtimeNs},
                               {.tv_sec = static_cast<time_t>(iMtime), .tv_nsec = iMtimeNs}};
    if (::futimens(iFd, dates) != 0) leverErreurSysteme("futimens", iChemin, errno);
}

}  // namespace

fs::path cheminConfine(const fs::path& iDossier, std::string_view iNom) {
    return cheminVersCheminLong(assertConcatenationSure(iDossier, iNom));
}

// Looks at the parents and not at the last step: for "a/b/c", "a" and "a/b" are examined, while
// "c" may itself be a link.
fs::path cheminConfineSansLien(const fs::path& iDossier, std::string_view iNom) {
    fs::path oChemin = cheminConfine(iDossier, iNom);
    const auto pas = etapes(iDossier, oChemin);
    fs::path dossier = iDossier;
    for (std::size_t i = 0; i + 1 < pas.size(); ++i) {
        dossier /= pas[i];
        struct stat infos {};
        // What does not exist yet is created later as a real folder.
        if (::lstat(dossier.c_str(), &infos) != 0) break;
        if (S_ISLNK(infos.st_mode))
            throw ErreurSecurite({.titre = "Tentative probable d'injection de path.",
                                  .details = "Un lien symbolique se trouve sur le chemin d'un fichier restauré.",
                                  .privees = Json{{"ancetre", iDossier.generic_string()},
                                                  {"descendant", std::string(iNom)},
                                                  {"lien", dossier.generic_string()}},
                                  .specialisation = CodeErreur::verificationReqInjectionChemin});
        // Nothing can exist below something that is not a folder, so there is no further link to
        // look for.
        if (!S_ISDIR(infos.st_mode)) break;
    }
    return oChemin;
}

// Consumes the current member's data, so it can succeed once per member. The checks that can
// refuse the destination come before the first lireBloc.
void ecrireFichierMembre(LecteurTar& ioLecteur, const fs::path& iDossier, const fs::path& iDestination) {
    const auto pas = etapes(iDossier, iDestination);
    // etapes returns at least one step or throws, so the subtraction cannot wrap; the last step is
    // the file's name.
    const Descripteur parent = ouvrirDossiers(iDossier, pas, pas.size() - 1, true);
    const std::string nom = pas.back().string();
    // Refused before any data is read, while the caller can still fall back to a safe name.
    if (nom.size() > NAME_MAX) leverErreurSysteme("open", iDestination, ENAMETOOLONG);
    struct stat present {};
    // An absent name passes, and a regular file will be replaced by the rename. Anything else is
    // refused here, before data is consumed.
    if (::fstatat(parent.fd(), nom.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(present.st_mode))
        leverErreurSysteme("open", iDestination, S_ISDIR(present.st_mode) ? EISDIR : ELOOP);

    // The content goes to a temporary name beside the file and takes the file's name only once
    // complete: an interrupted member never leaves a truncated file under the real name.
    Octets alea(8);
    // Eight random bytes give 16 hexadecimal digits, so the temporary name has 9 + 16 + 8 = 33
    // characters, short even when the real name is near the limit.
    randombytes_buf(alea.data(), alea.size());
    const std::string temporaire = ".vorlane-" + SerializationHexadecimale::binaireVersTxt(alea) + ".partiel";
    // O_EXCL makes a name clash an error instead of writing into someone else's file, and 0600
    // keeps the content private until the final mode is set.
    Descripteur fichier(::openat(parent.fd(), temporaire.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fichier.fd() < 0) leverErreurSysteme("open", iDestination, errno);
    bool valide = false;
    const auto retirerTemporaire = [&] {
        if (!valide) ::unlinkat(parent.fd(), temporaire.c_str(), 0);
    };
    try {
        const void* donnees = nullptr;
        std::size_t taille = 0;
        std::int64_t offset = 0;
        std::int64_t fin = 0;
        // Blocks carry their own offset: a jump between two of them is a hole, which pwrite leaves
        // unwritten in the file.
        while (ioLecteur.lireBloc(donnees, taille, offset)) {
            const auto* octets = static_cast<const char*>(donnees);
            while (taille > 0) {
                // A write may be partial: if 4096 of 10240 bytes at offset 0 are taken, the next
                // turn writes the remaining 6144 at offset 4096.
                const ssize_t ecrit = ::pwrite(fichier.fd(), octets, taille, static_cast<off_t>(offset));
                if (ecrit < 0) {
                    if (errno == EINTR) continue;
                    leverErreurSysteme("write", iDestination, errno);
                }
                octets += ecrit;
                taille -= static_cast<std::size_t>(ecrit);
                offset += ecrit;
            }
            // Highest position written. If the data ends at 4096 and the member's size is 8192,
            // the file is extended to 8192 below.
            fin = std::max(fin, offset);
        }
        archive_entry* entree = ioLecteur.entree();
        // A sparse member may end with a hole; the file, created empty, already has the size of
        // what was written.
        if (fin < archive_entry_size(entree) &&
            ::ftruncate(fichier.fd(), static_cast<off_t>(archive_entry_size(entree))) != 0)
            leverErreurSysteme("ftruncate", iDestination, errno);
        // Owner, mode and date are set before the rename, so the real name appears with its final
        // attributes.
        appliquerProprietaire(fichier.fd(), entree, iDestination);
        appliquerModeEtDate(fichier.fd(), archive_entry_perm(entree), archive_entry_mtime(entree),
                            archive_entry_mtime_is_set(entree) ? archive_entry_mtime_nsec(entree) : 0, iDestination);
        // The descriptor is released first so that the destructor does not close it a second time.
        // Closing before the rename lets a delayed write error still cancel the file.
        if (::close(fichier.liberer()) != 0) leverErreurSysteme("close", iDestination, errno);
        // Both names are relative to the same open folder, so the rename stays within one file
        // system and replaces an existing file in one step.
        if (::renameat(parent.fd(), temporaire.c_str(), parent.fd(), nom.c_str()) != 0)
            leverErreurSysteme("rename", iDestination, errno);
        valide = true;
    } catch (...) {
        // Reached for reader errors as well as write errors; the original exception is rethrown
        // unchanged for the caller to sort.
        retirerTemporaire();
        throw;
    }
}

void creerDossierConfine(const fs::path& iDossier, const fs::path& iDestination) {
    const auto pas = etapes(iDossier, iDestination);
    // The returned descriptor is dropped and closed at once. New folders get default permissions
    // here, their own being applied later by appliquerAttributsDossier.
    ouvrirDossiers(iDossier, pas, pas.size(), true);
}

void appliquerAttributsDossier(const fs::path& iDossier, const fs::path& iDestination, unsigned iMode,
                               std::int64_t iMtime, long iMtimeNs) {
    const auto pas = etapes(iDossier, iDestination);
    // Nothing is created at this stage: a missing folder is an error. A descriptor opened for
    // reading is enough for fchmod and futimens.
    const Descripteur dossier = ouvrirDossiers(iDossier, pas, pas.size(), false);
    appliquerModeEtDate(dossier.fd(), iMode, iMtime, iMtimeNs, iDestination);
}

}  // namespace olvex
