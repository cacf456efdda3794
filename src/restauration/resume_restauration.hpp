#pragma once
// The account of a finished restore.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commun/codec.hpp"

namespace olvex {

struct ResumeRestauration {
    // Absent where the restore does not count them (a whole folder, a replayed increment).
    std::optional<std::int64_t> fichiersRestaures;
    std::int64_t fichiersErreur = 0;
    // Bytes of the version's binaries written to the destination.
    std::int64_t octetsEcrits = 0;
    double duree = 0;
};

// {"fichiers_restaures", "fichiers_erreur", "octets_ecrits", "duree"}.
Json resumeVersJson(const ResumeRestauration& iResume);
std::vector<std::string> lignesResume(const ResumeRestauration& iResume);

}  // namespace olvex
