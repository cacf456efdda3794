/*
 * Takes the bearer token out of an "Authorization" value, and finds that value in a raw request
 * head. `refusAutorisationTropLongue` runs the same parser on an over-long value and turns its
 * error into the answer to send. The words and the raw value are views on the caller's text, which
 * must outlive them, while the token is returned as a copy.
 */
#include "reseau/entete_autorisation.hpp"

#include <algorithm>
#include <vector>

#include "commun/probleme.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"

namespace olvex {
namespace {

constexpr std::string_view kBlancs = " \t\n\r\v\f";

bool estBlanc(char c) { return kBlancs.find(c) != std::string_view::npos; }

// Any run of blanks is one separator: "  Bearer   abc " gives "Bearer" and "abc".
std::vector<std::string_view> mots(std::string_view iTexte) {
    std::vector<std::string_view> oMots;
    std::size_t i = 0;
    while (i < iTexte.size()) {
        while (i < iTexte.size() && estBlanc(iTexte[i])) ++i;
        const std::size_t debut = i;
        while (i < iTexte.size() && !estBlanc(iTexte[i])) ++i;
        // Trailing blanks leave an empty word at the end of the text, which is not counted.
        if (i > debut) oMots.push_back(iTexte.substr(debut, i - debut));
    }
    return oMots;
}

}  // namespace

std::string parserEnteteAuthorisation(std::string_view iEntete) {
    // Must stay ahead of the split: it ensures that `mots` finds at least one word, which
    // `parties.front()` needs.
    if (iEntete.find_first_not_of(kBlancs) == std::string_view::npos)
        throw ErreurSecurite({.titre = "En-tête d'authentification manquant.",
                              .details = "Un en-tête 'Authorization' est attendu, aucun n'a été fourni.",
                              .specialisation = CodeErreur::authEnteteManquant});
    // The whole value counts, blanks included: 2055 characters pass, 2056 do not.
    if (iEntete.size() > kLimiteEntete)
        throw ErreurSecurite(
            {.titre = "En-tête d'authentification trop long",
             .details = "La chaine d''authentification dépasse 2048 (Jeton) + 7 (Bearer + Space) charactères.",
             .publiques = Json{{"longueur-entete", iEntete.size()}},
             .specialisation = CodeErreur::verificationReqEnteteAuthTropLongue});
    const auto parties = mots(iEntete);
    if (!egalSansCasse(parties.front(), "bearer"))
        throw ErreurSecurite({.titre = "Mauvais schéma d'en-tête",
                              .details = "L'en-tête doit utiliser le schéma 'bearer'.",
                              .specialisation = CodeErreur::authMauvaisSchema});
    if (parties.size() == 1)
        throw ErreurSecurite({.titre = "Jeton manquant",
                              .details = "La requête doit posséder un jeton de sécurité.",
                              .specialisation = CodeErreur::authJetonManquant});
    if (parties.size() > 2)
        throw ErreurSecurite({.titre = "En-tête trop complexe",
                              .details = "L'en-tête doit comporter uniquement le schéma 'bearer' et le jeton.",
                              .specialisation = CodeErreur::verificationReqEnteteAuthTropComplexe});
    return std::string(parties[1]);
}

std::optional<std::string_view> autorisationBrute(std::string_view iTete) {
    // At the end of a turn `debut` is on the line's "\r\n" and the step of 2 jumps over it. In "A:
    // 1\r\nB: 2", `fin` is 4, so the next line starts at 6.
    for (std::size_t debut = 0; debut < iTete.size(); debut += 2) {
        const auto fin = iTete.find("\r\n", debut);
        const auto ligne = iTete.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut);
        // An empty line closes the head, so nothing after it is taken for a field.
        if (ligne.empty()) break;
        const auto deuxPoints = ligne.find(':');
        if (deuxPoints != std::string_view::npos && egalSansCasse(ligne.substr(0, deuxPoints), "Authorization")) {
            auto valeur = ligne.substr(deuxPoints + 1);
            // A value made of blanks gives npos; bounded by the size, it leaves an empty view
            // instead of removing more than there is.
            valeur.remove_prefix(std::min(valeur.find_first_not_of(" \t"), valeur.size()));
            return valeur;
        }
        // A last line without its "\r\n" has been examined too, so a value cut short is still
        // returned.
        if (fin == std::string_view::npos) break;
        debut = fin;
    }
    return std::nullopt;
}

std::optional<ReponseHttp> refusAutorisationTropLongue(std::optional<std::string_view> iAutorisation) {
    if (!iAutorisation || iAutorisation->size() <= kLimiteEntete) return std::nullopt;
    try {
        parserEnteteAuthorisation(*iAutorisation);
    } catch (const ErreurSecurite& e) {
        TRACE_AVERTISSEMENT("Requête refusée avant son service : {}", e.versJson());
        return e.versReponse();
    }
    // An over-long value does not get here: the parser has thrown, either because it is blank or
    // because of its length.
    return std::nullopt;
}

}  // namespace olvex
