#pragma once
// The incremental traversal: walks a folder, classifies every file against the previous
// version's map and reports each event to a controller, which builds the new map.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commun/affichage.hpp"
#include "sauvegarde/carte_sauvegarde.hpp"
#include "sauvegarde/controleur_incremental.hpp"
#include "sauvegarde/etats_fichiers.hpp"

namespace olvex {

// Called when a folder cannot be listed. Returns to let the walk go on without that folder;
// raises to end the traversal.
using GestionErreurParcours = std::function<void(const std::filesystem::filesystem_error& iErreur)>;

// A permission error on a folder is recorded with `dossierEnErreur` and the walk goes on; any
// other listing error is raised again.
GestionErreurParcours factoryGestionErr(const std::filesystem::path& iRacine,
                                        BaseControleurIncremental& ioControleur);

// The records of the files' status on disk: the previous backup's, that lets a file whose
// status has not moved be kept without reading it; the new one, that receives the status of
// every file this traversal reads or keeps, for the next backup.
struct EtatsParcours {
    const EtatsFichiers* precedents = nullptr;
    EtatsFichiers* nouveaux = nullptr;
    std::chrono::nanoseconds margeRecence = kMargeRecence;
};

// Files up to this size are kept in memory between their digest and their archive.
inline constexpr std::int64_t kTailleMaxEnMemoire = std::int64_t{1} << 20;
// Larger files that must be digested before they are classified (the previous version has a
// file of their size) are kept in memory too, as long as all of those kept at a time fit in this.
inline constexpr std::int64_t kBudgetEnMemoire = std::int64_t{32} << 20;

// Each file is read at most once: a file whose status is the one recorded for its path by the
// previous backup is kept unread; a small one is kept in memory between digest and archive; a
// larger one that no file of the previous version can hold (no file there has its size) is
// digested while the controller stores it, when the controller allows it; a larger one that the
// previous version may hold is kept in memory from its digest to its archive within
// kBudgetEnMemoire, and read again only beyond it. With a progress step
// (percent) other than 0, the files are counted first and progress is reported on the channel
// at each milestone.
void parcoursIncremental(const std::filesystem::path& iRacine, const CarteSauvegarde& iCartePrecedente,
                         BaseControleurIncremental& ioControleur, std::int64_t iPasProgres, Canal& ioCanal,
                         const std::vector<std::string>& iNomsExclus = {"thumbs.db"},
                         const std::vector<std::string>& iExtensionsExclues = {"pst"},
                         const EtatsParcours& iEtats = {});

}  // namespace olvex
