/*
 * Runs the producing side of a folder backup off the caller's thread and turns standard exceptions
 * into state the consuming side can see. A full backup pushes tar bytes through a pipe whose other
 * end is returned with the thread; its failures go into the capsule both ends share. An
 * incremental one loads the previous map, with the record of file statuses when one is given, then
 * lets the traversal feed the controller, which also receives a failure.
 */
#include "sauvegarde/production_tar.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include "commun/probleme.hpp"
#include "commun/texte_erreur.hpp"
#include "commun/traces.hpp"
#include "commun/traces_threads.hpp"
#include "sauvegarde/carte_sauvegarde.hpp"
#include "sauvegarde/parcours_incremental.hpp"

namespace olvex {

namespace {

void ajouterRecursivement(EcrivainTar& ioEcrivain, const std::filesystem::path& iChemin, const std::string& iNom) {
    // Links are not followed here: a link to a folder is added as a link and never descended into,
    // so a link to a parent cannot make the recursion endless.
    const auto statut = std::filesystem::symlink_status(iChemin);
    if (!std::filesystem::is_directory(statut) && !std::filesystem::is_regular_file(statut) &&
        !std::filesystem::is_symlink(statut)) {
        // Sockets, pipes and devices hold no data to back up.
        TRACE_AVERTISSEMENT("Entrée spéciale ignorée : {}", iChemin.string());
        return;
    }
    ioEcrivain.ajouterEntree(iChemin, iNom);
    if (!std::filesystem::is_directory(statut)) {
        return;
    }
    // Iteration order is unspecified, so the children are gathered and sorted before any is added.
    std::vector<std::filesystem::path> enfants;
    for (const auto& entree : std::filesystem::directory_iterator(iChemin)) {
        enfants.push_back(entree.path());
    }
    std::sort(enfants.begin(), enfants.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    for (const auto& enfant : enfants) {
        // Member names grow from the root's ".": docs/a.txt becomes "./docs/a.txt".
        ajouterRecursivement(ioEcrivain, enfant, iNom + "/" + enfant.filename().string());
    }
}

}  // namespace

void produireTar(const std::filesystem::path& iDossier, std::shared_ptr<AdaptateurPipeFichier> iFlux) {
    std::unique_ptr<EcrivainTar> ecrivain;
    // Each step catches its own failure so that the following ones still run. The capsule keeps
    // the first error, so one raised later while closing cannot hide the root cause.
    auto etape = [&](std::string_view iMessage, auto&& iAction) {
        try {
            iAction();
        } catch (const std::exception& e) {
            TRACE_ERREUR("{}{}", iMessage, texteErreur(e));
            iFlux->propagerErreur(std::current_exception());
        }
    };
    etape("Erreur rencontrée lors de la création du tarball dans le thread producteur : ", [&] {
        ecrivain = std::make_unique<EcrivainTar>(iFlux, EcrivainTar::kTailleEnregistrement);
        ajouterRecursivement(*ecrivain, iDossier, ".");
    });
    etape("Erreur rencontrée lors de la fermeture du tarball dans le thread producteur : ", [&] {
        // The writer is null when its constructor threw; after a failed walk it exists and is
        // still closed.
        if (ecrivain) ecrivain->fermer();
    });
    etape("Erreur rencontrée lors de la fermeture du pipe dans le thread producteur : ", [&] { iFlux->close(); });
}

ProducteurTar producteurDepuisChemin(const std::filesystem::path& iDossier) {
    auto [producteur, consommateur] = construireConnexion();
    // The thread owns copies of the path and of the producer end. Once 1048576 bytes are queued it
    // waits for the reader, so read or close the returned end before joining.
    std::thread thread = lancerThread("producteur_tar", [iDossier, producteur] { produireTar(iDossier, producteur); });
    return {consommateur, std::move(thread)};
}

void produireTarInc(const ParametresProductionInc& iParametres, Canal& ioCanal, ControleurTar& ioControleur) {
    try {
        TRACE_INFO("Début du thread de production incrémentale.");
        // The record is read while the map is: both are large, neither needs the other until both are in.
        std::future<std::optional<std::pair<std::int64_t, EtatsFichiers>>> lecture;
        // If loading the map throws below, the future's destructor waits for this task, so the
        // references it captured stay valid.
        if (const auto& source = iParametres.etatsPrecedents)
            lecture = std::async(std::launch::async, propagerCorrelationId().lier([&source, &iParametres] {
                return EtatsFichiers::chargerLie(source->fichier, source->racine, iParametres.cartePrecedente);
            }));
        const auto carte = CarteSauvegarde::chargerJson(iParametres.cartePrecedente);
        std::optional<EtatsFichiers> precedents;
        if (lecture.valid())
            if (auto lu = lecture.get()) {
                // The statuses count only if their increment equals the map's: a record for 7
                // beside a map at 8 is dropped, leaving the pointer passed to the traversal null.
                if (carte.accIncrement() == lu->first)
                    precedents = std::move(lu->second);
                else
                    TRACE_INFO("L'état des fichiers enregistré décrit une autre version : tous les fichiers seront lus.");
            }
        parcoursIncremental(iParametres.dossier, carte, ioControleur, iParametres.pasProgres, ioCanal,
                            iParametres.nomsExclus, iParametres.extensionsExclues,
                            {.precedents = precedents ? &*precedents : nullptr, .nouveaux = iParametres.etatsNouveaux.get()});
        TRACE_INFO("Fin du thread de production incrémentale.");
    } catch (const std::exception& e) {
        TRACE_ERREUR("Erreur rencontrée lors de la création du tarball dans le thread producteur : {}", texteErreur(e));
        // The error is handed over before closing, so it is already stored when the controller
        // closes.
        ioControleur.arretUrgenceDemande(std::current_exception());
        ioControleur.cloturer();
    }
}

void produireTarIncContexte(const ContexteCorrelation& iContexte, const ParametresProductionInc& iParametres,
                            Canal& ioCanal, ControleurTar& ioControleur) {
    iContexte.executer([&] { produireTarInc(iParametres, ioCanal, ioControleur); });
}

std::thread producteurInc(ParametresProductionInc iParametres, Canal& ioCanal, ControleurTar& ioControleur) {
    // Taken on the caller's thread; inside the lambda it would be read from the new thread
    // instead.
    const auto contexte = propagerCorrelationId();
    return lancerThread("producteur_tar_inc",
                        [contexte, parametres = std::move(iParametres), &ioCanal, &ioControleur] {
                            produireTarIncContexte(contexte, parametres, ioCanal, ioControleur);
                        });
}

}  // namespace olvex
