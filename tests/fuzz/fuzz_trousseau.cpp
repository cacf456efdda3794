// libFuzzer target: the keyring's text forms, as the state database, the user (export form), a
// keyring page or the linking page's request hand them in.
//
// Input: one mode byte then the text: 'l' a database line, 'e' an export form, 'h' a keyring
// page, anything else a linking page request (JSON). A refusal must be an ErreurEntree (the
// request's own checks may add others of the model); a keyring that loads must give back the
// same key, version and timestamp through each of its forms.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commun/codec.hpp"
#include "commun/probleme.hpp"
#include "crypto/export_trousseau.hpp"
#include "crypto/export_trousseau_options.hpp"
#include "crypto/trousseau.hpp"
#include "outils_fuzz.hpp"

using olvex::fuzz::exiger;

namespace {

void verifierFormes(const olvex::Trousseau& iTrousseau) {
    exiger(iTrousseau.possedeAuMoinsUneCle());
    const std::string ligne = iTrousseau.serialiserBase();

    olvex::Trousseau depuisLigne;
    depuisLigne.remplirDepuisBase(ligne);
    exiger(depuisLigne.cleRacine() == iTrousseau.cleRacine());
    exiger(depuisLigne.version() == iTrousseau.version());
    exiger(depuisLigne.serialiserBase() == ligne);

    const std::string texte = iTrousseau.serialiserExport();
    const auto depuisExport = olvex::trousseauDepuisExport(texte);
    exiger(depuisExport.serialiserBase() == ligne);
    exiger(olvex::extrationTrousseauHtml("<p><code>" + texte + "</code></p>") == texte);
}

void charger(char iMode, std::string_view iTexte) {
    switch (iMode) {
        case 'l': {
            olvex::Trousseau trousseau;
            trousseau.remplirDepuisBase(iTexte);
            if (trousseau.possedeAuMoinsUneCle()) verifierFormes(trousseau);
            return;
        }
        case 'e':
            verifierFormes(olvex::trousseauDepuisExport(iTexte));
            return;
        case 'h': {
            try {
                static_cast<void>(olvex::extractionClePubTrousseauHtml(iTexte));
            } catch (const olvex::ErreurEntree&) {
            }
            verifierFormes(olvex::trousseauDepuisExport(olvex::extrationTrousseauHtml(iTexte)));
            return;
        }
        default: {
            const auto requete = olvex::Json::parse(iTexte, nullptr, false);
            if (requete.is_discarded()) return;
            try {
                verifierFormes(olvex::gererTrousseauWebgui("fuzz", requete).trousseau);
            } catch (const olvex::ErreurEntree&) {
            } catch (const olvex::Probleme& e) {
                // The request's shape is refused by its own error.
                static_cast<void>(e.versJson());
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    olvex::fuzz::taireTraces();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* iDonnees, std::size_t iTaille) {
    if (iTaille == 0) return 0;
    const auto entree = olvex::fuzz::texte(iDonnees, iTaille);
    try {
        charger(entree[0], entree.substr(1));
    } catch (const olvex::ErreurEntree&) {
    }
    return 0;
}
