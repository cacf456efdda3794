#pragma once
// The producer threads of folder backups: a whole folder as one tar, or an incremental
// traversal driving a tar controller.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commun/affichage.hpp"
#include "commun/correlation_id.hpp"
#include "sauvegarde/controleur_tar.hpp"
#include "sauvegarde/etats_fichiers.hpp"
#include "sauvegarde/pipe_fichier.hpp"

namespace olvex {

// Writes a streaming pax tar of the folder, recursively, into the pipe, then closes it. The
// folder itself is the member "."; the entries of each folder come in sorted name order. Any
// failure is traced and injected into the pipe: the reader fails with it.
void produireTar(const std::filesystem::path& iDossier, std::shared_ptr<AdaptateurPipeFichier> iFlux);

struct ProducteurTar {
    std::shared_ptr<AdaptateurPipeFichier> flux;
    std::thread thread;
};

// Starts `produireTar` in a thread; returns the consumer end of its pipe and the thread.
ProducteurTar producteurDepuisChemin(const std::filesystem::path& iDossier);

struct SourceEtats {
    std::filesystem::path fichier;
    std::string racine;
};

struct ParametresProductionInc {
    std::filesystem::path dossier;
    // The previous version's map as JSON text.
    std::string cartePrecedente;
    std::int64_t pasProgres = 0;
    std::vector<std::string> nomsExclus = {"thumbs.db"};
    std::vector<std::string> extensionsExclues = {"pst"};
    // Where the previous backup's record of the files' status lies and the folder it must
    // describe: it is read once the previous map is loaded, and used only when bound to that
    // very map. The record this traversal fills, when the next backup is to use one.
    std::optional<SourceEtats> etatsPrecedents;
    std::shared_ptr<EtatsFichiers> etatsNouveaux;
};

// Runs the traversal with the controller. On failure, requests the emergency stop with the
// error and closes the controller, whose wait raises the stored error.
void produireTarInc(const ParametresProductionInc& iParametres, Canal& ioCanal, ControleurTar& ioControleur);
// The same in a context carrying the given correlation identifier.
void produireTarIncContexte(const ContexteCorrelation& iContexte, const ParametresProductionInc& iParametres,
                            Canal& ioCanal, ControleurTar& ioControleur);
// Starts `produireTarInc` in a thread with the caller's correlation identifier. The channel and
// the controller must outlive the thread.
std::thread producteurInc(ParametresProductionInc iParametres, Canal& ioCanal, ControleurTar& ioControleur);

}  // namespace olvex
