#pragma once
// The consumer threads of folder restores: they read the binary's tar stream from an in-memory
// pipe and write its files into the restore folder. A consumer never lets a failure escape: it
// goes into the pipe's error slot, where the producer finds it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "commun/affichage.hpp"
#include "restauration/controleur_restauration.hpp"
#include "restauration/extraction_securisee.hpp"
#include "restauration/trous_flux.hpp"
#include "sauvegarde/carte_sauvegarde.hpp"
#include "sauvegarde/pipe_fichier.hpp"

namespace olvex {

struct ConsommateurTar {
    // The producer's end of the pipe.
    std::shared_ptr<AdaptateurPipeFichier> flux;
    // The thread's body, bound to the correlation context of the thread that built it.
    std::function<void()> corps;
    // Incremental consumers only.
    std::shared_ptr<ControleurRestauration> controleur;
    // Incremental consumers only: where the producer records the segments it could not obtain.
    std::shared_ptr<JournalTrous> trous;
};

// Extracts every member into the folder: folders and regular files only, never outside it
// (absolute names, climbing ".." steps, links, devices and pipes are skipped with a warning).
// Folder permissions and times are applied once all members are written.
void decomposerTar(const std::filesystem::path& iDossier, const std::shared_ptr<AdaptateurPipeFichier>& ioFlux);

// A whole-archive consumer for the folder, not yet started.
ConsommateurTar consommateurTarball(std::filesystem::path iDossier);

// Runs the selective restore when there is a selection (even of one file), the increment
// restore otherwise, and records the normal end in the controller. Stretches the journal
// reports lost are read past, their files recorded as lost in the controller.
void decomposerTarInc(const std::filesystem::path& iDossier, const CarteSauvegarde& iCarte,
                      const std::optional<std::vector<FichierSelectionne>>& iSelection, std::int64_t iIndexBinaire,
                      Canal& ioCanal, ProtocolExtraction& ioExtracteur, ControleurRestauration& ioControleur,
                      const std::shared_ptr<AdaptateurPipeFichier>& ioFlux,
                      std::shared_ptr<const JournalTrous> iTrous = nullptr);

// An incremental consumer, not yet started, with a controller whose verifications all follow
// `iVerification`. The map, channel and extractor must outlive the thread.
ConsommateurTar consommateurTarballInc(std::filesystem::path iDossier, const CarteSauvegarde& iCarte, bool iVerification,
                                       std::optional<std::vector<FichierSelectionne>> iSelection,
                                       std::int64_t iIndexBinaire, Canal& ioCanal, ProtocolExtraction& ioExtracteur);

}  // namespace olvex
