#pragma once
// Files of this machine's own bookkeeping that only their owner may read.
#include <filesystem>
#include <string_view>

namespace olvex {

// Replaces the file at once with the text, readable and writable by its owner only: written
// aside then renamed, so that a run cut halfway leaves the previous file or none. Raises
// `ErreurTraitement` with the given title.
void ecrireFichierPrive(const std::filesystem::path& iFichier, std::string_view iTexte, std::string_view iTitreErreur);

}  // namespace olvex
