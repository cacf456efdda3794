/*
 * Writes one file into a tar archive from the bytes in memory, the open descriptor or the path, in
 * that order of preference. When a file read from disk has no digest yet, the same read feeds both
 * the archive and the digest, so the two cannot disagree.
 */
#include "sauvegarde/contenu_fichier.hpp"

#include <utility>

#include "crypto/condensat.hpp"

namespace olvex {

ContenuFichier::ContenuFichier(std::filesystem::path iSource) : mSource(std::move(iSource)) {}

ContenuFichier::ContenuFichier(std::filesystem::path iSource, std::shared_ptr<Descripteur> iOuvert,
                               std::chrono::nanoseconds iMargeRecence)
    : mSource(std::move(iSource)), mOuvert(std::move(iOuvert)), mMarge(iMargeRecence) {}

ContenuFichier::ContenuFichier(std::filesystem::path iSource, const struct stat& iEtat,
                               std::shared_ptr<const Octets> iOctets)
    : mSource(std::move(iSource)), mEtat(iEtat), mOctets(std::move(iOctets)) {}

void ContenuFichier::archiver(EcrivainTar& ioEcrivain, const std::string& iMembre, DescripteurFichier& ioDescripteur) {
    if (mOctets) {
        ioEcrivain.ajouterContenu(*mEtat, *mOctets, iMembre);
        return;
    }
    // A digest already present is kept, and `etatLu` and `condensatLu` are left as they were.
    if (!ioDescripteur.condensat.empty()) {
        if (mOuvert) ioEcrivain.ajouterDescripteur(mOuvert->fd(), mSource, iMembre);
        else ioEcrivain.ajouterFichier(mSource, iMembre);
        return;
    }
    const auto debut = std::chrono::system_clock::now();
    auto condensateur = CondensatFichiers.cloneCondensateur();
    LectureArchivee lecture;
    if (mOuvert) ioEcrivain.ajouterDescripteur(mOuvert->fd(), mSource, iMembre, &condensateur, &lecture);
    else ioEcrivain.ajouterFichier(mSource, iMembre, &condensateur, &lecture);
    mCondensatLu = CondensatFichiers.binaireVersTxt(condensateur.finaliser());
    ioDescripteur.condensat = mCondensatLu;
    ioDescripteur.taille = static_cast<std::int64_t>(lecture.avant.st_size);
    const EtatFichier avant = etatDepuisStat(lecture.avant);
    // The status is kept only if it was the same before and after the read and old enough relative
    // to the start of the read. Otherwise the digest is set but `etatLu` stays empty.
    if (avant == etatDepuisStat(lecture.apres) && etatAssezAncien(avant, debut, mMarge)) mEtatLu = avant;
}

}  // namespace olvex
