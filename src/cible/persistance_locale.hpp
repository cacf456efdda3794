#pragma once
// The block store of a local folder:
//   GroupesAllocation/<group>  one file per allocation group ever used, holding the block's identifier
//   Blocs/<hex name>           one file per block, its pasteurised bytes
//   Allocateur/                the allocator's folder
// Exclusive file creation keeps the group rule and the one-file-per-block rule without a lock.
// A stored block, its file name and its group's record are on disk (synced) before the store
// returns; the folders' syncs are shared by concurrent stores. Block files are read with direct
// I/O where the filesystem allows it and dropped from the cache once written: a block is read
// back rarely, so caching it would only push the host's own data out of memory.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "cible/allocateur.hpp"
#include "cible/base_persistance.hpp"
#include "cible/synchro_groupee.hpp"

namespace olvex {

class StockageBlocsLocal : public BasePersistance {
public:
    // Creates the folders when missing and computes the used size.
    StockageBlocsLocal(std::filesystem::path iDossier, std::shared_ptr<const Trousseau> iTrousseau,
                       std::int64_t iLimiteUtilisateur = kLimiteDefaut,
                       std::unique_ptr<InterfaceAllocateur> iAllocateur = nullptr);

    CategorieStockage categorieStockage() const override { return CategorieStockage::local; }
    Json listerBlocs() const override;
    std::int64_t calculerEspaceLibre() const override;
    std::int64_t tailleEstimee() const override;
    std::int64_t calculerTailleExacte() override;
    std::int64_t calculerTaillePreallouee() const override;

    const std::filesystem::path& accDossier() const { return mDossier; }

protected:
    void _validerGroupe(std::string_view iID, std::string_view iGroupeAlloc) override;
    void _confirmerGroupe(std::string_view iGroupeAlloc) override;
    void _stockerBloc(const std::string& iNomFichier, VueOctets iPasteurise) override;
    TamponAligne _obtenirBloc(const std::string& iNomFichier) const override;
    ResultatSuppression _supprimerBlocs(const std::vector<std::string>& iNomsFichiers,
                                        const std::vector<std::string>& iIds) override;
    void _redimensionner(std::int64_t iNouvelleLimite) override;

private:
    void ajouterTaille(std::int64_t iTaille);
    void marquerTailleInconnue();

    std::filesystem::path mDossier;
    std::filesystem::path mDossierGroupes;
    std::filesystem::path mDossierBlocs;
    std::unique_ptr<InterfaceAllocateur> mAllocateur;
    SynchroGroupee mSynchroGroupes;
    SynchroGroupee mSynchroBlocs;

    mutable std::mutex mMutexTailles;
    std::int64_t mTailleEstimee = 0;
    std::optional<std::int64_t> mTailleExacte;
};

}  // namespace olvex
