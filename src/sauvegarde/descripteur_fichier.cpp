/*
 * Converts file records between their C++ form and the JSON entries of a backup map, and
 * categories to and from their text. Reading goes through `champ`, `texte` and `entier`, which
 * raise `ErreurEntree` on a missing or wrongly typed field. Writing builds the whole object first
 * and removes the excluded keys last.
 */
#include "sauvegarde/descripteur_fichier.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "commun/probleme.hpp"

namespace olvex {
namespace {

// Serves both directions of the conversion. It must hold each enumerator, because `valeur`
// dereferences the search result without testing for the end.
constexpr std::array<std::pair<TransitionsSauvegarde, std::string_view>, 7> kValeurs{{
    {TSav::deplaces, "deplaces"},
    {TSav::effaces, "effaces"},
    {TSav::modifies, "modifies"},
    {TSav::conserves, "conserves"},
    {TSav::introduits, "introduits"},
    {TSav::exclus, "exclus"},
    {TSav::en_erreur, "en_erreur"},
}};

[[noreturn]] void entreeInvalide(const Json& iEntree, std::string_view iCle) {
    throw ErreurEntree({.titre = "Entrée de carte de sauvegarde invalide",
                        .details = "Le champ " + std::string(iCle) + " est absent ou n'a pas le type attendu.",
                        .privees = Json{{"entree", iEntree}}});
}

// The first of the keys present in the entry.
const Json& champ(const Json& iEntree, std::initializer_list<std::string_view> iCles) {
    if (iEntree.is_object())
        for (auto cle : iCles)
            if (auto it = iEntree.find(cle); it != iEntree.end()) return *it;
    // Reports the first key only: if both "taille" and "taille_act" are missing, the message names
    // "taille".
    entreeInvalide(iEntree, *iCles.begin());
}

std::string texte(const Json& iEntree, std::initializer_list<std::string_view> iCles) {
    const Json& valeur = champ(iEntree, iCles);
    if (!valeur.is_string()) entreeInvalide(iEntree, *iCles.begin());
    return valeur.get<std::string>();
}

std::int64_t entier(const Json& iEntree, std::initializer_list<std::string_view> iCles) {
    const Json& valeur = champ(iEntree, iCles);
    // A number with a decimal part in its notation, such as 12.0, is refused rather than rounded.
    if (!valeur.is_number_integer()) entreeInvalide(iEntree, *iCles.begin());
    return valeur.get<std::int64_t>();
}

Json sansCles(Json iDict, const std::vector<std::string>& iClesExclues) {
    // Erasing a key that is absent has no effect, so callers may exclude optional fields such as
    // "meta".
    for (const auto& cle : iClesExclues) iDict.erase(cle);
    return iDict;
}

}  // namespace

std::string_view valeur(TransitionsSauvegarde iTransition) {
    return std::ranges::find(kValeurs, iTransition, &std::pair<TransitionsSauvegarde, std::string_view>::first)
        ->second;
}

TransitionsSauvegarde transitionDepuisValeur(std::string_view iValeur) {
    auto it = std::ranges::find(kValeurs, iValeur, &std::pair<TransitionsSauvegarde, std::string_view>::second);
    if (it == kValeurs.end())
        throw ErreurEntree({.titre = "Catégorie de transition inconnue",
                            .details = "Catégorie inconnue : " + std::string(iValeur)});
    return it->first;
}

Json DescripteurFichier::versDict(const std::vector<std::string>& iClesExclues) const {
    Json oDict{{"condensat", condensat}, {"taille", taille}, {"chemin", chemin}};
    if (!meta.empty()) oDict["meta"] = meta;
    return sansCles(std::move(oDict), iClesExclues);
}

FichierExistant FichierExistant::depuisCarte(const Json& iEntree) {
    FichierExistant oFichier;
    // The plain key wins when both are present. A modified entry has only "condensat_act" and
    // "taille_act", and a moved one has "chemin_act" in place of "chemin", so a file moved from
    // a.txt to b.txt reads as b.txt.
    oFichier.condensat = texte(iEntree, {"condensat", "condensat_act"});
    oFichier.taille = entier(iEntree, {"taille", "taille_act"});
    oFichier.chemin = texte(iEntree, {"chemin", "chemin_act"});
    if (auto it = iEntree.find("meta"); it != iEntree.end()) {
        if (!it->is_object()) entreeInvalide(iEntree, "meta");
        oFichier.meta = *it;
    }
    // There is no default here: an entry without "ipr" raises, unlike one without "ibin".
    oFichier.ipr = entier(iEntree, {"ipr"});
    oFichier.ibin = iEntree.contains("ibin") ? entier(iEntree, {"ibin"}) : 0;
    return oFichier;
}

Json FichierExistant::versDict(const std::vector<std::string>& iClesExclues) const {
    // The base call excludes nothing; the exclusions are applied at the end so that they can also
    // cover "ipr" and "ibin".
    Json oDict = DescripteurFichier::versDict();
    oDict["ipr"] = ipr;
    oDict["ibin"] = ibin;
    return sansCles(std::move(oDict), iClesExclues);
}

}  // namespace olvex
