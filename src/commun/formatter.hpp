#pragma once
// Formatting helpers for what the user reads.
#include <chrono>
#include <string>
#include <string_view>

namespace olvex {

class Formatter {
public:
    // A timestamp "YYYY-MM-DDTHH:MM:SS[.ffffff]±HH:MM" (as the central server sends it; "Z" and
    // "±HHMM" accepted) given back in the local time zone, with microseconds and UTC offset.
    static std::string horodatage(std::string_view iHorodatage);
    // A size with binary prefixes: "1.5 Kio", "8.0 Mio", "1023.0 o".
    static std::string toh(double iQuantite, std::string_view iSuffixe = "o");
    // The local time of day after that delay, "HH:MM:SS": when a retry will happen.
    static std::string heureDans(std::chrono::duration<double> iDelai);
};

}  // namespace olvex
