#pragma once
// Writing archive members under a restore folder without ever leaving it: paths are joined and
// checked lexically, then every step below the folder is opened without following links, so
// that neither a name nor a link already on disk leads a write outside.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "restauration/lecteur_tar.hpp"

namespace olvex {

// The name joined to the folder when the result lies strictly inside it (absolute names and ".."
// steps that climb out are refused with the path-injection error), in its long form on Windows.
std::filesystem::path cheminConfine(const std::filesystem::path& iDossier, std::string_view iNom);

// The same, refused too when a folder on the way below the restore folder is a symbolic link:
// for moves, deletions and reads by path, which a link met on the way would lead outside.
std::filesystem::path cheminConfineSansLien(const std::filesystem::path& iDossier, std::string_view iNom);

// Writes the current member, a regular file, to the destination (inside the folder), creating
// its missing parents, then applies its permissions (without set-id bits), modification time
// and, for the administrator, its owner and group looked up by name. The data goes to a
// temporary name in the same folder, renamed once complete and removed on failure. An existing
// file is replaced; a link or a folder in the way is an error.
void ecrireFichierMembre(LecteurTar& ioLecteur, const std::filesystem::path& iDossier,
                         const std::filesystem::path& iDestination);

// Creates the folder (inside the restore folder) and its parents; an existing folder is kept.
void creerDossierConfine(const std::filesystem::path& iDossier, const std::filesystem::path& iDestination);

// Applies permissions and modification time to a folder inside the restore folder.
void appliquerAttributsDossier(const std::filesystem::path& iDossier, const std::filesystem::path& iDestination,
                               unsigned iMode, std::int64_t iMtime, long iMtimeNs);

}  // namespace olvex
