#pragma once
// Record formats: the %-style formats of the logging configuration translated into spdlog
// patterns, and the record fields the system adds.
#include <spdlog/formatter.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace olvex::traces {

// The spdlog pattern of a record format such as
// "%(asctime)s - %(levelname)-5s - %(correlation_id)s - %(message)s".
std::string traduireFormat(std::string_view iFormat);

// A record formatter for a pattern with the system's fields. `iCorrIdRequete` gives the
// server's current request identifier ("corrId"); without it that field is empty.
std::unique_ptr<spdlog::formatter> creerFormateur(const std::string& iMotif,
                                                  std::function<std::string()> iCorrIdRequete = {});

}  // namespace olvex::traces
