#include "cible/base_persistance.hpp"

#include <algorithm>
#include <memory>

#include "commun/traces.hpp"
#include "crypto/condensat.hpp"

namespace olvex {

std::string_view valeur(CategorieStockage iCategorie) {
    switch (iCategorie) {
        case CategorieStockage::local: return "Local";
        case CategorieStockage::oneDrive: return "OneDrive";
        case CategorieStockage::s3scw: return "S3Scw";
    }
    return "";
}

// The argument is moved into the member, so the body has to use mTrousseau: iTrousseau is already
// empty there.
BasePersistance::BasePersistance(std::shared_ptr<const Trousseau> iTrousseau, std::int64_t iLimiteUtilisateur)
    : mTrousseau(std::move(iTrousseau)), mLimiteUtilisateur(iLimiteUtilisateur) {
    // The at-rest key is derived here (Argon2id, a large memory-hard cost) rather than on the first
    // block, so that no upload waits for it.
    if (mTrousseau) mTrousseau->fernet();
}

std::int64_t BasePersistance::accLimiteUtilisateur() const { return mLimiteUtilisateur.load(); }

// all_of accepts an empty range, hence the separate test. Allowing hexadecimal digits only also
// keeps separators and dots out, so a valid name cannot leave the blocks folder.
bool BasePersistance::nomFichierValide(std::string_view iNom) {
    // An empty name would designate the blocks folder itself.
    return !iNom.empty() && std::all_of(iNom.begin(), iNom.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The check bears on the converted name, the one that reaches the store. The caller picks the
// code, so that a refused deletion differs from a refused read.
std::string BasePersistance::nomFichierBloc(std::string_view iID, CodeErreur iCode) {
    std::string oNom = CondensatDonnees.TxtVersNomFichier(iID);
    if (!nomFichierValide(oNom))
        throw ErreurSecurite({.titre = "Nom de bloc invalide",
                              .publiques = Json{{"nom_bloc", oNom}},
                              .specialisation = iCode});
    return oNom;
}

void BasePersistance::stockerPasteurise(const std::string& iNomFichier, VueOctets iBloc) {
    if (!mTrousseau) {
        _stockerBloc(iNomFichier, iBloc);
        return;
    }
    // The encryption writes every byte of the buffer: zeroing it first would only cost time.
    const auto& fernet = mTrousseau->fernet();
    // The ciphertext size is known before encrypting, so one exact buffer is enough and the result
    // goes to the store without another copy.
    const std::size_t taille = CodecFernet::tailleChiffre(iBloc.size());
    TamponAligne pasteurise(taille);
    fernet.chiffrerDans(iBloc, pasteurise.vue());
    _stockerBloc(iNomFichier, pasteurise);
}

namespace {

// Decrypted straight into the container the caller hands on.
template <typename Conteneur>
Conteneur depasteuriserEn(const Trousseau* iTrousseau, VueOctets iPasteurise, std::string_view iNomFichier) {
    if (iTrousseau != nullptr) return iTrousseau->fernet().dechiffrer<Conteneur>(iPasteurise, iNomFichier);
    // Without keyring the stored bytes are the block itself and are copied unchanged.
    const auto* debut = reinterpret_cast<const typename Conteneur::value_type*>(iPasteurise.data());
    return Conteneur(debut, debut + iPasteurise.size());
}

}  // namespace

Octets BasePersistance::depasteuriser(VueOctets iPasteurise, std::string_view iNomFichier) const {
    return depasteuriserEn<Octets>(mTrousseau.get(), iPasteurise, iNomFichier);
}

void BasePersistance::stockerBloc(std::string_view iID, VueOctets iBloc, std::string_view iGroupeAlloc) {
    const auto estimee = tailleEstimee();
    const auto limite = accLimiteUtilisateur();
    const auto taille = static_cast<std::int64_t>(iBloc.size());
    if (taille >= limite || estimee >= limite - taille)
        throw ErreurTraitement({.titre = "L'allocation dépasse la limite fixée pour cette cible",
                                .privees = Json{{"taille_estimee", estimee},
                                                {"taille_bloc", taille},
                                                {"limite", limite},
                                                {"id_bloc", iID},
                                                {"groupe_alloc", iGroupeAlloc}},
                                .specialisation = CodeErreur::persistanceCibleLimite});
    // The name is checked before the group is recorded, so that an identifier that does not
    // decode never uses up a group.
    const auto nomFichier = nomFichierBloc(iID, CodeErreur::cibleRecuperationNomBlocInvalide);
    _validerGroupe(iID, iGroupeAlloc);
    try {
        stockerPasteurise(nomFichier, iBloc);
    } catch (const CollisionIdentifiant&) {
        // The same block is already there: the caller proves it stored, its group must hold too.
        _confirmerGroupe(iGroupeAlloc);
        throw;
    }
    _confirmerGroupe(iGroupeAlloc);
    TRACE_INFO("Stockage réussi du bloc {}, correspondant au fichier {}.", iID, nomFichier);
}

Octets BasePersistance::obtenirBloc(std::string_view iID) const {
    const auto nomFichier = nomFichierBloc(iID, CodeErreur::cibleRecuperationNomBlocInvalide);
    return depasteuriser(_obtenirBloc(nomFichier), nomFichier);
}

std::string BasePersistance::obtenirBlocTexte(std::string_view iID) const {
    const auto nomFichier = nomFichierBloc(iID, CodeErreur::cibleRecuperationNomBlocInvalide);
    return depasteuriserEn<std::string>(mTrousseau.get(), _obtenirBloc(nomFichier), nomFichier);
}

ResultatSuppression BasePersistance::supprimerBlocs(const std::vector<std::string>& iIds) {
    std::vector<std::string> noms;
    noms.reserve(iIds.size());
    // Both lists keep the same order and length, duplicates included, because _supprimerBlocs
    // reports the result for name i under identifier i.
    for (const auto& id : iIds) noms.push_back(nomFichierBloc(id, CodeErreur::cibleEffacementNomBlocInvalide));
    return _supprimerBlocs(noms, iIds);
}

// The plain blocks are compared because Fernet draws a new IV for each encryption: the same block
// encrypted twice gives different bytes. An existing file that cannot be read or decrypted throws
// instead of returning false, and the caller has to decide what that means.
bool BasePersistance::correspondAuCondensatDuBlocExistant(const std::string& iNomFichier,
                                                          VueOctets iPasteurise) const {
    const auto existant = depasteuriser(_obtenirBloc(iNomFichier), iNomFichier);
    const auto nouveau = depasteuriser(iPasteurise, iNomFichier);
    return CondensatDonnees.condensat(existant) == CondensatDonnees.condensat(nouveau);
}

std::int64_t BasePersistance::calculerEspaceAccepte() {
    const auto utilise = calculerTailleExacte();
    const auto limite = accLimiteUtilisateur();
    // A block that would bring the usage exactly to the limit is refused.
    const std::int64_t sousLimite = utilise < limite ? limite - utilise - 1 : 0;
    auto disque = calculerEspaceLibre();
    if (mTrousseau) disque -= static_cast<std::int64_t>(CodecFernet::tailleChiffre(0));
    return std::max<std::int64_t>(0, std::min(sousLimite, disque));
}

void BasePersistance::redimensionner(std::int64_t iNouvelleLimite) {
    // Runs before the new limit is published: if it throws, stockerBloc keeps applying the old
    // one.
    _redimensionner(iNouvelleLimite);
    mLimiteUtilisateur.store(iNouvelleLimite);
}

}  // namespace olvex
