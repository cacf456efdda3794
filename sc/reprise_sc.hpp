#pragma once
// What an interrupted backup may still use when it is run again: a segment it sent itself is
// reusable while the server can verify its proofs and still holds each of its blocks for the
// account (its allocation has not been given up by the clean-up). Reserving such segments
// renews their allocations, so that the clean-up leaves them to the new attempt.
#include <string>
#include <vector>

#include "reseau/service_http.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

// Inside the registration's transaction: raises ErreurTraitement (`allocationEchecStockage`)
// when one of the blocks is no longer held for the account.
void assertBlocsDetenus(MagasinSC& ioMagasin, const std::string& iCompte, const std::vector<std::string>& iCondensats);

// Request {"source", "segments": [segment descriptions with "preuves_blocs"]}; answers
// {"reserves": [boolean per segment, in order]}.
Json reserverSegments(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, const AgentSC& iAgent,
                      const Json& iRequete);

class ServiceReserverSegmentsLibres : public InterfaceServiceHTTP {
public:
    ServiceReserverSegmentsLibres(ServeurGenerique& ioServeur, MagasinSC& ioMagasin);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    MagasinSC& mMagasin;
};

}  // namespace olvex::sc
