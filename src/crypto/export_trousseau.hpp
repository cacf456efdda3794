#pragma once
// The keyring handed to its user: a self-contained HTML page showing the keyring's export form as
// text and as a QR code, and the way back from such a page (or from the text) to a keyring.
//
// The page puts the keyring text inside its first "<code>" element; a master page also puts the
// public key's export form inside the element opened by exactly `<code id="cle_pub">`. Pages are
// written owner-only where the system allows it: they hold the key.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/trousseau.hpp"

namespace olvex {

inline constexpr std::string_view kBaliseTrousseau = "<code>";
inline constexpr std::string_view kBaliseClePub = "<code id=\"cle_pub\">";
inline constexpr std::string_view kBaliseFin = "</code>";

// The page of a user keyring (`iTexteTrousseau`: its export form), written to the destination
// when one is given.
std::string trousseauVersHtml(std::string_view iNomUtilisateur, std::string_view iTexteTrousseau,
                              const std::optional<std::filesystem::path>& iDestination = std::nullopt);
// The page of a master keyring: its export form and its public key's export form.
std::string trousseauMasterVersHtml(std::string_view iNomUtilisateur, const Trousseau& iTrousseau,
                                    const std::optional<std::filesystem::path>& iDestination = std::nullopt);

// The text between the first "<code>" and the next "</code>"; `ErreurEntree` when the page has
// no such element.
std::string extrationTrousseauHtml(std::string_view iHtml);
// The text between the first `<code id="cle_pub">` and the next "</code>"; `ErreurEntree` when
// the page has no such element.
std::string extractionClePubTrousseauHtml(std::string_view iHtml);
// The keyring text of the page at that path (UTF-8).
std::string importTrousseauHtml(const std::filesystem::path& iChemin);

// A keyring filled from its export form; a text that holds no key is an `ErreurEntree`.
Trousseau trousseauDepuisExport(std::string_view iExport);

// A new keyring with one random key, its page written to the path (missing folders created).
Trousseau genererTrousseauUtilisateur(std::string_view iNomUtilisateur, const std::filesystem::path& iChemin);
// Reads the page back: it must yield exactly the keyring text, else `trousseauGenNonImportable`.
void verifierTrousseauImportable(const std::filesystem::path& iChemin, std::string_view iTexteTrousseau);
// The same check on a page held in memory.
void verifierHtmlImportable(std::string_view iHtml, std::string_view iTexteTrousseau);

}  // namespace olvex
