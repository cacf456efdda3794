/*
 * Writes restored bytes to a descriptor: either a temporary file beside the destination or the
 * standard output. mProprietaire tells the two apart, since closing, unlinking and renaming apply
 * only to a file this object opened. A file goes through construction, ecrire, then valider, which
 * closes and renames it; destruction without a successful valider removes the temporary file.
 */
#include "restauration/sortie_restauration.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <system_error>

#include "crypto/serialisation.hpp"

namespace olvex {

namespace {

std::filesystem::path cheminTemporaire(const std::filesystem::path& iChemin) {
    // Staying in the destination's own folder keeps the later rename within one filesystem.
    Octets alea(8);
    randombytes_buf(alea.data(), alea.size());
    return iChemin.parent_path() / (".vorlane-" + SerializationHexadecimale::binaireVersTxt(alea) + ".partiel");
}

}  // namespace

SortieFichier::SortieFichier(const std::filesystem::path& iChemin)
    : mChemin(iChemin), mTemporaire(cheminTemporaire(iChemin)), mProprietaire(true) {
    mDescripteur = ::open(mTemporaire.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (mDescripteur < 0)
        throw std::filesystem::filesystem_error("ouverture du fichier de restauration", iChemin,
                                                std::error_code(errno, std::generic_category()));
}

std::unique_ptr<SortieFichier> SortieFichier::sortieStandard() {
    return std::unique_ptr<SortieFichier>(new SortieFichier(STDOUT_FILENO, false));
}

SortieFichier::~SortieFichier() {
    if (!mProprietaire) return;
    if (!mFerme) ::close(mDescripteur);
    if (!mValide) ::unlink(mTemporaire.c_str());
}

void SortieFichier::ecrire(Octets iOctets) {
    const std::byte* donnees = iOctets.data();
    std::size_t reste = iOctets.size();
    while (reste > 0) {
        const ssize_t ecrit = ::write(mDescripteur, donnees, reste);
        if (ecrit < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "écriture de la restauration");
        }
        // write may accept fewer bytes than asked: 4 taken out of 10 leave 6 for the next turn.
        donnees += ecrit;
        reste -= static_cast<std::size_t>(ecrit);
    }
    ReserveOctets::segments().rendre(std::move(iOctets));
}

void SortieFichier::fermer() {
    if (mFerme) return;
    // Set before close so that a failed close is not repeated by the destructor on a number that
    // may by then belong to another file.
    mFerme = true;
    if (mProprietaire && ::close(mDescripteur) != 0)
        throw std::system_error(errno, std::generic_category(), "fermeture de la restauration");
}

void SortieFichier::valider() {
    // Closing first lets a close error throw before the destination is touched.
    fermer();
    if (!mProprietaire || mValide) return;
    std::error_code erreur;
    std::filesystem::rename(mTemporaire, mChemin, erreur);
    if (erreur) throw std::filesystem::filesystem_error("finalisation du fichier de restauration", mChemin, erreur);
    mValide = true;
}

}  // namespace olvex
