#pragma once
// The last map this agent registered for a backup name, kept beside the other maps. The next
// backup of that name reads it instead of fetching the companion from the targets, once its
// bytes are shown to be those the previous version records: the same length, and each cut of
// it the digest of the companion's segment at that place. A copy that differs in any way is
// never used.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commun/codec.hpp"

namespace olvex {

class CarteLocale {
public:
    static std::filesystem::path cheminPour(std::string_view iNomVolume);

    // Replaces the copy, readable by its owner only.
    static void enregistrer(std::string_view iNomVolume, std::string_view iTexte);
    // The copy's text when it is the companion described by `iMetaCompagnon` (its "taille" and
    // "segments", each with its "condensat") cut into segments of `iTailleSegments` bytes; none
    // otherwise, the reason traced.
    static std::optional<std::string> lireConforme(std::string_view iNomVolume, const Json& iMetaCompagnon,
                                                   std::size_t iTailleSegments);
    // Whether the text, cut into segments of `iTailleSegments` bytes, is that companion.
    static bool conforme(std::string_view iTexte, const Json& iMetaCompagnon, std::size_t iTailleSegments);
};

}  // namespace olvex
