#pragma once
// The storage layer behind every block service: identifier to file-name mapping, quota,
// pasteurisation (encryption at rest with the target's keyring) and the store, read, list and
// delete operations whose technology steps each implementation provides.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commun/codec.hpp"
#include "commun/probleme.hpp"
#include "commun/tampon_aligne.hpp"
#include "crypto/octets.hpp"
#include "crypto/trousseau.hpp"

namespace olvex {

enum class CategorieStockage { local, oneDrive, s3scw };
std::string_view valeur(CategorieStockage iCategorie);

// This very block is already stored: callers treat it as success.
class CollisionIdentifiant : public ErreurTraitement {
public:
    explicit CollisionIdentifiant(const InfosProbleme& iInfos) : ErreurTraitement(iInfos) {}
    std::string_view nomClasse() const override { return "CollisionIdentifiant"; }
};

// The identifiers deleted, and one {"id", "exp"} per failure.
using ResultatSuppression = std::pair<std::vector<std::string>, Json>;

class BasePersistance {
public:
    static constexpr std::string_view kNomDossierGroupesAlloc = "GroupesAllocation";
    static constexpr std::string_view kNomDossierBlocs = "Blocs";
    static constexpr std::int64_t kLimiteDefaut = std::numeric_limits<std::int64_t>::max();

    // Without keyring, blocks are kept as given.
    BasePersistance(std::shared_ptr<const Trousseau> iTrousseau, std::int64_t iLimiteUtilisateur);
    virtual ~BasePersistance() = default;
    BasePersistance(const BasePersistance&) = delete;
    BasePersistance& operator=(const BasePersistance&) = delete;

    // Raises on refusal; `CollisionIdentifiant` when the same block is already there.
    void stockerBloc(std::string_view iID, VueOctets iBloc, std::string_view iGroupeAlloc);
    // The bytes that were given to `stockerBloc`.
    Octets obtenirBloc(std::string_view iID) const;
    // The same bytes as text, for the body of a response that takes them without a copy.
    std::string obtenirBlocTexte(std::string_view iID) const;
    // One invalid identifier refuses the whole request before anything is deleted.
    ResultatSuppression supprimerBlocs(const std::vector<std::string>& iIds);
    // Whether the stored file and these pasteurised bytes hold the same plain block.
    bool correspondAuCondensatDuBlocExistant(const std::string& iNomFichier, VueOctets iPasteurise) const;
    void redimensionner(std::int64_t iNouvelleLimite);
    std::int64_t accLimiteUtilisateur() const;
    // The largest block `stockerBloc` accepts now: the limit less what is used, and what the
    // volume can still hold once the block is pasteurised. Recomputes the used size when unknown.
    std::int64_t calculerEspaceAccepte();

    virtual CategorieStockage categorieStockage() const = 0;
    // One {"condensat", "horodatage", "taille"} per stored block.
    virtual Json listerBlocs() const = 0;
    virtual std::int64_t calculerEspaceLibre() const = 0;
    virtual std::int64_t tailleEstimee() const = 0;
    virtual std::int64_t calculerTailleExacte() = 0;
    virtual std::int64_t calculerTaillePreallouee() const = 0;

    // The block file name of an identifier: its bytes in lower-case hexadecimal. A name that is
    // not made of hexadecimal digits only raises `ErreurSecurite` with `iCode`.
    static std::string nomFichierBloc(std::string_view iID, CodeErreur iCode);
    static bool nomFichierValide(std::string_view iNom);

protected:
    virtual void _validerGroupe(std::string_view iID, std::string_view iGroupeAlloc) = 0;
    // Once the block is stored: its group's record made as durable as the block.
    virtual void _confirmerGroupe(std::string_view iGroupeAlloc) = 0;
    // Pasteurised bytes come and go in page-aligned buffers, so that a store may move them with
    // direct I/O; a store must also accept a view that is not aligned.
    virtual void _stockerBloc(const std::string& iNomFichier, VueOctets iPasteurise) = 0;
    virtual TamponAligne _obtenirBloc(const std::string& iNomFichier) const = 0;
    virtual ResultatSuppression _supprimerBlocs(const std::vector<std::string>& iNomsFichiers,
                                                const std::vector<std::string>& iIds) = 0;
    virtual void _redimensionner(std::int64_t iNouvelleLimite) = 0;

    Octets depasteuriser(VueOctets iPasteurise, std::string_view iNomFichier) const;

private:
    void stockerPasteurise(const std::string& iNomFichier, VueOctets iBloc);

    std::shared_ptr<const Trousseau> mTrousseau;
    std::atomic<std::int64_t> mLimiteUtilisateur;
};

}  // namespace olvex
