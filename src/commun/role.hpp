#pragma once
// Identities under which parties act: the roles and the fixed performer names.
// They live here because the state database registers every role at start-up.
#include <array>
#include <optional>
#include <string_view>

namespace olvex {

enum class Role {
    utilisateur,
    cibleStockage,
    authoriteStockage,
    administrateur,
    orchestrateurSolvence,
    gestionnaireClient,
    client,
    serveur_liaison,
};

inline constexpr std::array<Role, 8> kTousLesRoles{
    Role::utilisateur,   Role::cibleStockage,      Role::authoriteStockage, Role::administrateur,
    Role::orchestrateurSolvence, Role::gestionnaireClient, Role::client,            Role::serveur_liaison,
};

constexpr std::string_view valeur(Role iRole) {
    switch (iRole) {
        case Role::utilisateur: return "Utilisateur";
        case Role::cibleStockage: return "Cible_Stockage";
        case Role::authoriteStockage: return "Authorite_Stockage";
        case Role::administrateur: return "Administrateur";
        case Role::orchestrateurSolvence: return "Orchestrateur_Solvence";
        case Role::gestionnaireClient: return "Gestionnaire_Clients";
        case Role::client: return "Client";
        case Role::serveur_liaison: return "Serveur_Liaison";
    }
    return "";
}

constexpr std::optional<Role> roleDepuisValeur(std::string_view iValeur) {
    for (Role r : kTousLesRoles)
        if (valeur(r) == iValeur) return r;
    return std::nullopt;
}

// Fixed performer names (short name PSM).
namespace PerformateursSM {
inline constexpr std::string_view SC = "serveur_central";
inline constexpr std::string_view SW = "serveur_websocket";
inline constexpr std::string_view AC = "autorite_cert";
inline constexpr std::string_view AD = "administrateur";
inline constexpr std::string_view SL = "serveur_liaison";
}  // namespace PerformateursSM
namespace PSM = PerformateursSM;

}  // namespace olvex
