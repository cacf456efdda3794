/*
 * Reads a POSIX descriptor into byte buffers and turns system errors into `ErreurTraitement`.
 * `mProprietaire` decides whether closing releases the descriptor, and `mFerme` makes a second
 * `close` harmless and a later `read` throw. The destructor goes through the same `close`.
 */
#include "sauvegarde/flux_octets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "commun/probleme.hpp"

namespace olvex {

namespace {

[[noreturn]] void leverErreurSysteme(std::string_view iTitre, int iErrno) {
    throw ErreurTraitement({.titre = std::string(iTitre), .details = std::strerror(iErrno)});
}

}  // namespace

FluxFichierLecture::FluxFichierLecture(const std::filesystem::path& iChemin)
    : mDescripteur(::open(iChemin.c_str(), O_RDONLY | O_CLOEXEC)), mProprietaire(true) {
    if (mDescripteur < 0) {
        // `errno` is saved first because building the error's strings may overwrite it.
        const int erreur = errno;
        throw ErreurTraitement({.titre = "Impossible d'ouvrir le fichier en lecture.",
                                .details = std::strerror(erreur),
                                .privees = Json{{"chemin", iChemin.string()}}});
    }
}

FluxFichierLecture FluxFichierLecture::entreeStandard() { return FluxFichierLecture(STDIN_FILENO, false); }

// The source is left closed with descriptor -1, so its destructor cannot close the descriptor that
// now belongs to this object.
FluxFichierLecture::FluxFichierLecture(FluxFichierLecture&& ioAutre) noexcept
    : mDescripteur(std::exchange(ioAutre.mDescripteur, -1)),
      mProprietaire(ioAutre.mProprietaire),
      mFerme(std::exchange(ioAutre.mFerme, true)) {}

FluxFichierLecture::~FluxFichierLecture() { close(); }

Octets FluxFichierLecture::read(std::size_t iTaille) {
    if (mFerme) {
        throw ErreurTraitement({.titre = "Lecture d'un flux fermé."});
    }
    Octets octets(iTaille);
    std::size_t lus = 0;
    while (lus < iTaille) {
        const ssize_t n = ::read(mDescripteur, octets.data() + lus, iTaille - lus);
        if (n < 0) {
            // A signal interrupted the call before any byte was transferred, so the same read is
            // tried again.
            if (errno == EINTR) {
                continue;
            }
            leverErreurSysteme("Erreur de lecture du fichier.", errno);
        }
        // Zero means the end of the file. A pipe may return 6 bytes of 10 asked before that, and
        // the loop then asks for the remaining 4.
        if (n == 0) {
            break;
        }
        lus += static_cast<std::size_t>(n);
    }
    octets.resize(lus);
    return octets;
}

void FluxFichierLecture::close() {
    if (mFerme) {
        return;
    }
    mFerme = true;
    if (mProprietaire && mDescripteur >= 0) {
        ::close(mDescripteur);
    }
    mDescripteur = -1;
}

}  // namespace olvex
