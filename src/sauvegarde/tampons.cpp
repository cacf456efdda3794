/*
 * Lets data that arrives in chunks be read by byte count. The queue keeps the chunks in arrival
 * order, splitting or joining them as reads require. The reader pulls from its generator until the
 * queue holds enough, then takes from the front; prefetching fills the same queue without moving
 * the position. Forward seeks go through the virtual read, so the hashing variant also hashes the
 * bytes passed over.
 */
#include "sauvegarde/tampons.hpp"

#include <algorithm>

#include "commun/probleme.hpp"

namespace olvex {

void QueueTampon::ecrire(Octets iMorceau) {
    if (iMorceau.empty()) {
        return;
    }
    // Counted before the move, which takes the chunk's bytes away.
    mTaille += iMorceau.size();
    mMorceaux.push_back(std::move(iMorceau));
}

Octets QueueTampon::lire_bytes(std::size_t iTaille) {
    Octets resultat;
    while (resultat.size() < iTaille && !mMorceaux.empty()) {
        Octets morceau = std::move(mMorceaux.front());
        mMorceaux.pop_front();
        mTaille -= morceau.size();
        const std::size_t manque = iTaille - resultat.size();
        if (morceau.size() > manque) {
            // The excess goes back to the front to keep the byte order. With chunks of 3 and 5
            // bytes, reading 4 takes the first whole and 1 byte of the second; the remaining 4 are
            // queued again and mTaille goes 8, 5, 0, 4.
            Octets reste(morceau.begin() + static_cast<std::ptrdiff_t>(manque), morceau.end());
            morceau.resize(manque);
            mTaille += reste.size();
            mMorceaux.push_front(std::move(reste));
        }
        if (resultat.empty()) {
            // The first chunk is moved, so a read served by a single chunk appends nothing.
            resultat = std::move(morceau);
        } else {
            resultat.insert(resultat.end(), morceau.begin(), morceau.end());
        }
    }
    return resultat;
}

FileGenerator::FileGenerator(Generateur iGenerateur, std::size_t iTailleLectureDefaut)
    : mGenerateur(std::move(iGenerateur)), mTailleLectureDefaut(iTailleLectureDefaut) {}

void FileGenerator::remplir(std::size_t iTaille) {
    // Chunks are queued whole, so the buffer may end up larger than requested. An empty chunk does
    // not mean the end: the loop simply asks for the next one. After exhaustion the generator is
    // not called again.
    while (!mEpuise && mTampon.taille() < iTaille) {
        auto morceau = mGenerateur();
        if (!morceau) {
            mEpuise = true;
            break;
        }
        mTampon.ecrire(std::move(*morceau));
    }
}

Octets FileGenerator::read(std::optional<std::size_t> iTaille) {
    const std::size_t taille = iTaille.value_or(mTailleLectureDefaut);
    remplir(taille);
    Octets octets = mTampon.lire_bytes(taille);
    // Advances by the bytes actually returned, which may be fewer than requested at the end.
    mPosition += static_cast<std::int64_t>(octets.size());
    return octets;
}

std::size_t FileGenerator::prefetch(std::optional<std::size_t> iTaille) {
    remplir(iTaille.value_or(mTailleLectureDefaut));
    return mTampon.taille();
}

std::int64_t FileGenerator::seek(std::int64_t iDecalage, int iOrigine) {
    std::int64_t cible = 0;
    if (iOrigine == 0) {
        cible = iDecalage;
    } else if (iOrigine == 1) {
        cible = mPosition + iDecalage;
    } else {
        throw ErreurTraitement({.titre = "Origine de déplacement non supportée.", .privees = Json{{"origine", iOrigine}}});
    }
    if (cible < mPosition) {
        throw ErreurTraitement({.titre = "Retour en arrière impossible dans un flux généré.",
                                .privees = Json{{"position", mPosition}, {"cible", cible}}});
    }
    while (mPosition < cible) {
        // Skipping in steps of the default size limits how much is held at once: from 2 to 12 with
        // a default of 4, the steps are 4, 4 and 2.
        const auto pas = std::min<std::int64_t>(cible - mPosition, static_cast<std::int64_t>(mTailleLectureDefaut));
        // An empty read means the source has ended, so the position returned can be short of the
        // target.
        if (read(static_cast<std::size_t>(pas)).empty()) {
            break;
        }
    }
    return mPosition;
}

void FileGenerator::write(VueOctets) { throw ErreurTraitement({.titre = "Write n'est pas implémenté"}); }

FileGeneratorCondendateur::FileGeneratorCondendateur(Generateur iGenerateur, std::size_t iTailleLectureDefaut,
                                                     Condensateur iCondensateur)
    : FileGenerator(std::move(iGenerateur), iTailleLectureDefaut), mCondensateur(std::move(iCondensateur)) {}

Octets FileGeneratorCondendateur::read(std::optional<std::size_t> iTaille) {
    // The qualified call bypasses virtual dispatch, which would otherwise recurse here. Prefetched
    // bytes are hashed only once they are read.
    Octets octets = FileGenerator::read(iTaille);
    mCondensateur.ajouter(octets);
    return octets;
}

}  // namespace olvex
