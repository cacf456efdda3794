#pragma once
// The vocabulary of signed tokens: claim names, resources that are not service paths,
// algorithms and the way enumeration members and texts meet in a claim.
#include <string>
#include <string_view>
#include <vector>

#include "commun/codec.hpp"
#include "commun/role.hpp"

namespace olvex {

// Claim names.
namespace CleJetons {
inline constexpr std::string_view performateur = "iss";
inline constexpr std::string_view role = "role";
inline constexpr std::string_view destinataire = "aud";
inline constexpr std::string_view ressource = "sub";
inline constexpr std::string_view expiration = "exp";
inline constexpr std::string_view dateEmission = "iat";
inline constexpr std::string_view version = "vers";
inline constexpr std::string_view delegue = "prn";
inline constexpr std::string_view condensatBloc = "cBloc";
inline constexpr std::string_view tailleBloc = "tBloc";
inline constexpr std::string_view urlIlot = "urlIlot";
inline constexpr std::string_view groupeAlloc = "grpAlloc";
inline constexpr std::string_view restrictionVolume = "restrVol";
}  // namespace CleJetons

// Resources that are not service paths.
namespace RessourcesJetons {
inline constexpr std::string_view preuve_stockage = "preuve_stockage";
inline constexpr std::string_view preuve_idendite = "preuve_identite";
inline constexpr std::string_view websocketSC = "websocket_sc";
}  // namespace RessourcesJetons

inline constexpr std::string_view kDefautAlgoEnc = "ES256";
// Verification accepts nothing else.
inline const std::vector<std::string> kDefautAlgosVerif{"ES256"};

// Longest token verification reads; HTTP callers are limited further by their header parser.
inline constexpr std::size_t kTailleMaxJeton = 4096;

inline const Json kJetonMinimal{{"iss", ""}, {"role", ""}};

// A claim value given as an enumeration member or as its text.
class TexteJeton {
public:
    TexteJeton(Role iRole) : mTexte(valeur(iRole)) {}
    TexteJeton(std::string_view iTexte) : mTexte(iTexte) {}
    TexteJeton(const char* iTexte) : mTexte(iTexte) {}
    TexteJeton(std::string iTexte) : mTexte(std::move(iTexte)) {}

    const std::string& texte() const { return mTexte; }

private:
    std::string mTexte;
};

// The texts of the members, in order, as a JSON array.
inline Json versListeJson(const std::vector<TexteJeton>& iMembres) {
    Json oListe = Json::array();
    for (const auto& membre : iMembres) oListe.push_back(membre.texte());
    return oListe;
}

}  // namespace olvex
