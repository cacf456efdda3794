/*
 * Turns timestamps, sizes and delays into text for display. A timestamp is parsed by a regular
 * expression, reduced to UTC seconds through joursDepuisEpoque and the offset it carries, then
 * expanded again in the local zone; the microseconds bypass that arithmetic and are printed as
 * read. Input that has the wrong form or an out-of-range field ends in horodatageInvalide, which
 * throws.
 */
#include "commun/formatter.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <regex>

#include "commun/probleme.hpp"

namespace olvex {
namespace {

[[noreturn]] void horodatageInvalide(std::string_view iHorodatage) {
    throw ErreurEntree({.titre = "Horodatage invalide",
                        .details = "L'horodatage doit avoir la forme AAAA-MM-JJTHH:MM:SS.ffffff+HH:MM.",
                        .publiques = Json{{"horodatage", iHorodatage}},
                        .specialisation = CodeErreur::argumentInvalide});
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long joursDepuisEpoque(long long iAnnee, unsigned iMois, unsigned iJour) {
    // Years are counted from March, so that the leap day falls at the end: January and February
    // belong to the year before. 1970-01-01 gives year 1969, era 4, year of era 369 and day of
    // year 306, hence 584388 + 135080 - 719468 = 0.
    iAnnee -= iMois <= 2;
    // Rounds down for negative years too, which keeps anneeEre between 0 and 399: January of year
    // 0 becomes year -1, era -1, year of era 399.
    const long long ere = (iAnnee >= 0 ? iAnnee : iAnnee - 399) / 400;
    const unsigned anneeEre = static_cast<unsigned>(iAnnee - ere * 400);
    // Five months from March on total 153 days (31, 30, 31, 30, 31), and the integer division
    // spreads them correctly: 1 April gives (153 + 2) / 5 = 31.
    const unsigned jourAnnee = (153 * (iMois > 2 ? iMois - 3 : iMois + 9) + 2) / 5 + iJour - 1;
    const unsigned jourEre = anneeEre * 365 + anneeEre / 4 - anneeEre / 100 + jourAnnee;
    return ere * 146097 + static_cast<long long>(jourEre) - 719468;
}

}  // namespace

std::string Formatter::horodatage(std::string_view iHorodatage) {
    static const std::regex kForme(
        R"((\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6}))?(Z|([+-])(\d{2}):?(\d{2})))");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(iHorodatage.begin(), iHorodatage.end(), m, kForme)) horodatageInvalide(iHorodatage);
    auto entier = [&](int i) { return std::stoi(m[i].str()); };
    const int annee = entier(1), mois = entier(2), jour = entier(3), heure = entier(4), minute = entier(5),
              seconde = entier(6);
    if (mois < 1 || mois > 12 || jour < 1 || jour > 31 || heure > 23 || minute > 59 || seconde > 59)
        horodatageInvalide(iHorodatage);
    std::string fraction = m[7].matched ? m[7].str() : "";
    // Pads on the right, since the digits are a decimal fraction: ".5" becomes 500000
    // microseconds, and a missing fraction becomes 0.
    fraction.resize(6, '0');
    const int microsecondes = std::stoi(fraction);
    // The offset is what local time has over UTC, so it is subtracted below: 12:00+02:00 gives
    // 7200 seconds and 10:00 UTC.
    long long decalage = 0;
    if (m[8].str() != "Z") {
        decalage = (entier(10) * 60LL + entier(11)) * 60;
        if (m[9].str() == "-") decalage = -decalage;
    }
    const long long utc =
        joursDepuisEpoque(annee, static_cast<unsigned>(mois), static_cast<unsigned>(jour)) * 86400 + heure * 3600LL +
        minute * 60LL + seconde - decalage;

    const auto instant = static_cast<std::time_t>(utc);
    std::tm local{};
#if defined(_WIN32)
    if (localtime_s(&local, &instant) != 0) horodatageInvalide(iHorodatage);
    // This platform's tm has no offset field. Reading the local fields back as if they were UTC
    // overshoots the real instant by exactly the local offset.
    const long long decalageLocal = static_cast<long long>(_mkgmtime(&local)) - utc;
#else
    if (!localtime_r(&instant, &local)) horodatageInvalide(iHorodatage);
    const long long decalageLocal = local.tm_gmtoff;
#endif
    // The sign is written apart, so hours and minutes come from the absolute value: -12600 seconds
    // gives "-", 3 and 30, thus -03:30.
    const char signe = decalageLocal < 0 ? '-' : '+';
    const long long absolu = decalageLocal < 0 ? -decalageLocal : decalageLocal;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}{:02}:{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, microsecondes,
                       signe, absolu / 3600, absolu % 3600 / 60);
}

std::string Formatter::toh(double iQuantite, std::string_view iSuffixe) {
    for (std::string_view prefixe : {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi"}) {
        // The absolute value makes negative sizes scale as well. 1536 fails the first test, is
        // divided once and comes out as "1.5 Kio".
        if (std::fabs(iQuantite) < 1024.0) return fmt::format("{:3.1f} {}{}", iQuantite, prefixe, iSuffixe);
        iQuantite /= 1024.0;
    }
    return fmt::format("{:.1f} Yi{}", iQuantite, iSuffixe);
}

}  // namespace olvex

namespace olvex {

std::string Formatter::heureDans(std::chrono::duration<double> iDelai) {
    // The cast drops what is finer than the clock's tick; without it the sum would have a
    // floating-point time type that to_time_t does not accept.
    const auto instant = std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(iDelai);
    const std::time_t t = std::chrono::system_clock::to_time_t(instant);
    std::tm local{};
    localtime_r(&t, &local);
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace olvex
