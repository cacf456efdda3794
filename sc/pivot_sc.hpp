#pragma once
// The server as a relay for segments: it erasure-codes a packaged segment itself and stores
// its blocks on allocated targets over their WebSocket connection (the segment stays free until
// a version uses it), and it rebuilds a stored segment from its blocks for a restoring agent.
#include <string>

#include "commun/param_olvex.hpp"
#include "crypto/octets.hpp"
#include "reseau/service_http.hpp"
#include "reseau/websocket_service.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

// Time limit of one block stored on a target, seconds.
inline constexpr double kDelaiStockageBlocPivot = 60.0;
// Time limit of one block fetched from a target, seconds.
inline constexpr double kDelaiLectureBlocPivot = 30.0;
// Largest request body the server accepts: a relayed segment of the largest size arrives whole,
// grown by its packaging (zlib's worst case adds 0.03 %, encryption under 100 bytes) and framed
// with its request part; the 20 MiB default would refuse it.
inline constexpr std::int64_t kTailleMaxChargePivot = TAILLE_MAX_SEGMENTS + kMio;

// Request {"source", "format_chiffrement", "format_compression", "condensat_initial",
// "nombreBlocs", "parite"} and the packaged segment: the new segment's identifier. Raises
// `allocationEchecStockage` when a block could be stored on none of its targets.
std::string relayerSegment(ServeurGenerique& ioServeur, MagasinSC& ioMagasin, const AgentSC& iAgent,
                           const Json& iRequete, VueOctets iSegment);

// The packaged segment (compressed and encrypted, as the agent sent or coded it) rebuilt from
// the first blocks its targets hand out intact; `restaurationPasAssezDeBlocs` with fewer than k.
Octets reconstituerSegment(ServeurGenerique& ioServeur, MagasinSC& ioMagasin, const std::string& iCompte,
                           const std::string& iIdSegment);

class ServicePivotEnvoiSegment : public InterfaceServiceHTTP {
public:
    ServicePivotEnvoiSegment(ServeurGenerique& ioServeur, MagasinSC& ioMagasin);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    MagasinSC& mMagasin;
};

// The same relay for an agent connected to the server's WebSocket: the segment is the
// request's single blob.
class ServiceWsPivotEnvoiSegment : public InterfaceServiceWebSocket {
public:
    ServiceWsPivotEnvoiSegment(ServeurGenerique& ioServeur, MagasinSC& ioMagasin);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;

private:
    MagasinSC& mMagasin;
};

// Request {"id_binaire", "numero_seg"} or {"id_seg"}.
class ServicePivotRecupSegment : public InterfaceServiceHTTP {
public:
    ServicePivotRecupSegment(ServeurGenerique& ioServeur, MagasinSC& ioMagasin);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    MagasinSC& mMagasin;
};

}  // namespace olvex::sc
