#pragma once
// Registration of a backup version: every proof of storage is verified with its target's key
// before the version, its binaries, segments and blocks are recorded (the volume is created
// with its first version). Segments relayed by the server stay free until a version uses them.
#include <optional>

#include "crypto/octets.hpp"
#include "reseau/service_http.hpp"
#include "autorisations_sc.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

// The proofs of a segment described by an agent ({"condensat", "taille", "quantite_parite",
// "preuves_blocs", ...}), each checked as a registration checks it; raises the first failure.
std::vector<PreuveVerifiee> verifierPreuvesSegment(const ServeurGenerique& iServeur, MagasinSC& ioMagasin,
                                                   const std::string& iCompte, const Json& iSegment);

// {"id_volume", "nom_volume", "numero", "horodatage"}: the new version's number is the next one
// of the volume, 0 for the first.
Json enregistrerVersion(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, const AgentSC& iAgent,
                        const Json& iRequete, std::optional<VueOctets> iStatistiques,
                        std::optional<VueOctets> iCompagnonBase);

// [{"id", "condensat", "taille"}] of the agent's segments that no version uses yet, oldest first.
Json segmentsLibres(MagasinSC& ioMagasin, const AgentSC& iAgent);

class ServiceEnregistrerMetadonnees : public InterfaceServiceHTTP {
public:
    ServiceEnregistrerMetadonnees(ServeurGenerique& ioServeur, MagasinSC& ioMagasin);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    MagasinSC& mMagasin;
};

class ServiceListerSegmentsLibres : public InterfaceServiceHTTP {
public:
    ServiceListerSegmentsLibres(ServeurGenerique& ioServeur, MagasinSC& ioMagasin);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    MagasinSC& mMagasin;
};

}  // namespace olvex::sc
