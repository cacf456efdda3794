/*
 * Sends the contents of introduced and modified files into a succession of tar streams and records
 * each file with the base controller once its content has a place. A file is first offered to the
 * archive of earlier binaries, if there is one; when that declines it, `archiver` writes it to the
 * open tar, changing tar first if the size limit requires it. `mTailleTar`, `mFichiersBinaire` and
 * `mIndexBinaire` describe the open binary and move on together in `ouvrirTar`. `cloturer` comes
 * last: it ends the stream, waits for the consumer, then records the files reserved in earlier
 * binaries.
 */
#include "sauvegarde/controleur_tar.hpp"

#include <fstream>

#include "commun/dossiers_fichiers.hpp"
#include "commun/probleme.hpp"
#include "commun/texte_erreur.hpp"
#include "commun/traces.hpp"

namespace olvex {

namespace {

// Rethrowing is how the type held by an `exception_ptr` is recovered. The pointer must not be
// null, and an exception not derived from `std::exception` would leave this function.
bool estArretTraitement(const std::exception_ptr& iErreur) {
    try {
        std::rethrow_exception(iErreur);
    } catch (const ErreurStopTraitement&) {
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// The base is initialised before the members, so `iRacine.string()` is read before `iRacine` is
// moved into `mRacine`.
ControleurTar::ControleurTar(std::filesystem::path iRacine, std::shared_ptr<FournisseurSegmentsTarball> iFournisseur,
                             std::int64_t iTailleMaxTar, FonctionExportBinaire iExport,
                             std::shared_ptr<ArchiveBinairesBase> iArchiveBinaires)
    : BaseControleurIncremental(iRacine.string()),
      mRacine(std::move(iRacine)),
      mFournisseur(std::move(iFournisseur)),
      mTailleMaxTar(iTailleMaxTar),
      mExport(std::move(iExport)),
      mArchiveBinaires(std::move(iArchiveBinaires)) {
    // Checked before `ouvrirFlux`, so a refused configuration opens no stream. A size of 1048576
    // passes, 1048575 throws.
    if (mFournisseur->accTailleSegments() < kTailleMinSegments) {
        throw ErreurConfiguration({.titre = "Taille de segments insuffisante pour une sauvegarde incrémentale.",
                                   .details = "Les segments doivent faire au moins 1 Mio.",
                                   .publiques = Json{{"tailleSegments", mFournisseur->accTailleSegments()}}});
    }
    ouvrirFlux();
}

ControleurTar::~ControleurTar() {
    // An unfinished binary must not look complete to the consumer.
    if (mFlux && !mFlux->estFerme()) {
        // The error goes in before the close, so the consumer cannot take the end of the pipe for
        // a normal end of binary. After a successful `fermerTarCourant` the pipe is already closed
        // and this branch is skipped.
        mFlux->propagerErreur(std::make_exception_ptr(ErreurStopTraitement()));
        mEcrivain.reset();
        mFlux->close();
    }
}

void ControleurTar::ouvrirFlux() {
    // The previous writer keeps its own reference to the previous pipe until it is replaced just
    // below, so that pipe outlives it.
    mFlux = mFournisseur->ouvrirNouveauFlux();
    // One pipe message per segment: the consumer takes each as its segment without a copy.
    mEcrivain = std::make_unique<EcrivainTar>(mFlux, mFournisseur->accTailleSegments());
}

// Failures do not leave this method: they are traced and handed to the pipe. Each closing has its
// own guard, so the pipe is closed even when the end of the tar could not be written.
void ControleurTar::fermerTarCourant() {
    TRACE_INFO("Cloture du contrôleur tar.");
    auto traiter = [this](std::string_view iMessage, auto&& iFermeture) {
        try {
            iFermeture();
        } catch (const std::exception&) {
            auto erreur = std::current_exception();
            // A requested stop is an expected outcome: it is traced as information and not put on
            // the pipe as a new error.
            if (estArretTraitement(erreur)) {
                TRACE_INFO("{}{}", iMessage, texteErreur(erreur));
                return;
            }
            TRACE_ERREUR("{}{}", iMessage, texteErreur(erreur));
            // The first error is kept: a failure that follows from it must not replace the cause.
            if (!mFlux->estEnErreur()) {
                mFlux->propagerErreur(erreur);
            }
        }
    };
    // The writer goes first because its closing still pushes the end-of-archive blocks and the
    // last partial block into the pipe.
    traiter("Erreur rencontrée lors de la fermeture du tarball incrémental dans le thread producteur : ",
            [this] { mEcrivain->fermer(); });
    traiter("Erreur rencontrée lors de la fermeture du pipe incrémental dans le thread producteur : ",
            [this] { mFlux->close(); });
}

// Call it after `fermerTarCourant`: the export describes the binary just ended, so it must run
// while the index and the file list still refer to it.
void ControleurTar::ouvrirTar() {
    if (mExport) {
        auto composition =
            mFournisseur->obtenirCompositionBinaires(std::vector<std::size_t>{static_cast<std::size_t>(mIndexBinaire)});
        Json binaire = composition.at(0).versDict();
        Json fichiers = Json::array();
        for (const auto& fichier : mFichiersBinaire) {
            fichiers.push_back(fichier.versDict());
        }
        binaire["fichiers"] = std::move(fichiers);
        mExport(binaire);
    }
    // The counters change after the new stream is open; if opening throws, they still describe the
    // previous binary.
    ouvrirFlux();
    mTailleTar = 0;
    mFichiersBinaire.clear();
    ++mIndexBinaire;
}

DescripteurFichier ControleurTar::archiver(const DescripteurFichier& iDescripteur, const RappelTar* iRappel) {
    // The test comes before writing and counts content sizes, not tar headers. With a limit of
    // 100, files of 60 and 30 share a binary (90); a following 20 would make 110, so it opens the
    // next one. A file larger than the limit is still written whole.
    if (!rentreDansLeTarCourant(iDescripteur.taille)) {
        fermerTarCourant();
        ouvrirTar();
    }
    DescripteurFichier descripteur = iDescripteur;
    try {
        // A null pointer and an empty function both mean that the controller reads the file from
        // disk itself.
        if (iRappel != nullptr && *iRappel) {
            (*iRappel)(*mEcrivain, descripteur);
        } else {
            mEcrivain->ajouterFichier(cheminVersCheminLong(mRacine / descripteur.chemin), descripteur.chemin);
        }
    } catch (const ErreurStopTraitement&) {
        // Passed on unwrapped, so that callers can still tell a requested stop from a failure.
        throw;
    } catch (const std::exception&) {
        constexpr std::string_view kTitre =
            "Une exception non récupérable au eu lieu pendant l'ajout du fichier au tarfile.";
        TRACE_ERREUR("{} L'exception sera propagée. {}", kTitre, texteErreur(std::current_exception()));
        ErreurRoutineNonRecuperable erreur({.titre = std::string(kTitre),
                                            .privees = iDescripteur.versDict(),
                                            .specialisation = CodeErreur::telErreurNonRecuperable});
        erreur.definirCause(std::current_exception());
        throw erreur;
    }
    // Uses the copy the callback may have changed, so the total, the exported list and the
    // recorded entry agree. A file whose archiving threw is counted in none of them.
    mTailleTar += descripteur.taille;
    mFichiersBinaire.push_back(descripteur);
    return descripteur;
}

// `{}` selects the `RappelTar` overload, as it cannot bind to a `ContenuFichier&`, and gives an
// empty callback.
void ControleurTar::fichierIntroduit(const DescripteurFichier& iDescripteur) { fichierIntroduit(iDescripteur, {}); }

void ControleurTar::fichierIntroduit(const DescripteurFichier& iDescripteur, const RappelTar& iRappel) {
    // A reserved file is neither archived nor recorded here. It waits for `cloturer`, because the
    // index of its binary in this backup is not known yet.
    if (mArchiveBinaires && mArchiveBinaires->reserverFichierDansBinaireExistant(iDescripteur, TSav::introduits)) {
        TRACE_DEBUG("Fichier introduit repris d'un binaire existant : {}", iDescripteur.chemin);
        return;
    }
    // Archiving comes before recording, since it may open a new binary and so change the index
    // returned by `obtenirIndexBinaireCourant`.
    BaseControleurIncremental::fichierIntroduit(archiver(iDescripteur, &iRappel));
}

void ControleurTar::fichierModifie(const DescripteurFichier& iDescripteur, const std::string& iCondensatOrig,
                                   std::int64_t iTailleOrig) {
    fichierModifie(iDescripteur, iCondensatOrig, iTailleOrig, {});
}

void ControleurTar::fichierModifie(const DescripteurFichier& iDescripteur, const std::string& iCondensatOrig,
                                   std::int64_t iTailleOrig, const RappelTar& iRappel) {
    // The original digest and size travel with the reservation, as `cloturer` needs them to record
    // the modification.
    if (mArchiveBinaires &&
        mArchiveBinaires->reserverFichierDansBinaireExistant(iDescripteur, TSav::modifies,
                                                             ArgsModification{iCondensatOrig, iTailleOrig})) {
        TRACE_DEBUG("Fichier modifié repris d'un binaire existant : {}", iDescripteur.chemin);
        return;
    }
    BaseControleurIncremental::fichierModifie(archiver(iDescripteur, &iRappel), iCondensatOrig, iTailleOrig);
}

namespace {

// The callback holds a reference, so the content must outlive it. Both callers use it within a
// single call.
RappelTar rappelContenu(ContenuFichier& ioContenu) {
    return [&ioContenu](EcrivainTar& ioEcrivain, DescripteurFichier& ioDescripteur) {
        ioContenu.archiver(ioEcrivain, ioDescripteur.chemin, ioDescripteur);
    };
}

}  // namespace

void ControleurTar::fichierIntroduit(const DescripteurFichier& iDescripteur, ContenuFichier& ioContenu) {
    fichierIntroduit(iDescripteur, rappelContenu(ioContenu));
}

void ControleurTar::fichierModifie(const DescripteurFichier& iDescripteur, ContenuFichier& ioContenu,
                                   const std::string& iCondensatOrig, std::int64_t iTailleOrig) {
    fichierModifie(iDescripteur, iCondensatOrig, iTailleOrig, rappelContenu(ioContenu));
}

std::set<std::string> ControleurTar::cheminsTraites() const {
    auto chemins = BaseControleurIncremental::cheminsTraites();
    if (mArchiveBinaires) {
        // Without the reserved paths, a file waiting for `cloturer` would look untreated.
        chemins.merge(mArchiveBinaires->cheminsFichiersEnAttente());
    }
    return chemins;
}

// Touches only `mFournisseur`, which keeps its value after construction, and not `mFlux`, which
// the producer replaces at each new binary.
void ControleurTar::arretUrgenceDemande(std::exception_ptr iErreur) { mFournisseur->arretUrgenceDemande(iErreur); }

void ControleurTar::assertTraitementOk() {
    if (mFlux) {
        mFlux->assertOk();
    }
    mFournisseur->assertOK();
}

// The order matters: the last tar is ended and consumed before any external binary is registered,
// so reused binaries take the indexes after the written ones.
void ControleurTar::cloturer() {
    fermerTarCourant();
    mFournisseur->finaliserSauvegarde();
    mFournisseur->attendreFinConsommation();
    if (!mArchiveBinaires) {
        return;
    }
    for (const auto& [binaire, fichiers] : mArchiveBinaires->resumerReutilisationsPossibles()) {
        // With binaries 0 and 1 written, the first reused one becomes 2. The index moves before
        // its files are recorded, so that `obtenirIndexBinaireCourant` designates their binary.
        ++mIndexBinaire;
        mIndexBinairesReutilises.push_back(mIndexBinaire);
        const MetaBinaire meta{.taille = binaire.at("taille").get<std::int64_t>(),
                               .meta_chiffrement = binaire.at("meta_chiffrement"),
                               .segments = binaire.at("segments")};
        const auto index = mFournisseur->enregistrerBinaireExterne(meta);
        // The provider numbers binaries on its own side; a mismatch would attach files to the
        // wrong content, so it stops the closing.
        if (static_cast<std::int64_t>(index) != mIndexBinaire) {
            throw ErreurTraitement({.titre = "Index de binaire réutilisé incohérent.",
                                    .privees = Json{{"attendu", mIndexBinaire}, {"obtenu", index}}});
        }
        for (const auto& fichier : fichiers) {
            switch (fichier.categorie) {
                case TSav::introduits:
                    BaseControleurIncremental::fichierIntroduit(fichier.desc);
                    break;
                case TSav::modifies: {
                    const auto args = fichier.extraArgs.value_or(ArgsModification{});
                    BaseControleurIncremental::fichierModifie(fichier.desc, args.condensatOrig, args.tailleOrig);
                    break;
                }
                // The reservations made in this class use just the two categories above.
                default:
                    throw ErreurTraitement({.titre = "Categorie non gérée",
                                            .privees = Json{{"categorie", valeur(fichier.categorie)}}});
            }
        }
    }
}

FonctionExportBinaire persistanceBinairesSurDisque(std::filesystem::path iChemin) {
    return [chemin = std::move(iChemin)](const Json& iBinaire) {
        // Resumption is a bonus: failing to record it never stops the backup.
        std::ofstream sortie(chemin, std::ios::binary | std::ios::app);
        // The file is reopened in append mode at each call, so the lines of earlier binaries are
        // kept.
        sortie << ArchiveBinairesBase::versLigne(iBinaire);
        // Flushing first makes a write error held back by buffering visible to the test below.
        sortie.flush();
        if (!sortie) {
            TRACE_AVERTISSEMENT("Impossible d'enregistrer le binaire dans l'archive des binaires {}.", chemin.string());
        }
    };
}

}  // namespace olvex
