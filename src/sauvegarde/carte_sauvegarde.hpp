#pragma once
// The backup map of a version: every file of the backed-up folder with its content digest, size
// and the binary that holds its content, sorted by category of change. A loaded map answers the
// lookups of the next backup and of restores.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commun/codec.hpp"
#include "reseau/registre_grammaires.hpp"
#include "sauvegarde/descripteur_fichier.hpp"

namespace olvex {

class CarteSauvegarde {
public:
    static constexpr std::string_view kGrammaire = "schema_carte_sauvegarde.json";
    // The previous map of a first backup, under the program root.
    static constexpr std::string_view kCarteVide = "Commun/Increment/carte_vide.json";

    // Validates the document against its grammar, found in the given folders, and loads it.
    static CarteSauvegarde chargerDict(Json iCarte,
                                       const std::vector<std::filesystem::path>& iDossiersGrammaires =
                                           dossiersGrammairesCommuns());
    static CarteSauvegarde chargerJson(std::string_view iTexte,
                                       const std::vector<std::filesystem::path>& iDossiersGrammaires =
                                           dossiersGrammairesCommuns());
    // The same with the grammar already compiled (the registry must hold `kGrammaire`), for a
    // reader of many maps.
    static CarteSauvegarde chargerDict(Json iCarte, const RegistreGrammairesOpt& iRegistre);
    static CarteSauvegarde chargerJson(std::string_view iTexte, const RegistreGrammairesOpt& iRegistre);
    static CarteSauvegarde chargerCarteVide();

    // Existing paths with that content, in the order they were first listed; null when none.
    const std::vector<std::string>* condensatVersChemins(const std::string& iCondensat) const;
    std::optional<std::string> cheminVersCondensat(const std::string& iChemin) const;
    std::optional<std::int64_t> cheminVersTaille(const std::string& iChemin) const;
    std::optional<std::int64_t> cheminVersIPR(const std::string& iChemin) const;
    std::set<std::string> cheminsConnus() const;
    // The files that exist in this version, by path.
    const std::unordered_map<std::string, FichierExistant>& fichiersExistants() const { return mExistants; }
    // The files whose content is stored by this very version ("introduits" and "modifies").
    std::unordered_map<std::string, FichierExistant> fichiersPresentsArchive() const;

    const Json& accCarte() const { return mCarte; }
    const std::optional<std::string>& accLienDelta() const { return mLienDelta; }
    // The "en_erreur" entries; empty when the map has none.
    const Json& accEnErreur() const { return mEnErreur; }
    // Null for the empty map.
    std::optional<std::int64_t> accIncrement() const;

private:
    explicit CarteSauvegarde(Json iCarte);

    Json mCarte;
    std::optional<std::string> mLienDelta;
    Json mEnErreur;
    std::unordered_map<std::string, FichierExistant> mExistants;
    std::unordered_map<std::string, std::vector<std::string>> mCondensatVersChemins;
};

}  // namespace olvex
