/*
 * Writes a text to a neighbouring temporary file, restricts its permissions, then renames it over
 * the target; a system error at any step becomes an ErreurTraitement.
 */
#include "sauvegarde/fichier_prive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "commun/descripteur.hpp"
#include "commun/probleme.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void leverEcriture(const fs::path& iFichier, int iErrno, std::string_view iTitre) {
    throw ErreurTraitement({.titre = std::string(iTitre),
                            .details = std::strerror(iErrno),
                            .privees = Json{{"chemin", iFichier.string()}}});
}

}  // namespace

void ecrireFichierPrive(const fs::path& iFichier, std::string_view iTexte, std::string_view iTitreErreur) {
    // Staying in the same folder keeps the rename within one file system, which replacing the
    // target in one step requires.
    const fs::path temporaire = fs::path(iFichier).concat(".tmp");
    // O_TRUNC clears what an interrupted run left; O_NOFOLLOW refuses a symbolic link at that
    // name.
    const int fd = ::open(temporaire.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) leverEcriture(temporaire, errno, iTitreErreur);
    if (const int erreur = ecrireTout(fd, iTexte); erreur != 0) {
        ::close(fd);
        leverEcriture(temporaire, erreur, iTitreErreur);
    }
    // The mode given to open applies only to a file it creates, hence fchmod for a leftover one.
    if (::fchmod(fd, 0600) != 0 || ::close(fd) != 0) leverEcriture(temporaire, errno, iTitreErreur);
    std::error_code erreur;
    fs::rename(temporaire, iFichier, erreur);
    if (erreur) leverEcriture(iFichier, erreur.value(), iTitreErreur);
}

}  // namespace olvex
