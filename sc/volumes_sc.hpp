#pragma once
// The backups an account holds, in the form the agent lists them.
#include <string>

#include "commun/codec.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

// [{"nom", "horodatage", "mode_sauvegarde", "nombre_fichiers", "detail_versions": [{"horodatage",
// "taille"}, newest first]}], in name order; [] for an account without backups.
Json listeVolumes(MagasinSC& ioMagasin, const std::string& iCompte);

}  // namespace olvex::sc
