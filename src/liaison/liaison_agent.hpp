#pragma once
// Linking an installed agent to a user's account with a linking code: the user key registered
// with the central server, the agent's identity, keys and parameters stored, its relay script,
// its storage share when the server asks for one, and its start-up registration.
#include <memory>
#include <optional>
#include <string>

#include "commun/affichage.hpp"
#include "commun/base_etat.hpp"
#include "commun/configuration.hpp"
#include "crypto/export_trousseau_options.hpp"

namespace olvex {

inline constexpr double kDelaiAppelLiaison = 5.0;

struct DemandeLiaison {
    std::string code;
    bool confCentrale = true;
    bool installerService = true;
    bool redirectionTraces = false;
    // The local linking page: the keyring comes from its request; otherwise from the options.
    bool fluxWeb = false;
    std::shared_ptr<const ChoixTrousseau> choixTrousseau;
    std::optional<Json> requeteTrousseau;
    // Empty: no check.
    std::string clePubMasterAttendue;
};

// "wss" in place of the scheme of an "https" URL, followed by "/ws".
std::string urlWebsocketDepuis(std::string_view iUrlSC);

// Runs every step in order, reporting progress on the channel; the persisted values are
// reloaded into `ioConfig`. Returns {"trousseau": the page of a keyring generated in the web
// flow, or absent, "id": the agent id, "cle_pub_master"}.
Json traitementLiaisonAgent(const DemandeLiaison& iDemande, Configuration& ioConfig, BaseEtat& ioBase, Canal& ioCanal);

}  // namespace olvex
