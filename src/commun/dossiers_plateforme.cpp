/*
 * Ties code and values to an operating system and builds the script line that sets a variable. The
 * system's name is the key throughout: it is compared with the known names, and a mismatch or an
 * unknown name ends in ErreurTraitement. directiveExportVar checks its input, quotes the value for
 * the target shell, then fills the template that DictPlateforme returns for that system.
 */
#include "commun/dossiers_plateforme.hpp"

#include "commun/probleme.hpp"

namespace olvex {
namespace {

bool estIdentifiant(std::string_view iNom) {
    // The empty name is refused here because the loop below would let it through, and a leading
    // digit because the loop allows digits: "A1" passes, "1A" does not.
    if (iNom.empty() || (iNom[0] >= '0' && iNom[0] <= '9')) return false;
    for (char c : iNom) {
        bool valide = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!valide) return false;
    }
    return true;
}

}  // namespace

void leverPlateformeNonSupportee(std::string_view iSysteme) {
    throw ErreurTraitement({.titre = "Plateforme non supportée",
                            .publiques = Json{{"systeme", iSysteme}},
                            .specialisation = CodeErreur::fonctionaliteNonSupporteeParLaPlateforme});
}

void assurePlateforme(std::string_view iSystemeRequis, std::string_view iFonctionnalite,
                      std::string_view iSystemeDetecte) {
    if (iSystemeRequis == iSystemeDetecte) return;
    throw ErreurTraitement({.titre = "Cette fonctionalité n'est pas disponible sur cette plateforme",
                            .publiques = Json{{"fonctionalite", iFonctionnalite},
                                              {"systeme_detecte", iSystemeDetecte},
                                              {"systeme_requis", iSystemeRequis}},
                            .specialisation = CodeErreur::fonctionaliteNonSupporteeParLaPlateforme});
}

std::string_view DictPlateforme::operator[](std::string_view iSysteme) const {
    if (iSysteme == kSystemeWindows) return pourWindows;
    if (iSysteme == kSystemeLinux) return pourLinux;
    if (iSysteme == kSystemeMacOS) return pourMacOS;
    leverPlateformeNonSupportee(iSysteme);
}

std::string directiveExportVar(std::string_view iNom, std::string_view iValeur, std::string_view iSysteme) {
    if (!estIdentifiant(iNom) || iValeur.find_first_of("\r\n") != std::string_view::npos || iValeur.find('\0') != std::string_view::npos)
        throw ErreurEntree({.titre = "Variable de script invalide",
                            .details = "Le nom doit être un identifiant et la valeur ne peut contenir de saut de ligne.",
                            .publiques = Json{{"nom", iNom}},
                            .specialisation = CodeErreur::argumentInvalide});
    std::string valeur;
    if (iSysteme == kSystemeWindows) {
        // cmd reads these characters even in a "set" line: each is escaped, carets only outside
        // double quotes (inside, cmd takes them as they are).
        bool entreGuillemets = false;
        for (char c : iValeur) {
            // Doubled even between double quotes, where cmd still expands variables: 50% becomes
            // 50%%.
            if (c == '%') {
                valeur += "%%";
                continue;
            }
            if (c == '"') entreGuillemets = !entreGuillemets;
            if (!entreGuillemets && std::string_view("^&|<>()").find(c) != std::string_view::npos) valeur += '^';
            valeur += c;
        }
    } else {
        // Between single quotes a POSIX shell takes everything literally except the single quote,
        // so that one closes the string, adds an escaped quote and reopens it: it's becomes
        // it'\''s.
        for (char c : iValeur) valeur += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    // An unknown system went through the POSIX branch above; this lookup is what throws for it.
    std::string oLigne(kDictDirectiveExportVar[iSysteme]);
    // The name goes in first: an identifier has no braces, so the next search finds the template's
    // own {iVal}. The value goes in last, so a "{iNom}" inside it stays plain text.
    oLigne.replace(oLigne.find("{iNom}"), 6, iNom);
    oLigne.replace(oLigne.find("{iVal}"), 6, valeur);
    return oLigne;
}

}  // namespace olvex
