#pragma once
// Reading a version back: its composition (binaries, segments in order, and for each block
// where it lives with an order to hand it out) and the backup map the server keeps.
#include <string>

#include "reseau/service_http.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

// The segment as a restoring agent reads it: metadata and "blocs", one descriptor per block in
// block order ({"adresse", "port_stockage", "id_cible", "autorisation", "condensat", "taille"}).
// Raises ErreurEntree when the account holds no such segment.
Json decrireSegment(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, const std::string& iCompte,
                    const std::string& iIdSegment);

// The identifier of segment `iNumero` of a binary of the account.
std::string segmentDuBinaire(MagasinSC& ioMagasin, const std::string& iCompte, const std::string& iIdBinaire,
                             std::int64_t iNumero);

// Request {"nom_volume", "numero", "id_volume"}: the volume by its identifier when one is given,
// else by name; the last version when "numero" is null or absent.
Json composition(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, const std::string& iCompte,
                 const Json& iRequete);

class ServiceObtenirCompositionInstantane : public InterfaceServiceHTTP {
public:
    ServiceObtenirCompositionInstantane(ServeurGenerique& ioServeur, MagasinSC& ioMagasin);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    MagasinSC& mMagasin;
};

// The backup map kept with a version, as the agent sent it.
class ServiceObtenirCompagnonBase : public InterfaceServiceHTTP {
public:
    ServiceObtenirCompagnonBase(ServeurGenerique& ioServeur, MagasinSC& ioMagasin);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    MagasinSC& mMagasin;
};

}  // namespace olvex::sc
