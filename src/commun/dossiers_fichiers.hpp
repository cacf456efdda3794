#pragma once
// File-system services shared by every subsystem: guarded whole-file reads and writes with
// uniform errors, self-deleting temporary files, joins that must stay inside a folder, tree walks
// that skip excluded files and Windows junctions, and Windows extended-length paths.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvex {

// A whole file as UTF-8 text (mode "t", checked) or bytes (mode "b"). With `iLimite` other than
// -1, at most that many characters (mode "t") or bytes (mode "b").
std::string verifierEtLire(const std::filesystem::path& iChemin, std::string_view iMode, std::int64_t iLimite = -1);
// Writes the whole file, created or replaced; mode "t" requires valid UTF-8.
void verifierEtEcrire(const std::filesystem::path& iChemin, std::string_view iContenu, std::string_view iMode);

// A new, uniquely named file in the system's temporary folder (readable by its owner only),
// holding the content if any, deleted when the scope ends.
class FichierTempAuto {
public:
    explicit FichierTempAuto(std::optional<std::string_view> iContenu = std::nullopt);
    ~FichierTempAuto();
    FichierTempAuto(const FichierTempAuto&) = delete;
    FichierTempAuto& operator=(const FichierTempAuto&) = delete;

    const std::filesystem::path& chemin() const { return mChemin; }

private:
    std::filesystem::path mChemin;
};

// The joined path when, its "." and ".." resolved lexically, it lies strictly inside the
// ancestor; otherwise the path-injection security error. The path is returned as joined.
std::filesystem::path assertConcatenationSure(const std::filesystem::path& iAncetre, std::string_view iDescendant);

// Operation applied to each file of a walk. It reports an inaccessible file by throwing
// std::system_error (std::filesystem::filesystem_error included); other failures go through.
using OperationFichier = std::function<void(const std::filesystem::path&)>;

// Walks the folder top-down, never entering links to folders, junctions or folders that cannot
// be listed, and applies the operation to every file that is not excluded (`fichierEstExclu`),
// in listing order. An inaccessible file raises "Un fichier n'est pas accessible" with
// `iLever`, otherwise it is traced and skipped.
void parcoursArborescenceOps(const std::filesystem::path& iDossier, const OperationFichier& iOperation,
                             const std::vector<std::string>& iNomsExclus = {},
                             const std::vector<std::string>& iExtensionsExclues = {}, bool iLever = true);
// Sum of the sizes of the visited files (a link counts its target; a broken link is inaccessible).
std::uintmax_t tailleFichiersArborescence(const std::filesystem::path& iDossier,
                                          const std::vector<std::string>& iNomsExclus = {},
                                          const std::vector<std::string>& iExtensionsExclues = {},
                                          bool iLever = true);
// Number of visited paths that are regular files (a link to a file counts, a broken one does not).
std::uintmax_t nbFichiersArborescence(const std::filesystem::path& iDossier,
                                      const std::vector<std::string>& iNomsExclus = {},
                                      const std::vector<std::string>& iExtensionsExclues = {},
                                      bool iLever = true);

struct JonctionsFiltrees {
    std::vector<std::filesystem::path> jonctions;
    std::vector<std::filesystem::path> inaccessibles;
};
// On Windows removes from the list the sub-folders that are junctions and those whose check
// failed, and returns them; elsewhere changes nothing.
JonctionsFiltrees filtrerJonctions(const std::filesystem::path& iParent,
                                   std::vector<std::filesystem::path>& ioSousDossiers);
// On Windows, true when the path reads as a link with a non-empty target; false elsewhere.
bool estJonction(const std::filesystem::path& iChemin);

// The Windows extended-length form of a path text: "\\server\share\…" becomes
// "\\?\UNC\server\share\…", any other path gets "\\?\"; forward slashes become backslashes
// (the long form takes no other separator) and a text already in the long form is kept.
std::string formeLongueWindows(std::string_view iChemin);
// On Windows, the path made absolute in its long form; elsewhere unchanged.
std::filesystem::path cheminVersCheminLong(const std::filesystem::path& iChemin);
// On Windows, the long form of an absolute path; elsewhere its text with forward slashes.
std::string cheminAbsVersCheminLongStr(const std::filesystem::path& iChemin);

}  // namespace olvex
