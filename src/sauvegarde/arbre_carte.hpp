#pragma once
// The packed tree of a map's existing paths, sent when a version's contents are explored: a
// JSON object in which each folder name maps to the object of its contents and each file name
// to 0, serialised compactly, compressed with zlib (level 9) and encoded in standard base64.
#include <string>
#include <string_view>
#include <vector>

#include "commun/codec.hpp"

namespace olvex {

// Files of "modifies", "conserves", "introduits" ("chemin") then "deplaces" ("chemin_act"),
// in that order.
Json transformerEnArbre(const Json& iCarte);
std::string conditionnementCarte(const Json& iCarte);
// Raises `ErreurEntree` when the text is not a packed tree.
Json deconditionnerCarte(std::string_view iTexte);
// Appends the path of every file of the tree, names joined with "/" after the prefix, in the
// tree's order.
void linerariserArbre(std::vector<std::string>& oChemins, const std::string& iPrefixe, const Json& iArbre);
std::vector<std::string> extraireChemins(const Json& iCarte);

}  // namespace olvex
