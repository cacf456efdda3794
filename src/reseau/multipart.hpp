#pragma once
// Reading multipart/form-data request bodies.
//
// The reader is strict: the body must start with its first delimiter and end with the close
// delimiter, every part has a form-data Content-Disposition with a name, names are unique, and
// the part headers are bounded. Anything else is an input error, never a partial result, so
// that no two readers of the same body can disagree on its parts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvex {

inline constexpr std::size_t kMaxPartiesMultipart = 64;
// Header section of one part, its final empty line included.
inline constexpr std::size_t kTailleMaxEntetesPartie = 8192;
inline constexpr std::size_t kMaxEntetesPartie = 16;
inline constexpr std::size_t kTailleMaxFrontiere = 70;

struct PartieMultipart {
    std::string nom;
    std::optional<std::string> nomFichier;
    std::optional<std::string> typeContenu;
    // A view into the body that was read: valid as long as the body.
    std::string_view contenu;
};

// The boundary of a "multipart/form-data" content type; absent for any other type. A
// multipart/form-data type whose boundary is missing or invalid is an input error.
std::optional<std::string> frontiereMultipart(std::string_view iTypeContenu);

// The parts of the body, in order. Raises ErreurEntree (argumentInvalide) on any deviation.
std::vector<PartieMultipart> analyserMultipart(std::string_view iCorps, std::string_view iFrontiere);

}  // namespace olvex
