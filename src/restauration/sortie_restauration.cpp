/*
 * Writes restored plaintext to a POSIX descriptor, either a file it opened or the borrowed
 * standard output. An ownership flag decides whether the descriptor is closed. Call fermer before
 * destruction: the destructor ignores the result of close, so an error reported there would be
 * lost.
 */
#include "restauration/sortie_restauration.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace olvex {

SortieFichier::SortieFichier(const std::filesystem::path& iChemin)
    : mDescripteur(::open(iChemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)), mProprietaire(true) {
    if (mDescripteur < 0)
        throw std::filesystem::filesystem_error("ouverture du fichier de restauration", iChemin,
                                                std::error_code(errno, std::generic_category()));
}

std::unique_ptr<SortieFichier> SortieFichier::sortieStandard() {
    return std::unique_ptr<SortieFichier>(new SortieFichier(STDOUT_FILENO, false));
}

SortieFichier::~SortieFichier() {
    if (mProprietaire && !mFerme) ::close(mDescripteur);
}

// A write may be partial: if 4 of 10 bytes are accepted, the loop resumes with the other 6.
void SortieFichier::ecrire(Octets iOctets) {
    const std::byte* donnees = iOctets.data();
    std::size_t reste = iOctets.size();
    while (reste > 0) {
        const ssize_t ecrit = ::write(mDescripteur, donnees, reste);
        if (ecrit < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "écriture de la restauration");
        }
        donnees += ecrit;
        reste -= static_cast<std::size_t>(ecrit);
    }
}

void SortieFichier::fermer() {
    if (mFerme) return;
    // Set before closing so that the destructor does not close again after a failure.
    mFerme = true;
    if (mProprietaire && ::close(mDescripteur) != 0)
        throw std::system_error(errno, std::generic_category(), "fermeture de la restauration");
}

}  // namespace olvex
