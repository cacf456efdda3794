#pragma once
// The owner and group a restored file gets, as GNU tar picks them: the account named in the
// archive when this machine knows that name (ids differ between machines, names are what the
// user means), else the id stored beside it.
#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace olvex {

struct ProprietaireRestaure {
    uid_t uid;
    gid_t gid;
    bool operator==(const ProprietaireRestaure&) const = default;
};

// An empty name stands for a member written without one.
ProprietaireRestaure proprietaireRestaure(std::string_view iNomUtilisateur, std::int64_t iUid,
                                          std::string_view iNomGroupe, std::int64_t iGid);

}  // namespace olvex
