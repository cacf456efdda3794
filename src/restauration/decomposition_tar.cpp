/*
 * Consumer side of a folder restore: a tar stream is pulled from an in-memory pipe through a
 * LecteurTar and its members are written under the restore folder. The two builders create the
 * pipe, hand one end to the producer and wrap the body to run later; the body restores either a
 * whole archive or an increment. Both bodies end alike: a failure is stored in the pipe, then the
 * archive is closed before the pipe it reads from.
 */
#include "restauration/decomposition_tar.hpp"

#include <vector>

#include "commun/correlation_id.hpp"
#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "commun/texte_erreur.hpp"
#include "commun/traces.hpp"
#include "restauration/ecriture_confinee.hpp"
#include "restauration/lecteur_tar.hpp"
#include "restauration/restauration_incrementale.hpp"

namespace olvex {
namespace fs = std::filesystem;

namespace {

// Reads what follows the end of the archive (the padding of its last record may come in a
// message of its own), so that the producer's last writes find the pipe still open.
void viderApresFin(AdaptateurPipeFichier& ioFlux) {
    // An empty read marks the end of the source, the convention LecteurTar relies on too; the
    // bytes read here are dropped.
    while (!ioFlux.read(static_cast<std::size_t>(TAILLE_MAX_SEGMENTS)).empty()) {
    }
}

// Attributes of a folder, put aside until its content is written: adding a file to a folder
// changes its modification time, and a mode without write permission would block the files still
// to come.
struct AttributsDossier {
    fs::path chemin;
    unsigned mode;
    std::int64_t mtime;
    long mtimeNs;
};

}  // namespace

// Closes the archive then the pipe, each failure traced and put in the error slot.
static void fermerConsommateur(LecteurTar* ioLecteur, AdaptateurPipeFichier& ioFlux) {
    // Null when the LecteurTar constructor itself failed; the pipe must still be closed in that
    // case.
    if (ioLecteur != nullptr) {
        try {
            ioLecteur->fermer();
        } catch (const std::exception&) {
            TRACE_ERREUR("Erreur rencontrée lors de fermeture du tarball dans le thread consommateur : {}",
                         texteErreur(std::current_exception()));
            ioFlux.propagerErreur(std::current_exception());
        }
    }
    // A separate try, so that a failure while closing the archive does not leave the pipe open.
    try {
        ioFlux.close();
    } catch (const std::exception&) {
        TRACE_ERREUR("Erreur rencontrée lors de la fermeture du pipe dans le thread consommateur : {}",
                     texteErreur(std::current_exception()));
        ioFlux.propagerErreur(std::current_exception());
    }
}

void decomposerTar(const fs::path& iDossier, const std::shared_ptr<AdaptateurPipeFichier>& ioFlux) {
    // Declared outside the try so that the closing step can still reach the reader after a
    // failure.
    std::unique_ptr<LecteurTar> lecteur;
    try {
        lecteur = std::make_unique<LecteurTar>(ioFlux, static_cast<std::size_t>(TAILLE_MAX_SEGMENTS));
        std::vector<AttributsDossier> dossiers;
        while (lecteur->suivant()) {
            const std::string& nom = lecteur->nomMembre();
            const fs::path normal = fs::path(nom).lexically_normal();
            // Names such as "./" or "a/.." reduce to the folder itself, which is not strictly
            // inside it: skipping them here avoids refusing them below with a misleading warning.
            if (normal.empty() || normal == "." || normal == "./") continue;  // the restore folder itself
            fs::path destination;
            try {
                destination = cheminConfine(iDossier, nom);
            } catch (const ErreurSecurite&) {
                // A refused name costs one member. Any other exception leaves the loop and ends
                // the whole restore through the outer catch.
                TRACE_AVERTISSEMENT("Le membre '{}' de l'archive mène hors du dossier de restauration : il est ignoré.", nom);
                continue;
            }
            archive_entry* entree = lecteur->entree();
            if (lecteur->estDossier()) {
                creerDossierConfine(iDossier, destination);
                dossiers.push_back({destination, static_cast<unsigned>(archive_entry_perm(entree)),
                                    archive_entry_mtime(entree),
                                    archive_entry_mtime_is_set(entree) ? archive_entry_mtime_nsec(entree) : 0});
            } else if (lecteur->estFichier()) {
                ecrireFichierMembre(*lecteur, iDossier, destination);
            } else {
                // The member's data is left unread: libarchive skips it when the next header is
                // asked for.
                TRACE_AVERTISSEMENT("Le membre '{}' de l'archive est un(e) {} : seuls les dossiers et les fichiers sont "
                                    "restaurés, il est ignoré.",
                                    nom, lecteur->nature());
            }
        }
        // Deepest first, once their content is written, so that a read-only folder still receives its files.
        for (auto it = dossiers.rbegin(); it != dossiers.rend(); ++it)
            appliquerAttributsDossier(iDossier, it->chemin, it->mode, it->mtime, it->mtimeNs);
        // Reached on success only; after a failure the producer learns of it through the error
        // slot instead.
        viderApresFin(*ioFlux);
    } catch (const std::exception&) {
        TRACE_ERREUR("Erreur rencontrée lors de l'ouverture du tarball dans le thread consommateur : {}",
                     texteErreur(std::current_exception()));
        ioFlux->propagerErreur(std::current_exception());
    }
    fermerConsommateur(lecteur.get(), *ioFlux);
}

ConsommateurTar consommateurTarball(fs::path iDossier) {
    // The order of the pair matters: the first end is returned to the producer, the second is
    // captured by the body.
    auto [producteur, consommateur] = construireConnexion();
    // The closure owns the folder path and a share of the pipe, so nothing it uses depends on this
    // function's arguments once it has returned.
    auto corps = propagerCorrelationId().lier(
        [dossier = std::move(iDossier), flux = consommateur] { decomposerTar(dossier, flux); });
    return ConsommateurTar{.flux = producteur, .corps = std::move(corps)};
}

void decomposerTarInc(const fs::path& iDossier, const CarteSauvegarde& iCarte,
                      const std::optional<std::vector<FichierSelectionne>>& iSelection, std::int64_t iIndexBinaire,
                      Canal& ioCanal, ProtocolExtraction& ioExtracteur, ControleurRestauration& ioControleur,
                      const std::shared_ptr<AdaptateurPipeFichier>& ioFlux, std::shared_ptr<const JournalTrous> iTrous) {
    std::unique_ptr<LecteurTar> lecteur;
    try {
        // With a null journal the reader recognises no lost stretch, and a cut in the data shows
        // up as an unreadable archive.
        lecteur = std::make_unique<LecteurTar>(ioFlux, static_cast<std::size_t>(TAILLE_MAX_SEGMENTS), std::move(iTrous));
        // Presence decides, not size: an empty list still takes the selective path and does not
        // fall back to the complete restore.
        if (iSelection) {
            TRACE_INFO("Restauration sélective de {} fichiers.", iSelection->size());
            restaurationSelective(iDossier, iCarte, *lecteur, *iSelection, iIndexBinaire, ioCanal, ioExtracteur,
                                  ioControleur);
        } else {
            TRACE_INFO("Restauration complète de l'incrément.");
            restaurationIncrement(iDossier, iCarte.accCarte(), *lecteur, ioControleur, iIndexBinaire);
            viderApresFin(*ioFlux);
        }
        TRACE_INFO("Terminaison normale du consommateur de la restauration, propagation de l'information via le "
                   "contrôleur.");
        // Recorded after the restore itself, so an exception above leaves the controller without a
        // normal end. A failure while closing comes later and shows in the pipe's error slot
        // alone.
        ioControleur.enregistrerTerminaisonNormale();
    } catch (const std::exception&) {
        TRACE_ERREUR("Erreur rencontrée lors de l'extraction de l'archive dans le thread consommateur : {}",
                     texteErreur(std::current_exception()));
        ioFlux->propagerErreur(std::current_exception());
    }
    fermerConsommateur(lecteur.get(), *ioFlux);
}

ConsommateurTar consommateurTarballInc(fs::path iDossier, const CarteSauvegarde& iCarte, bool iVerification,
                                       std::optional<std::vector<FichierSelectionne>> iSelection,
                                       std::int64_t iIndexBinaire, Canal& ioCanal, ProtocolExtraction& ioExtracteur) {
    auto [producteur, consommateur] = construireConnexion();
    auto controleur = std::make_shared<ControleurRestauration>(iVerification, iVerification, iVerification);
    // Shared by both threads: the producer writes lost stretches through the returned structure
    // while the reader consults them.
    auto trous = std::make_shared<JournalTrous>();
    // The map, channel and extractor are captured by reference; the controller and journal are
    // shared, so they live until both the body and the returned structure have let them go.
    auto corps = propagerCorrelationId().lier([dossier = std::move(iDossier), &iCarte, selection = std::move(iSelection),
                                               iIndexBinaire, &ioCanal, &ioExtracteur, controleur, trous,
                                               flux = consommateur] {
        decomposerTarInc(dossier, iCarte, selection, iIndexBinaire, ioCanal, ioExtracteur, *controleur, flux, trous);
    });
    return ConsommateurTar{.flux = producteur, .corps = std::move(corps), .controleur = controleur, .trous = trous};
}

}  // namespace olvex
