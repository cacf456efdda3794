/*
 * Turns a JSON backup map into lookups by path and by content digest. Text is decoded, checked
 * against the grammar, then given to the private constructor, which merges the categories of
 * existing files into one table and derives the digest index from it. The original document is
 * kept beside them, and some accessors read it directly.
 */
#include "sauvegarde/carte_sauvegarde.hpp"

#include <utility>

#include "commun/dossiers_fichiers.hpp"
#include "commun/environnement.hpp"
#include "commun/probleme.hpp"

namespace olvex {
namespace {

// Merged in this order, a later category overriding an earlier one for the same path.
constexpr TransitionsSauvegarde kCategoriesExistantes[] = {TSav::introduits, TSav::conserves, TSav::modifies,
                                                           TSav::deplaces};

Json decoderCarte(std::string_view iTexte) {
    Json carte;
    try {
        carte = Codec::decoder(iTexte);
    } catch (const std::exception& e) {
        ErreurEntree oErreur({.titre = "Carte de sauvegarde illisible",
                              .details = std::string("La carte de sauvegarde n'est pas un document JSON valide : ") +
                                         e.what()});
        // Called inside the handler, where `current_exception()` is still the parser's error.
        oErreur.definirCause(std::current_exception());
        throw oErreur;
    }
    return carte;
}

}  // namespace

// `mEnErreur` is read from `mCarte`, not from the moved parameter, which relies on `mCarte` being
// declared first in the class.
CarteSauvegarde::CarteSauvegarde(Json iCarte)
    : mCarte(std::move(iCarte)), mEnErreur(mCarte.value("en_erreur", Json::array())) {
    if (auto it = mCarte.find("lien_delta"); it != mCarte.end() && it->is_string())
        mLienDelta = it->get<std::string>();

    std::vector<std::string> ordre;
    for (auto categorie : kCategoriesExistantes) {
        for (const auto& entree : mCarte.at(valeur(categorie))) {
            auto fichier = FichierExistant::depuisCarte(entree);
            std::string chemin = fichier.chemin;
            // True for the first insertion only, so an overridden path keeps its first rank and is
            // listed once, while the later entry replaces its descriptor.
            if (mExistants.insert_or_assign(chemin, std::move(fichier)).second) ordre.push_back(std::move(chemin));
        }
    }
    // Indexed after the merge, so a path appears under its final digest alone: listed with X in
    // one category and Y in a later one, it is found under Y.
    for (const auto& chemin : ordre) mCondensatVersChemins[mExistants.at(chemin).condensat].push_back(chemin);
}

CarteSauvegarde CarteSauvegarde::chargerDict(Json iCarte, const std::vector<std::filesystem::path>& iDossiersGrammaires) {
    // Checked before construction, because the constructor reads the categories with `at()` and
    // would throw on a missing one.
    RegistreGrammairesOpt::verificationSimplifiee(iCarte, iDossiersGrammaires, kGrammaire);
    return CarteSauvegarde(std::move(iCarte));
}

CarteSauvegarde CarteSauvegarde::chargerDict(Json iCarte, const RegistreGrammairesOpt& iRegistre) {
    iRegistre.verifier(iCarte, kGrammaire);
    return CarteSauvegarde(std::move(iCarte));
}

CarteSauvegarde CarteSauvegarde::chargerJson(std::string_view iTexte,
                                             const std::vector<std::filesystem::path>& iDossiersGrammaires) {
    return chargerDict(decoderCarte(iTexte), iDossiersGrammaires);
}

CarteSauvegarde CarteSauvegarde::chargerJson(std::string_view iTexte, const RegistreGrammairesOpt& iRegistre) {
    return chargerDict(decoderCarte(iTexte), iRegistre);
}

CarteSauvegarde CarteSauvegarde::chargerCarteVide() {
    return chargerJson(verifierEtLire(cheminVersRacine() / kCarteVide, "t"));
}

// The result points into this object's index, so it must not outlive the object.
const std::vector<std::string>* CarteSauvegarde::condensatVersChemins(const std::string& iCondensat) const {
    auto it = mCondensatVersChemins.find(iCondensat);
    return it == mCondensatVersChemins.end() ? nullptr : &it->second;
}

std::optional<std::string> CarteSauvegarde::cheminVersCondensat(const std::string& iChemin) const {
    auto it = mExistants.find(iChemin);
    if (it == mExistants.end()) return std::nullopt;
    return it->second.condensat;
}

std::optional<std::int64_t> CarteSauvegarde::cheminVersTaille(const std::string& iChemin) const {
    auto it = mExistants.find(iChemin);
    if (it == mExistants.end()) return std::nullopt;
    return it->second.taille;
}

std::optional<std::int64_t> CarteSauvegarde::cheminVersIPR(const std::string& iChemin) const {
    auto it = mExistants.find(iChemin);
    if (it == mExistants.end()) return std::nullopt;
    return it->second.ipr;
}

std::set<std::string> CarteSauvegarde::cheminsConnus() const {
    std::set<std::string> oChemins;
    for (const auto& [chemin, fichier] : mExistants) oChemins.insert(chemin);
    return oChemins;
}

std::unordered_map<std::string, FichierExistant> CarteSauvegarde::fichiersPresentsArchive() const {
    std::unordered_map<std::string, FichierExistant> oFichiers;
    // Read again from the document because in `mExistants` an entry of another category may have
    // replaced the one wanted here. If both categories list a path, "modifies" wins.
    for (auto categorie : {TSav::introduits, TSav::modifies})
        for (const auto& entree : mCarte.at(valeur(categorie))) {
            auto fichier = FichierExistant::depuisCarte(entree);
            std::string chemin = fichier.chemin;
            oFichiers.insert_or_assign(std::move(chemin), std::move(fichier));
        }
    return oFichiers;
}

std::optional<std::int64_t> CarteSauvegarde::accIncrement() const {
    const Json& increment = mCarte.at("increment");
    // A null increment gives no value; an absent member makes `at()` throw.
    if (increment.is_null()) return std::nullopt;
    return increment.get<std::int64_t>();
}

}  // namespace olvex
