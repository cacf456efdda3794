/*
 * Turns the account of a finished restore into a JSON object and into lines of French text for a
 * person. A missing count of restored files becomes null in the JSON, whereas the text drops that
 * part.
 */
#include "restauration/resume_restauration.hpp"

#include "commun/formatter.hpp"
#include "commun/suivi_console.hpp"

namespace olvex {

Json resumeVersJson(const ResumeRestauration& iResume) {
    return Json{{"fichiers_restaures", iResume.fichiersRestaures ? Json(*iResume.fichiersRestaures) : Json(nullptr)},
                {"fichiers_erreur", iResume.fichiersErreur},
                {"octets_ecrits", iResume.octetsEcrits},
                {"duree", iResume.duree}};
}

std::vector<std::string> lignesResume(const ResumeRestauration& iResume) {
    std::vector<std::string> oLignes{"Résumé de la restauration :"};
    std::string fichiers = "  Fichiers : ";
    // Without a count the line reads "  Fichiers : 2 en erreur", so an unknown count is not taken
    // for zero.
    if (iResume.fichiersRestaures) fichiers += std::to_string(*iResume.fichiersRestaures) + " restaurés, ";
    fichiers += std::to_string(iResume.fichiersErreur) + " en erreur";
    oLignes.push_back(fichiers);
    oLignes.push_back("  Données écrites : " + Formatter::toh(static_cast<double>(iResume.octetsEcrits)));
    oLignes.push_back("  Durée : " + dureeCourte(iResume.duree));
    return oLignes;
}

}  // namespace olvex
