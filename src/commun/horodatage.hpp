#pragma once
// Instants written as text for peers and pages.
#include <ctime>
#include <string>

namespace olvex {

// "YYYY-MM-DDTHH:MM:SS+00:00": the instant in UTC.
inline std::string dateIsoUtc(std::time_t iInstant = std::time(nullptr)) {
    std::tm utc{};
    gmtime_r(&iInstant, &utc);
    char texte[32];
    std::strftime(texte, sizeof texte, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
    return texte;
}

}  // namespace olvex
