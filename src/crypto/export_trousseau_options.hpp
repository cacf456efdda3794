#pragma once
// The keyring choices offered when an agent is linked: options of the command line, or the
// request of the local linking page.
//
// The options are not catalogue entries: the parser writes what it receives into a
// `ChoixTrousseau` that outlives it. The keyring text is deliberately kept out of the
// `Configuration`, whose values are traced.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "commun/base_etat.hpp"
#include "commun/codec.hpp"
#include "crypto/trousseau.hpp"

namespace olvex {

struct ChoixTrousseau {
    bool conserver = false;                   // --conserverTrousseau
    std::optional<std::string> importerHtml;  // --importerTrousseauHtml: path of a page
    std::optional<std::string> importerTxt;   // --importerTrousseauTxt: export form (secret)
    std::optional<std::string> generer;       // --genererTrousseau: path of the new page
};

// Declares the group of keyring options on the parser, exactly one of them required (zero or two
// make a usage error). `--conserverTrousseau` exists only when a keyring is already stored.
std::shared_ptr<const ChoixTrousseau> ajouterOptionsTrousseau(CLI::App& ioParseur, bool iTrousseauExistant);

// The keyring the options ask for, by the first option set: imported from a page, imported from
// its text, generated into a page (then checked to be importable), or the stored one kept
// (`conserver`: the keyring of the state database, "Trousseau inexistant" when there is none).
// Nothing is stored here; the caller stores the keyring it gets.
Trousseau gererTrousseauCli(const ChoixTrousseau& iChoix, std::string_view iNomUtilisateur, BaseEtat& ioBase);

struct TrousseauWebgui {
    Trousseau trousseau;
    std::optional<std::string> html;  // the page of a keyring generated here, to offer the user
};

// From the `trousseau` field of the linking page's request: absent generates a new keyring and
// its page (not written to disk); {"type": "html", "valeur": page} or {"type": "txt",
// "valeur": export form} import one, surrounding blanks ignored.
TrousseauWebgui gererTrousseauWebgui(std::string_view iNomUtilisateur, const std::optional<Json>& iRequete);

}  // namespace olvex
