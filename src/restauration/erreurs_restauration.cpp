/*
 * Turns failures into data and back: a per-file record goes to JSON and returns from it, and a
 * caught exception becomes either its problem document or its plain text. The write error raised
 * here carries that text as private data and keeps the original exception as its cause.
 */
#include "restauration/erreurs_restauration.hpp"

#include "commun/probleme.hpp"

namespace olvex {

Json ErreurRestFichier::versDict() const {
    return Json{{"fichier", fichier.generic_string()}, {"erreur", erreur}, {"cat_erreur", cat_erreur}};
}

// A missing "erreur" reads as null, whereas a missing "fichier" or "cat_erreur" throws.
ErreurRestFichier ErreurRestFichier::depuisDict(const Json& iDict) {
    return ErreurRestFichier{.fichier = std::filesystem::path(iDict.at("fichier").get<std::string>()),
                             .erreur = iDict.value("erreur", Json(nullptr)),
                             .cat_erreur = iDict.at("cat_erreur").get<std::string>()};
}

Json descriptionErreur(const std::exception_ptr& iErreur) {
    try {
        std::rethrow_exception(iErreur);
    } catch (const Probleme& e) {
        return e.versDictRFC7807();
    } catch (const std::exception& e) {
        return Json(e.what());
    }
}

// iEchec must hold an exception, since rethrowing a null pointer is undefined behaviour.
void raiseErreurAccess(const std::exception_ptr& iEchec) {
    std::string texte;
    try {
        std::rethrow_exception(iEchec);
    } catch (const std::exception& e) {
        texte = e.what();
    }
    ErreurTraitement erreur({.titre = "Erreur d'écriture lors de la restauration.",
                             .details = "Veuillez vérifier que vous avez les droits d'écriture nécessaires pour "
                                        "restaurer la sauvegarde à cet endroit.",
                             .privees = Json{{"exception", texte}},
                             .specialisation = CodeErreur::restErreurEcritureDonnees});
    erreur.definirCause(iEchec);
    throw erreur;
}

}  // namespace olvex
