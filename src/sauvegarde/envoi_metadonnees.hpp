#pragma once
// Registration of a backed-up version with the central server, and the list of the segments it
// keeps that no version references (those an interrupted attempt left behind).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commun/codec.hpp"
#include "crypto/octets.hpp"
#include "sauvegarde/meta_binaire.hpp"
#include "sauvegarde/mode_sauvegarde.hpp"

namespace olvex {

struct DemandeEnregistrement {
    std::string nomVolume;
    ModeSauvegarde mode = ModeSauvegarde::tar_incremental;
    std::vector<MetaBinaire> principaux;
    std::vector<MetaBinaire> compagnons;
    // The backup map's bytes, sent in the clear with the registration instead of as companions.
    std::optional<Octets> compagnonBase;
    std::optional<Json> statistiques;
    bool erreursPartielles = false;
    std::string idOperation;
    // -1 when the volume has no version yet.
    std::int64_t numDernierInstantane = -1;
};

class EnvoiMetadonnees {
public:
    // The central server's answer ("numero": the new version's number).
    static Json executer(const DemandeEnregistrement& iDemande, const std::string& iServeurCentral,
                         const std::string& iJetonSc, const std::string& iIdAgent);
    // The JSON part "Requete" of the registration.
    static Json requete(const DemandeEnregistrement& iDemande, const std::string& iIdAgent);
};

// [{"id", "condensat", …}] of the agent's segments that no version references.
Json listerSegmentsLibres(const std::string& iServeurCentral, const std::string& iJetonSc, const std::string& iIdAgent);

// The segments the agent sent itself in an interrupted attempt (descriptions with their proofs):
// the compact JSON text of each one the central server still vouches for and keeps for this
// attempt.
std::set<std::string> reserverSegmentsLibres(const std::string& iServeurCentral, const std::string& iJetonSc,
                                             const std::string& iIdAgent, const std::vector<Json>& iSegments);

}  // namespace olvex
