#pragma once
// Rebuilding a version of an incremental folder backup: the selective restore takes each wanted
// file from the increment and binary that hold its content; the increment restore replays one
// increment (moves, deletions, then its archive) over the result of the previous ones.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commun/affichage.hpp"
#include "restauration/controleur_restauration.hpp"
#include "restauration/extraction_securisee.hpp"
#include "restauration/lecteur_tar.hpp"
#include "sauvegarde/carte_sauvegarde.hpp"

namespace olvex {

// Increment number → binary index → the files to take from that binary.
using GroupesSelection = std::map<std::int64_t, std::map<std::int64_t, std::vector<FichierSelectionne>>>;

struct SelectionRestauration {
    // "/"-separated paths relative to the backed-up folder.
    std::vector<std::string> chemins;
    GroupesSelection groupes;
};

// The wanted paths (every existing file of the map when absent or empty), each of which must be
// an existing file of the map (else `restaurationSelectiveFichierInexistant`), grouped by the
// increment and binary that hold their content.
SelectionRestauration calculFichiersRestauration(const CarteSauvegarde& iCarte,
                                                 const std::optional<std::vector<std::string>>& iChemins);

// Archive member name → selected file, matching by content among the files this increment
// stored in that binary; two selected files with the same content need two members.
std::map<std::string, FichierSelectionne> genCorrespSelect(const CarteSauvegarde& iCarte,
                                                           const std::vector<FichierSelectionne>& iSelection,
                                                           std::int64_t iIndexBinaire);

// Extracts the selected files from the archive and stops reading as soon as all are found. Files
// lost with segments that could not be obtained are recorded in the controller and the reading
// goes on after them.
void restaurationSelective(const std::filesystem::path& iDossier, const CarteSauvegarde& iCarte,
                           LecteurTar& ioLecteur, const std::vector<FichierSelectionne>& iSelection,
                           std::int64_t iIndexBinaire, Canal& ioCanal, ProtocolExtraction& ioExtracteur,
                           ControleurRestauration& ioControleur);

// Applies the increment's moves and deletions, checks its kept files, then extracts its archive
// (binary `iIndexBinaire` of the increment), recording lost files like the selective restore.
void restaurationIncrement(const std::filesystem::path& iDossier, const Json& iCarte, LecteurTar& ioLecteur,
                           ControleurRestauration& ioControleur, std::int64_t iIndexBinaire = 0);

}  // namespace olvex
