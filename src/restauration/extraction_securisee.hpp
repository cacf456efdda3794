#pragma once
// The extractors of restored files: extraction with a fallback for names the system cannot
// create, and the test extractor that checks and deletes each file at once.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "restauration/erreurs_restauration.hpp"
#include "restauration/lecteur_tar.hpp"
#include "sauvegarde/descripteur_fichier.hpp"

namespace olvex {

// Folder, directly under the restore folder, of the files whose destination cannot be created.
inline constexpr std::string_view kNomDossierFichiersTrouves = "vorlane-cloud-noms-invalides";
inline constexpr std::size_t kMaxLongNom = 63;

// The fallback path of a file name in the invalid-names folder (created when missing): the name
// reduced to ASCII letters, digits, "." and "-", its stem cut so that stem and suffix make at
// most 63 characters, then the unique suffix (16 random hexadecimal digits unless given), then
// its extensions.
std::filesystem::path cheminSansErreurs(const std::filesystem::path& iDossier, std::string_view iNomFichier,
                                        const std::optional<std::string>& iSuffixe = std::nullopt);

// Writes the current member to the fallback path of the name and returns that path.
std::filesystem::path extractionSansErreur(LecteurTar& ioLecteur, const std::filesystem::path& iDossier,
                                           std::string_view iNomFichier);

class ProtocolExtraction {
public:
    virtual ~ProtocolExtraction() = default;
    // Extracts the current member meant for `iDestination` (inside `iDossier`); returns the path
    // actually written. `iSelection` is the selected file the member restores, when there is one.
    virtual std::filesystem::path extraire(LecteurTar& ioLecteur, const std::filesystem::path& iDossier,
                                           const std::filesystem::path& iDestination,
                                           const FichierSelectionne* iSelection) = 0;
};

class ExtractionSecurisee : public ProtocolExtraction {
public:
    // Falls back to the invalid-names folder when the destination cannot be written. Once the
    // member's data has started to be consumed it cannot be read again: the failure then goes
    // through rather than leaving a truncated file under another name.
    std::filesystem::path extraire(LecteurTar& ioLecteur, const std::filesystem::path& iDossier,
                                   const std::filesystem::path& iDestination,
                                   const FichierSelectionne* iSelection) override;
};

class ExtractionTest final : public ExtractionSecurisee {
public:
    std::filesystem::path extraire(LecteurTar& ioLecteur, const std::filesystem::path& iDossier,
                                   const std::filesystem::path& iDestination,
                                   const FichierSelectionne* iSelection) override;

    const std::vector<ErreurRestFichier>& accErreursFichiers() const { return erreursFichiers; }
    // Destinations ("/"-separated) of the files restored with the right content.
    const std::set<std::string>& accFichiersOk() const { return fichiersOk; }

private:
    std::vector<ErreurRestFichier> erreursFichiers;
    std::set<std::string> fichiersOk;
};

}  // namespace olvex
