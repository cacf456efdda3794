#pragma once
// The signing keys and certificates an installation keeps in its state database, one row per
// (role, performer) in each of three tables. The private keys may live in a database of their
// own (the central server keeps them in its data folder when its records are on a server).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commun/base_etat.hpp"
#include "crypto/jeton_modele.hpp"

namespace olvex {

class RegistreSignatures {
public:
    // The database must outlive the registry.
    explicit RegistreSignatures(BaseSQL& ioBase) : mBase(&ioBase), mBasePrivee(&ioBase) {}
    RegistreSignatures(BaseSQL& ioBase, BaseSQL& ioBasePrivee) : mBase(&ioBase), mBasePrivee(&ioBasePrivee) {}
    // A registry that owns the database it opens.
    static RegistreSignatures depuisCheminBase(const std::filesystem::path& iChemin);

    std::optional<std::string> accClePublique(std::string_view iPerformateur, const TexteJeton& iRole) const;
    std::optional<std::string> accClePrivee(std::string_view iPerformateur, const TexteJeton& iRole) const;
    std::optional<std::string> accCert(std::string_view iPerformateur, const TexteJeton& iRole) const;

    // The private key, or ErreurConfiguration when there is none.
    std::string assertClePrive(std::string_view iPerformateur, const TexteJeton& iRole) const;

    // Writes each key given and not empty, replacing the previous one.
    void enregisterCoupleSignature(std::string_view iPerformateur, const TexteJeton& iRole,
                                   std::optional<std::string_view> iClePrivee,
                                   std::optional<std::string_view> iClePublique);
    void supprimerCoupleSignature(std::string_view iPerformateur, const TexteJeton& iRole, bool iSupprimerPrivee,
                                  bool iSupprimerPublique);
    void enregistrerCert(std::string_view iPerformateur, const TexteJeton& iRole, std::string_view iCertificat);

private:
    explicit RegistreSignatures(std::shared_ptr<BaseEtat> iBase)
        : mBaseDetenue(std::move(iBase)), mBase(mBaseDetenue.get()), mBasePrivee(mBase) {}

    std::optional<std::string> lire(std::string_view iTable, std::string_view iPerformateur,
                                    const TexteJeton& iRole) const;
    void ecrire(std::string_view iTable, std::string_view iPerformateur, const TexteJeton& iRole,
                std::string_view iBinaire);
    void supprimer(std::string_view iTable, std::string_view iPerformateur, const TexteJeton& iRole);

    BaseSQL& baseDe(std::string_view iTable) const;

    std::shared_ptr<BaseEtat> mBaseDetenue;
    BaseSQL* mBase;
    BaseSQL* mBasePrivee;
};

}  // namespace olvex
