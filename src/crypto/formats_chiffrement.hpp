#pragma once
// The encryption formats; a format's value is written into segment metadata
// ("format_chiffrement") and is the parameter `algoChiffrement`.
#include <optional>
#include <string_view>

namespace olvex {

enum class FormatsChiffrement { fernetBin, naclBoxBin, naclBoxBinIndirect };

std::string_view valeur(FormatsChiffrement iFormat);
std::optional<FormatsChiffrement> formatDepuisTexte(std::string_view iTexte);
bool formatSupporte(std::string_view iTexte);
// The NaCl formats: a box from the sender's key pair to a recipient's public key.
bool estAsymetrique(FormatsChiffrement iFormat);

}  // namespace olvex
