/*
 * Gives typed access to the values of a result row and keeps text settings in the CleValeurTxt
 * table. The settings methods build on executeEtCharge, which each database class supplies, and
 * read their result through LigneSQL.
 */
#include "commun/base_sql.hpp"

namespace olvex {

std::string_view valeur(EntreesCV iEntree) {
    switch (iEntree) {
        case EntreesCV::clePubMaster: return "clePubMaster";
        case EntreesCV::pubChallengeRotationCleMaster: return "pubChallengeRotationCleMaster";
        case EntreesCV::secretChallengeRotationCleMaster: return "secretChallengeRotationCleMaster";
        case EntreesCV::urlLocaleRestMaster: return "urlLocaleRestMaster";
    }
    return "";
}

const ValeurSQL& LigneSQL::operator[](const std::string& iColonne) const {
    auto it = mColonnes.find(iColonne);
    if (it == mColonnes.end()) throw std::out_of_range("colonne absente : " + iColonne);
    return it->second;
}

// Bytes are taken as they are, without an encoding check, and the integer 42 gives "42". NULL and
// floating-point values throw.
std::string LigneSQL::texte(const std::string& iColonne) const {
    const auto& v = (*this)[iColonne];
    if (const auto* t = std::get_if<std::string>(&v)) return *t;
    if (const auto* o = std::get_if<std::vector<std::byte>>(&v))
        return std::string(reinterpret_cast<const char*>(o->data()), o->size());
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    throw std::invalid_argument("colonne non textuelle : " + iColonne);
}

// No conversion here: a column holding the text "42" throws std::bad_variant_access, as do NULL
// and floating-point values.
std::int64_t LigneSQL::entier(const std::string& iColonne) const { return std::get<std::int64_t>((*this)[iColonne]); }

std::vector<std::byte> LigneSQL::octets(const std::string& iColonne) const {
    const auto& v = (*this)[iColonne];
    if (const auto* t = std::get_if<std::string>(&v)) {
        const auto* d = reinterpret_cast<const std::byte*>(t->data());
        return {d, d + t->size()};
    }
    return std::get<std::vector<std::byte>>(v);
}

bool LigneSQL::estNul(const std::string& iColonne) const {
    return std::holds_alternative<std::nullptr_t>((*this)[iColonne]);
}

// A missing key and a NULL value both give nullopt, whereas an empty text comes back as a value.
std::optional<std::string> BaseSQL::lireCV(std::string_view iCle) {
    auto lignes = executeEtCharge("SELECT valeur FROM CleValeurTxt WHERE cle = ?", {std::string(iCle)});
    if (lignes.empty() || lignes.front().estNul("valeur")) return std::nullopt;
    return lignes.front().texte("valeur");
}

// The upsert replaces the value in one statement, so no separate read is needed to choose between
// inserting and updating.
void BaseSQL::enregistrerCV(std::string_view iCle, std::string_view iValeur) {
    executeEtCharge(
        "INSERT INTO CleValeurTxt (cle, valeur) VALUES (?, ?) ON CONFLICT (cle) DO UPDATE SET valeur = excluded.valeur",
        {std::string(iCle), std::string(iValeur)});
}

void BaseSQL::supprimerCV(std::string_view iCle) {
    executeEtCharge("DELETE FROM CleValeurTxt WHERE cle = ?", {std::string(iCle)});
}

}  // namespace olvex
