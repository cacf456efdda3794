/*
 * Cuts a stream into pieces of a requested size, whatever lengths the source returns. `executer`
 * gathers the reads made through `lire` in `mTampon`, hands out the front and keeps the surplus
 * there for the next call. `lire` is where a failed read becomes the error shown to the user.
 */
#include "sauvegarde/extraction.hpp"

#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace olvex {

Octets Extraction::lire(std::size_t iTaille) {
    try {
        return mFlux->read(iTaille);
    } catch (const ErreurStopTraitement&) {
        TRACE_INFO("L'arrêt du traitement de sauvegarde en cours a été demandé. Abandon de la lecture de la source.");
        throw;
    } catch (const std::exception& e) {
        ErreurTraitement erreur({.titre = "Erreur lors de la lecture des données",
                                 .details = "Veuillez vérifier que vous avez les droits d'accès nécessaires pour lire "
                                            "les données sauvegardées.",
                                 .specialisation = CodeErreur::telErreurLectureDonnees});
        erreur.definirCause(std::current_exception());
        throw erreur;
    }
}

Octets Extraction::executer(std::size_t iTaille) {
    while (mTampon.size() < iTaille) {
        Octets lu = lire(iTaille);
        // Only an empty read ends the stream; a short one just leads to another read.
        if (lu.empty()) {
            break;
        }
        if (mTampon.empty()) {
            mTampon = std::move(lu);
        } else {
            // The buffer is still shorter than `iTaille` here, so this reservation covers the
            // insertion.
            if (mTampon.capacity() < iTaille) {
                mTampon.reserve(iTaille + lu.size());
            }
            mTampon.insert(mTampon.end(), lu.begin(), lu.end());
        }
    }
    if (mTampon.size() <= iTaille) {
        return std::exchange(mTampon, Octets{});
    }
    // With `iTaille` 4, reads of 3 and 4 bytes make 7: 4 go out and 3 wait for the next call.
    Octets reste(mTampon.begin() + static_cast<std::ptrdiff_t>(iTaille), mTampon.end());
    mTampon.resize(iTaille);
    return std::exchange(mTampon, std::move(reste));
}

}  // namespace olvex
