#pragma once
// The names of the owners and groups of archived files, so that a restore on another machine can
// look the owner up by name. Each id is looked up once per archive: the account database may be a
// network directory, and an archive holds many files of the same few owners.
#include <sys/types.h>

#include <string>
#include <unordered_map>

namespace olvex {

class NomsProprietaires {
public:
    // The account's name, or "" when the id has no entry on this machine (the id alone is kept).
    const std::string& utilisateur(uid_t iUid);
    const std::string& groupe(gid_t iGid);

private:
    std::unordered_map<uid_t, std::string> mUtilisateurs;
    std::unordered_map<gid_t, std::string> mGroupes;
};

}  // namespace olvex
