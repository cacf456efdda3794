#pragma once
// Configuration rules for the agents: set per account or per agent, merged for one agent (its
// own rules win), the installation's private entries never stored nor sent.
#include <string>

#include "commun/codec.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

enum class PorteeRegle { compte, agent };

// Checks that the entry is a known, non-private parameter and that the value has its type.
void definirRegle(MagasinSC& ioMagasin, PorteeRegle iPortee, const std::string& iSujet, const std::string& iCle,
                  const Json& iValeur);
// Removes a rule; nothing happens when there is none.
void supprimerRegle(MagasinSC& ioMagasin, PorteeRegle iPortee, const std::string& iSujet, const std::string& iCle);

// The account's rules overridden by the agent's, without any private entry.
Json reglesFusionnees(MagasinSC& ioMagasin, const std::string& iCompte, const std::string& iIdAgent);

// Every rule: [{"portee", "sujet", "cle", "valeur"}].
Json toutesLesRegles(MagasinSC& ioMagasin);

}  // namespace olvex::sc
