/*
 * Renders a template in one left-to-right pass: literal text is copied to the output, and each
 * placeholder's trimmed name is looked up and its escaped value appended. Any fault throws, so no
 * partial page is returned.
 */
#include "crypto/export_trousseau_patron.hpp"

#include "commun/codec.hpp"
#include "commun/probleme.hpp"

namespace olvex {
namespace {

constexpr std::string_view kOuverture = "{{";
constexpr std::string_view kFermeture = "}}";
constexpr std::string_view kBlancs = " \t\r\n";

[[noreturn]] void patronInvalide(std::string_view iDetails, const Json& iPrivees) {
    throw ErreurTraitement({.titre = "Le patron d'export du trousseau est invalide.",
                            .details = std::string(iDetails),
                            .privees = iPrivees});
}

std::string_view sansBlancs(std::string_view iTexte) {
    const auto debut = iTexte.find_first_not_of(kBlancs);
    // Blank text yields an empty name, which still needs an entry in the map.
    if (debut == std::string_view::npos) return {};
    return iTexte.substr(debut, iTexte.find_last_not_of(kBlancs) - debut + 1);
}

}  // namespace

std::string rendrePatron(std::string_view iPatron, const std::map<std::string, std::string, std::less<>>& iValeurs) {
    std::string oRendu;
    oRendu.reserve(iPatron.size());
    std::size_t position = 0;
    while (true) {
        const auto ouverture = iPatron.find(kOuverture, position);
        // Without a further "{{", `substr` clamps the huge length and copies the whole remaining
        // text before the loop ends.
        oRendu.append(iPatron.substr(position, ouverture - position));
        if (ouverture == std::string_view::npos) break;
        const auto debutNom = ouverture + kOuverture.size();
        const auto fermeture = iPatron.find(kFermeture, debutNom);
        if (fermeture == std::string_view::npos)
            patronInvalide("Un emplacement n'est pas fermé.", Json{{"position", ouverture}});
        const auto nom = sansBlancs(iPatron.substr(debutNom, fermeture - debutNom));
        const auto valeur = iValeurs.find(nom);
        if (valeur == iValeurs.end()) patronInvalide("Un emplacement n'a pas de valeur.", Json{{"emplacement", nom}});
        oRendu += echapperBalisage(valeur->second);
        // Resumes after the "}}" in the template: in "a{{ x }}b", the closing is at 6 and reading
        // continues at 8, on "b".
        position = fermeture + kFermeture.size();
    }
    return oRendu;
}

}  // namespace olvex
