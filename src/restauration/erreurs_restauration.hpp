#pragma once
// Per-file failure records of restores and the write error shared by the restore modules.
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "commun/codec.hpp"

namespace olvex {

// A file that may not have been restored correctly. Records are equal, and hash alike, by their
// file alone: a set keeps at most one record per file, whatever the category.
struct ErreurRestFichier {
    std::filesystem::path fichier;
    // A problem document, a small mapping, a text, or null.
    Json erreur = nullptr;
    // "contenuIncoherent", "pbExtraction", "pbLecture", "pbNettoyage", "abscentBinaire", "erreurBinaire",
    // "segmentPerdu" (its bytes were in segments that could not be obtained) or "attributsIncoherents"
    // (restored with another mode or modification time than the one recorded).
    std::string cat_erreur;

    bool operator==(const ErreurRestFichier& iAutre) const { return fichier == iAutre.fichier; }
    // {"fichier", "erreur", "cat_erreur"}, the file as "/"-separated text.
    Json versDict() const;
    static ErreurRestFichier depuisDict(const Json& iDict);
};

struct HachageErreurRestFichier {
    std::size_t operator()(const ErreurRestFichier& iErreur) const {
        return std::hash<std::string>{}(iErreur.fichier.generic_string());
    }
};

using EnsembleErreursRest = std::unordered_set<ErreurRestFichier, HachageErreurRestFichier>;

// The problem document of an error of the error model, or the text of any other failure.
Json descriptionErreur(const std::exception_ptr& iErreur);

// Raises the write error of restores ("Erreur d'écriture lors de la restauration.") with the
// failure chained.
[[noreturn]] void raiseErreurAccess(const std::exception_ptr& iEchec);

}  // namespace olvex
