#pragma once
// One line of text for any error caught in a worker thread, for its trace: a `Probleme` in
// its log or readable form, anything else by what().
#include <exception>
#include <string>

namespace olvex {

enum class FormeErreur { Journal, Lisible };

std::string texteErreur(const std::exception& iErreur, FormeErreur iForme = FormeErreur::Journal);
std::string texteErreur(const std::exception_ptr& iErreur, FormeErreur iForme = FormeErreur::Journal);

}  // namespace olvex
