#pragma once
// The incremental traversal's controller that also stores contents: introduced and modified
// files go into tar binaries streamed into a segment provider, a new binary starting whenever
// the size limit would be exceeded. Files already held by a binary of an earlier, failed
// attempt are linked to it instead.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sauvegarde/archive_binaires.hpp"
#include "sauvegarde/controleur_incremental.hpp"
#include "sauvegarde/ecrivain_tar.hpp"
#include "sauvegarde/fournisseur_segments_tarball.hpp"

namespace olvex {

// Called with the description of each completed binary, "fichiers" included.
using FonctionExportBinaire = std::function<void(const Json& iBinaire)>;
// Archives a file in place of the controller, possibly enriching the descriptor it receives.
using RappelTar = std::function<void(EcrivainTar& ioEcrivain, DescripteurFichier& ioDescripteur)>;

class ControleurTar : public BaseControleurIncremental {
public:
    static constexpr std::int64_t kTailleMaxBinDefaut = std::int64_t{1} << 60;
    // Smallest segment size accepted for an incremental backup.
    static constexpr std::size_t kTailleMinSegments = 1048576;

    // Opens the first binary.
    ControleurTar(std::filesystem::path iRacine, std::shared_ptr<FournisseurSegmentsTarball> iFournisseur,
                  std::int64_t iTailleMaxTar = kTailleMaxBinDefaut, FonctionExportBinaire iExport = {},
                  std::shared_ptr<ArchiveBinairesBase> iArchiveBinaires = nullptr);
    ~ControleurTar() override;

    std::int64_t obtenirIndexBinaireCourant() const override { return mIndexBinaire; }
    FournisseurSegmentsTarball& fournisseur() { return *mFournisseur; }
    const std::vector<std::int64_t>& accIndexBinairesReutilises() const { return mIndexBinairesReutilises; }

    void fermerTarCourant();
    void ouvrirTar();
    bool rentreDansLeTarCourant(std::int64_t iTaille) const { return mTailleTar + iTaille <= mTailleMaxTar; }

    void fichierIntroduit(const DescripteurFichier& iDescripteur) override;
    void fichierIntroduit(const DescripteurFichier& iDescripteur, const RappelTar& iRappel);
    void fichierModifie(const DescripteurFichier& iDescripteur, const std::string& iCondensatOrig,
                        std::int64_t iTailleOrig) override;
    void fichierModifie(const DescripteurFichier& iDescripteur, const std::string& iCondensatOrig,
                        std::int64_t iTailleOrig, const RappelTar& iRappel);
    void fichierIntroduit(const DescripteurFichier& iDescripteur, ContenuFichier& ioContenu) override;
    void fichierModifie(const DescripteurFichier& iDescripteur, ContenuFichier& ioContenu,
                        const std::string& iCondensatOrig, std::int64_t iTailleOrig) override;
    // A file reused from an earlier attempt's binary is found by its digest, before it is stored.
    bool condensatAuStockage() const override { return !mArchiveBinaires; }

    // Includes the paths reserved in reusable binaries, which reach the map in `cloturer`.
    std::set<std::string> cheminsTraites() const override;

    // Any thread.
    void arretUrgenceDemande(std::exception_ptr iErreur);
    void assertTraitementOk() override;
    void cloturer() override;

private:
    // Archives the file (or lets the callback do it) and returns the descriptor to record.
    DescripteurFichier archiver(const DescripteurFichier& iDescripteur, const RappelTar* iRappel);
    void ouvrirFlux();

    std::filesystem::path mRacine;
    std::shared_ptr<FournisseurSegmentsTarball> mFournisseur;
    std::shared_ptr<AdaptateurPipeFichier> mFlux;
    std::unique_ptr<EcrivainTar> mEcrivain;
    std::int64_t mTailleTar = 0;
    std::int64_t mIndexBinaire = 0;
    std::int64_t mTailleMaxTar;
    std::vector<DescripteurFichier> mFichiersBinaire;
    FonctionExportBinaire mExport;
    std::shared_ptr<ArchiveBinairesBase> mArchiveBinaires;
    std::vector<std::int64_t> mIndexBinairesReutilises;
};

// The export function that appends one line per completed binary to the file; a failed write
// is traced, never raised.
FonctionExportBinaire persistanceBinairesSurDisque(std::filesystem::path iChemin);

}  // namespace olvex
