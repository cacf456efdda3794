#pragma once
// The incremental traversal: walks a folder, classifies every file against the previous
// version's map and reports each event to a controller, which builds the new map.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commun/affichage.hpp"
#include "sauvegarde/carte_sauvegarde.hpp"
#include "sauvegarde/controleur_incremental.hpp"

namespace olvex {

// Called when a folder cannot be listed. Returns to let the walk go on without that folder;
// raises to end the traversal.
using GestionErreurParcours = std::function<void(const std::filesystem::filesystem_error& iErreur)>;

// A permission error on a folder is recorded with `dossierEnErreur` and the walk goes on; any
// other listing error is raised again.
GestionErreurParcours factoryGestionErr(const std::filesystem::path& iRacine,
                                        BaseControleurIncremental& ioControleur);

// Each file is read once, to digest it. With a progress step (percent) other than 0, the
// files are counted first and progress is reported on the channel at each milestone.
void parcoursIncremental(const std::filesystem::path& iRacine, const CarteSauvegarde& iCartePrecedente,
                         BaseControleurIncremental& ioControleur, std::int64_t iPasProgres, Canal& ioCanal,
                         const std::vector<std::string>& iNomsExclus = {"thumbs.db"},
                         const std::vector<std::string>& iExtensionsExclues = {"pst"});

}  // namespace olvex
