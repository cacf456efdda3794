/*
 * Turns a caught error into text: the exception_ptr overload rethrows to recover the object, then
 * the std::exception overload picks the wording by dynamic type. The pointer must not be null, as
 * std::rethrow_exception requires.
 */
#include "commun/texte_erreur.hpp"

#include "commun/probleme.hpp"

namespace olvex {

std::string texteErreur(const std::exception& iErreur, FormeErreur iForme) {
    if (const auto* probleme = dynamic_cast<const Probleme*>(&iErreur))
        return iForme == FormeErreur::Journal ? probleme->versLog() : probleme->versTexte();
    return iErreur.what();
}

std::string texteErreur(const std::exception_ptr& iErreur, FormeErreur iForme) {
    try {
        std::rethrow_exception(iErreur);
    } catch (const std::exception& e) {
        return texteErreur(e, iForme);
    } catch (...) {
        return "exception d'un type inconnu";
    }
}

}  // namespace olvex
