#pragma once
// A grid server's store as the server itself opens it (its SQLite file, or its PostgreSQL
// database), for tests that read or change its records while it runs, as an operator's tool would.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commun/codec.hpp"
#include "crypto/jeton_jws.hpp"
#include "magasin_sc.hpp"

namespace olvex::test {

inline std::vector<LigneSQL> requeteMagasin(const std::filesystem::path& iDossierSC, std::string_view iSql,
                                            const std::vector<ValeurSQL>& iParametres = {}) {
    sc::MagasinSC magasin(iDossierSC);
    return magasin.base().executeEtCharge(iSql, iParametres);
}

// The rows as JSON objects; parameters are JSON texts, integers or null.
inline Json requeteMagasinJson(const std::filesystem::path& iDossierSC, std::string_view iSql,
                               const Json& iParametres = Json::array()) {
    std::vector<ValeurSQL> parametres;
    for (const auto& p : iParametres) {
        if (p.is_string()) parametres.emplace_back(p.get<std::string>());
        else if (p.is_number_integer()) parametres.emplace_back(p.get<std::int64_t>());
        else parametres.emplace_back(nullptr);
    }
    Json oLignes = Json::array();
    for (const auto& ligne : requeteMagasin(iDossierSC, iSql, parametres)) {
        Json objet = Json::object();
        for (const auto& [nom, valeur] : ligne.colonnes()) {
            if (std::holds_alternative<std::nullptr_t>(valeur)) objet[nom] = nullptr;
            else if (const auto* i = std::get_if<std::int64_t>(&valeur)) objet[nom] = *i;
            else if (const auto* d = std::get_if<double>(&valeur)) objet[nom] = *d;
            else objet[nom] = ligne.texte(nom);
        }
        oLignes.push_back(std::move(objet));
    }
    return oLignes;
}

// Statements without parameters, in one transaction.
inline void modifierMagasin(const std::filesystem::path& iDossierSC, const std::string& iScript) {
    sc::MagasinSC magasin(iDossierSC);
    magasin.base().enTransaction([&] { magasin.base().executerScript(iScript); });
}

// A block's file name on a target's disk: the hexadecimal form of its base64url identifier.
inline std::string nomFichierBloc(const std::string& iCondensat) {
    static constexpr char kChiffres[] = "0123456789abcdef";
    std::string oNom;
    for (unsigned char c : decoderBase64Url(iCondensat)) {
        oNom += kChiffres[c >> 4];
        oNom += kChiffres[c & 0xf];
    }
    return oNom;
}

}  // namespace olvex::test
