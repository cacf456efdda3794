/*
 * Reads, writes and deletes key and certificate rows in three tables, each row addressed by role
 * and performer. The public methods choose a table and go through lire, ecrire or supprimer, which
 * build the SQL, while baseDe sends the private-key table to mBasePrivee and the other two to
 * mBase. A lookup that finds no row gives an empty optional, which assertClePrive turns into an
 * error. Writing again for the same role and performer replaces the stored value.
 */
#include "crypto/registre_signatures.hpp"

#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace olvex {
namespace {

// Table names come from these constants only, never from a caller.
constexpr std::string_view kTablePrivee = "Signature_Privee";
constexpr std::string_view kTablePublique = "Signature_Publique";
constexpr std::string_view kTableCertificat = "Certificat";

std::vector<std::byte> versOctets(std::string_view iTexte) {
    const auto* debut = reinterpret_cast<const std::byte*>(iTexte.data());
    return {debut, debut + iTexte.size()};
}

}  // namespace

BaseSQL& RegistreSignatures::baseDe(std::string_view iTable) const {
    // Compares the text of the name, not its address. When the registry was built on a single
    // database both pointers are equal, so the split matters only when two were given.
    return iTable == kTablePrivee ? *mBasePrivee : *mBase;
}

RegistreSignatures RegistreSignatures::depuisCheminBase(const std::filesystem::path& iChemin) {
    // The database lives on the heap behind a shared_ptr that the registry keeps, so the raw
    // pointers mBase and mBasePrivee stay valid when the registry is moved or copied.
    return RegistreSignatures(std::make_shared<BaseEtat>(iChemin));
}

std::optional<std::string> RegistreSignatures::accClePublique(std::string_view iPerformateur,
                                                              const TexteJeton& iRole) const {
    return lire(kTablePublique, iPerformateur, iRole);
}

std::optional<std::string> RegistreSignatures::accClePrivee(std::string_view iPerformateur,
                                                            const TexteJeton& iRole) const {
    return lire(kTablePrivee, iPerformateur, iRole);
}

std::optional<std::string> RegistreSignatures::accCert(std::string_view iPerformateur, const TexteJeton& iRole) const {
    return lire(kTableCertificat, iPerformateur, iRole);
}

std::string RegistreSignatures::assertClePrive(std::string_view iPerformateur, const TexteJeton& iRole) const {
    auto cle = accClePrivee(iPerformateur, iRole);
    if (!cle)
        throw ErreurConfiguration({.titre = "La clé de l'agent est introuvable",
                                   .privees = Json{{"performateur", iPerformateur}, {"role", iRole.texte()}},
                                   .specialisation = CodeErreur::configurationInvalide});
    return std::move(*cle);
}

void RegistreSignatures::enregisterCoupleSignature(std::string_view iPerformateur, const TexteJeton& iRole,
                                                   std::optional<std::string_view> iClePrivee,
                                                   std::optional<std::string_view> iClePublique) {
    // Each half is handled on its own: an absent or empty key leaves the stored one as it was, so
    // one half can be replaced without the other, and removing a key takes
    // supprimerCoupleSignature.
    if (iClePrivee && !iClePrivee->empty()) {
        TRACE_INFO("Signature privée présente, enregistrement en base.");
        ecrire(kTablePrivee, iPerformateur, iRole, *iClePrivee);
    } else {
        TRACE_INFO("Signature privée vide, pas d'enregistrement.");
    }
    if (iClePublique && !iClePublique->empty()) {
        TRACE_INFO("Signature publique présente, enregistrement en base.");
        ecrire(kTablePublique, iPerformateur, iRole, *iClePublique);
    } else {
        TRACE_INFO("Signature publique vide, pas d'enregistrement.");
    }
}

void RegistreSignatures::supprimerCoupleSignature(std::string_view iPerformateur, const TexteJeton& iRole,
                                                  bool iSupprimerPrivee, bool iSupprimerPublique) {
    // Looking first skips both the DELETE and its trace when there is no such row.
    if (iSupprimerPrivee && accClePrivee(iPerformateur, iRole)) supprimer(kTablePrivee, iPerformateur, iRole);
    if (iSupprimerPublique && accClePublique(iPerformateur, iRole)) supprimer(kTablePublique, iPerformateur, iRole);
}

void RegistreSignatures::enregistrerCert(std::string_view iPerformateur, const TexteJeton& iRole,
                                         std::string_view iCertificat) {
    ecrire(kTableCertificat, iPerformateur, iRole, iCertificat);
}

std::optional<std::string> RegistreSignatures::lire(std::string_view iTable, std::string_view iPerformateur,
                                                    const TexteJeton& iRole) const {
    // SQL placeholders stand for values, not table names, hence the concatenation; role and
    // performer are bound. The role is bound first, the reverse of the C++ parameter order.
    auto lignes = baseDe(iTable).executeEtCharge("SELECT binaire FROM " + std::string(iTable) +
                                             " WHERE role = ? AND proprietaire = ?;",
                                         {iRole.texte(), std::string(iPerformateur)});
    if (lignes.empty()) return std::nullopt;
    return lignes.front().texte("binaire");
}

void RegistreSignatures::ecrire(std::string_view iTable, std::string_view iPerformateur, const TexteJeton& iRole,
                                std::string_view iBinaire) {
    // The database would refuse it anyway; this says why in the error model's terms.
    if (!roleDepuisValeur(iRole.texte()))
        throw ErreurEntree({.titre = "Rôle inconnu.", .publiques = Json{{"role", iRole.texte()}}});
    // The trace names the row but leaves out the value, which may be a private key.
    TRACE_INFO("Insertion dans la table {} : perf={} role={}", iTable, iPerformateur, iRole.texte());
    // The conflict clause needs a unique constraint on (role, proprietaire). It makes a second
    // write for the same pair replace binaire instead of failing, and it means lire finds at most
    // one row.
    baseDe(iTable).executeEtCharge("INSERT INTO " + std::string(iTable) +
                                       " (role, proprietaire, binaire) VALUES (?, ?, ?) "
                                       "ON CONFLICT (role, proprietaire) DO UPDATE SET binaire = excluded.binaire;",
                           {iRole.texte(), std::string(iPerformateur), versOctets(iBinaire)});
}

void RegistreSignatures::supprimer(std::string_view iTable, std::string_view iPerformateur, const TexteJeton& iRole) {
    TRACE_INFO("Suppression dans la table {} : perf={} role={}", iTable, iPerformateur, iRole.texte());
    baseDe(iTable).executeEtCharge("DELETE FROM " + std::string(iTable) + " WHERE role = ? AND proprietaire = ?;",
                           {iRole.texte(), std::string(iPerformateur)});
}

}  // namespace olvex
