#pragma once
// Windows shortcut files (".lnk"), read and written here rather than through the shell's
// objects, so that the start-up integration can be checked on any system. Only what the
// start-up shortcut needs is written: the target, its arguments, a description, the window style.
// Reading takes the target from the link information that Windows writes into every shortcut to
// a file (local path, or network share and path below it).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace olvex {

struct Raccourci {
    // A Windows path; forward slashes are written as backslashes.
    std::string cible;
    std::string arguments;
    std::string description;
    std::uint32_t styleFenetre = 0;
};

std::string encoderRaccourci(const Raccourci& iRaccourci);
// Raises ErreurTraitement "Raccourci Windows invalide" for bytes that are not a shortcut, or one
// that names no target path.
Raccourci decoderRaccourci(std::string_view iOctets);

// The target path of the shortcut.
std::string extraireCheminLnk(const std::filesystem::path& iRaccourci);
// Creates or replaces the shortcut; window style 0.
void creerRaccourci(std::string_view iCible, const std::filesystem::path& iRaccourci, std::string_view iArguments = "",
                    std::string_view iDescription = "");

}  // namespace olvex
