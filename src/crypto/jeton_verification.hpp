#pragma once
// Checking a received token before a call is served. Every failure is an ErreurSecurite (or
// one of its subclasses), and none of them keeps the token.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commun/codec.hpp"
#include "crypto/jeton_modele.hpp"

namespace olvex {

class RegistreSignatures;

// Checks a caller may switch off (the auto-configuration check reads an unsigned view).
struct OptionsVerifJeton {
    bool verifierSignature = true;
    bool verifierDestinataire = true;
    bool verifierExpiration = true;
    bool verifierDateEmission = false;
};

// The verified claims. The key is `iClePublique` (PEM) when given, else the registry's public
// key for the token's (issuer, role). An empty `iRessourcesAttendues` accepts any resources.
Json verifierJetonVorlane(std::string_view iJeton, std::string_view iDestinataireAttendu,
                          const RegistreSignatures* iRegistre, const std::vector<TexteJeton>& iRolesAcceptes,
                          const std::vector<TexteJeton>& iRessourcesAttendues,
                          const std::vector<std::string>& iAlgosAcceptes = kDefautAlgosVerif,
                          std::optional<std::string_view> iClePublique = std::nullopt,
                          const OptionsVerifJeton& iOptions = {});

// As above, and the token must act on behalf of `iDelegueAttendu`.
Json verifierJetonDelegue(std::string_view iJeton, std::string_view iDestinataireAttendu,
                          const RegistreSignatures* iRegistre, const std::vector<TexteJeton>& iRolesAcceptes,
                          const std::vector<TexteJeton>& iRessourcesAttendues,
                          const std::vector<std::string>& iAlgosAcceptes,
                          std::optional<std::string_view> iClePublique, const OptionsVerifJeton& iOptions,
                          std::string_view iDelegueAttendu);

}  // namespace olvex
