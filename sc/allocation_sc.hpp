#pragma once
// Allocation of storage targets to the blocks of one segment: m distinct connected targets
// with room for the blocks, spare targets as alternatives, one fresh allocation group per
// segment, one storage order per block; the account's quota is enforced first.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "reseau/service_http.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

// Spare targets offered to each block after its primary one.
inline constexpr std::size_t kMaxAlternatives = 3;

struct BlocDemande {
    std::string condensat;
    std::int64_t taille = 0;
};

struct CibleAllouee {
    std::string id;
    std::string adresse;
    std::int64_t port = 0;

    Json versJson() const;
};

struct AllocationBloc {
    std::string condensat;
    std::int64_t taille = 0;
    // Primary first, then the alternatives.
    std::vector<CibleAllouee> cibles;
    std::string autorisation;
};

struct Allocation {
    std::string groupe;
    std::vector<AllocationBloc> blocs;
};

// Raises `allocationCibleDepasseQuotas` (public "infos_ut": {"quota", "demande"}) when the
// account's stored and pending bytes plus the request exceed its quota, and
// `allocationPasAssezDeCibles` / `allocationBlocTropGros` when fewer than m targets can take
// the blocks. The agent `iSource` never receives its own blocks.
Allocation allouerBlocs(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, const std::string& iCompte,
                        const std::string& iSource, const std::vector<BlocDemande>& iBlocs);

// Checks that the account's quota has room for iDemande more bytes (raising
// `allocationCibleDepasseQuotas` as allouerBlocs does) and runs iEnregistrer, which records the
// allocations, in the same transaction: no other writer of the store, thread or process, spends
// the same room between the check and the record.
void dansQuota(MagasinSC& ioMagasin, const std::string& iCompte, std::int64_t iDemande,
               const std::function<void()>& iEnregistrer);

// Bytes the account holds in registered or relayed segments, plus those of unexpired
// allocations not yet registered.
std::int64_t consommationCompte(MagasinSC& ioMagasin, const std::string& iCompte);

// The allocated blocks of an account are registered: they no longer count as pending.
void solderAllocations(MagasinSC& ioMagasin, const std::string& iCompte, const std::vector<std::string>& iCondensats);

class ServiceObtenirCible : public InterfaceServiceHTTP {
public:
    ServiceObtenirCible(ServeurGenerique& ioServeur, MagasinSC& ioMagasin);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    MagasinSC& mMagasin;
};

// A request's "source" names the caller or nothing: an agent acts for itself only.
void assertSourceAppelant(const Json& iSource, const std::string& iPerformateur);

}  // namespace olvex::sc
