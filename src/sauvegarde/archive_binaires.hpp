#pragma once
// The binaries archive of an interrupted incremental backup: one line per completed tar binary
// with its segments and files. The next attempt of the same version links the files that still
// match to the stored binary instead of archiving them again.
//
// The archive never stops a backup: unreadable lines are traced and dropped.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commun/codec.hpp"
#include "reseau/registre_grammaires.hpp"
#include "sauvegarde/descripteur_fichier.hpp"

namespace olvex {

// What a modified file replays when it is recorded: its previous digest and size.
struct ArgsModification {
    std::string condensatOrig;
    std::int64_t tailleOrig = 0;
};

struct FichierCandidatReutilisation {
    DescripteurFichier desc;
    // The matching "fichiers" entry and its binary.
    Json metaFichier;
    Json metaBinaire;
    // introduits or modifies.
    TransitionsSauvegarde categorie;
    std::optional<ArgsModification> extraArgs;
};

// A reusable binary reduced to its reserved files, with their reservations.
using ReutilisationBinaire = std::pair<Json, std::vector<FichierCandidatReutilisation>>;

class ArchiveBinairesBase {
public:
    static constexpr std::string_view kGrammaire = "schema_archive_binaires.json";

    virtual ~ArchiveBinairesBase() = default;

    // The line appended for a completed binary: compact JSON, non-ASCII escaped, line feed.
    static std::string versLigne(const Json& iBinaire);

    // Whether an entry of the archive holds the same file as the descriptor.
    virtual bool compFichiers(const DescripteurFichier& iDescripteur, const Json& iEntree) const = 0;
    // The descriptor to record for a matched file.
    virtual DescripteurFichier patcherDescripteur(const DescripteurFichier& iDescripteur, const Json& iEntree) const = 0;

    // Keeps the binaries whose every segment is a free segment of the central server: an
    // identifier among `iSegmentsLibres`, or a description the agent stored itself whose compact
    // JSON text is among `iSegmentsReserves` (reserved with the central server, which verified
    // its proofs).
    void filtrerSelonSegmentsLibres(const std::set<std::string>& iSegmentsLibres,
                                    const std::set<std::string>& iSegmentsReserves = {});
    // The descriptions without identifier (segments the agent stored itself) of the binaries.
    std::vector<Json> segmentsDecrits() const;
    // Keeps the binaries encrypted for every expected recipient key.
    void filtrerSelonClesChiffrement(const std::vector<std::string>& iClesAttendues);

    // True when the file is taken from a stored binary; each entry is taken at most once.
    bool reserverFichierDansBinaireExistant(const DescripteurFichier& iDescripteur, TransitionsSauvegarde iCategorie,
                                            std::optional<ArgsModification> iExtraArgs = std::nullopt);
    // Binaries in the order of their first reservation, files in reservation order.
    std::vector<ReutilisationBinaire> resumerReutilisationsPossibles() const;
    std::set<std::string> cheminsFichiersEnAttente() const;

    // The accepted binaries, most recent line first.
    const std::vector<Json>& accBinaires() const { return mBinaires; }

protected:
    // Loads the lines of an archive file; the most recent binary wins for a path.
    ArchiveBinairesBase(std::string_view iTexte, const std::vector<std::filesystem::path>& iDossiersGrammaires);
    // With the grammar already compiled, for a reader of many archives.
    ArchiveBinairesBase(std::string_view iTexte, const RegistreGrammairesOpt& iRegistre);

private:
    void charger(std::string_view iTexte, const std::function<const RegistreGrammairesOpt&()>& iRegistre);

    struct Reservation {
        std::size_t binaire;
        FichierCandidatReutilisation candidat;
    };

    std::vector<Json> mBinaires;
    std::vector<Reservation> mReservations;
    std::set<std::string> mCheminsReserves;
};

// Files match when size, digest and relative path are equal.
class ArchiveBinairesLocaux : public ArchiveBinairesBase {
public:
    explicit ArchiveBinairesLocaux(std::string_view iTexte,
                                   const std::vector<std::filesystem::path>& iDossiersGrammaires);
    // The registry must hold `kGrammaire`.
    ArchiveBinairesLocaux(std::string_view iTexte, const RegistreGrammairesOpt& iRegistre);
    explicit ArchiveBinairesLocaux(std::string_view iTexte);
    // An archive file that cannot be read gives an empty archive.
    static ArchiveBinairesLocaux depuisFichier(const std::filesystem::path& iChemin);
    // "<volume>-<N>.json" in the binaries archive folder; a volume name that would leave the
    // folder is refused.
    static std::filesystem::path cheminArchive(std::string_view iNomVolume, std::int64_t iNumVersion);

    bool compFichiers(const DescripteurFichier& iDescripteur, const Json& iEntree) const override;
    DescripteurFichier patcherDescripteur(const DescripteurFichier& iDescripteur, const Json& iEntree) const override;
};

}  // namespace olvex
