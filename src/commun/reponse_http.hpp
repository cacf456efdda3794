#pragma once
// An HTTP response as the framework sends it and as the client receives it.
#include <string>
#include <utility>
#include <vector>

namespace olvex {

struct ReponseHttp {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> entetes;
    std::string corps;

    // Header lookup without regard to case; empty when absent.
    std::string entete(std::string_view iNom) const;
};

}  // namespace olvex
