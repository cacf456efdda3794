#pragma once
// The file records of a backup map: change categories and file descriptors.
//
// Paths inside a map are texts with "/" as separator, relative to the backed-up folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commun/codec.hpp"

namespace olvex {

// The categories of change of a file between two versions; each is also the map key of its array.
enum class TransitionsSauvegarde { deplaces, effaces, modifies, conserves, introduits, exclus, en_erreur };
using TSav = TransitionsSauvegarde;

inline constexpr TransitionsSauvegarde kToutesTransitions[] = {
    TSav::deplaces, TSav::effaces, TSav::modifies, TSav::conserves, TSav::introduits, TSav::exclus, TSav::en_erreur};

std::string_view valeur(TransitionsSauvegarde iTransition);
// Raises `ErreurEntree` for a text that names no category.
TransitionsSauvegarde transitionDepuisValeur(std::string_view iValeur);

struct DescripteurFichier {
    std::string condensat;
    std::int64_t taille = 0;
    std::string chemin;
    Json meta = Json::object();

    // {"condensat", "taille", "chemin", ["meta"]} without the excluded keys; "meta" only when not empty.
    Json versDict(const std::vector<std::string>& iClesExclues = {}) const;
};

// A file that physically exists in a version, with where its content is stored.
struct FichierExistant : DescripteurFichier {
    // The increment whose binaries hold the content, and the binary's index within it.
    std::int64_t ipr = 0;
    std::int64_t ibin = 0;

    // From an entry of any category: the "_act" fields stand in for the plain ones; an entry
    // of an old map without "ibin" reads as 0.
    static FichierExistant depuisCarte(const Json& iEntree);
    Json versDict(const std::vector<std::string>& iClesExclues = {}) const;
};

// A path already classified by the traversal.
struct FichierTraite {
    std::string chemin;
    std::optional<std::string> idExt;
    TransitionsSauvegarde transition;
};

// A file chosen for a selective restore.
struct FichierSelectionne {
    std::string condensat;
    std::filesystem::path destination;
};

}  // namespace olvex
