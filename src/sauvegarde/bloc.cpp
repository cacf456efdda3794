/*
 * Holds a block as a window, start and size, on a shared immutable buffer, together with its
 * metadata. Both constructors compute the digest at once, so it stays available after the bytes
 * are gone. Recording the proof of storage drops this block's hold on the buffer, after which
 * reading the bytes throws.
 */
#include "sauvegarde/bloc.hpp"

#include "commun/probleme.hpp"
#include "commun/reserve_octets.hpp"
#include "crypto/condensat.hpp"

namespace olvex {

// The size is read in the initialiser list, before the bytes are moved away.
Bloc::Bloc(Octets iOctets) : mTaille(iOctets.size()) {
    mTampon = ReserveOctets::segments().partager(std::move(iOctets));
    mMetadonnees["condensat"] = CondensatDonnees.condensatTxt(*mTampon);
}

Bloc::Bloc(std::shared_ptr<const Octets> iTampon, std::size_t iDebut, std::size_t iTaille)
    : mTampon(std::move(iTampon)), mDebut(iDebut), mTaille(iTaille) {
    // Testing the start first keeps the subtraction from wrapping. With 100 bytes, start 60 and
    // size 50, 50 exceeds the 40 left and the block is refused.
    if (!mTampon || mDebut > mTampon->size() || mTaille > mTampon->size() - mDebut)
        throw ErreurTraitement({.titre = "Bloc hors de son tampon.",
                                .privees = Json{{"debut", iDebut}, {"taille", iTaille}},
                                .specialisation = CodeErreur::argumentInvalide});
    mMetadonnees["condensat"] = CondensatDonnees.condensatTxt(VueOctets(*mTampon).subspan(mDebut, mTaille));
}

VueOctets Bloc::accBinaire() const {
    if (!mTampon)
        throw ErreurTraitement({.titre = "Le binaire du bloc a été libéré après son stockage.",
                                .privees = Json{{"condensat", accCondensat()}}});
    return VueOctets(*mTampon).subspan(mDebut, mTaille);
}

const std::string& Bloc::accCondensat() const { return mMetadonnees.at("condensat").get_ref<const std::string&>(); }

void Bloc::attacherCibles(Json iCibles) {
    if (!iCibles.is_array())
        throw ErreurTraitement({.titre = "Les cibles d'un bloc doivent former une liste.",
                                .privees = Json{{"condensat", accCondensat()}},
                                .specialisation = CodeErreur::argumentInvalide});
    mCibles = std::move(iCibles);
}

void Bloc::validerStockage(std::string iPreuve) {
    mMetadonnees["preuve"] = std::move(iPreuve);
    mTampon.reset();
}

}  // namespace olvex
