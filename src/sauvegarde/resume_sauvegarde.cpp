/*
 * Turns the figures of a finished backup into JSON and into console lines. One table of categories
 * sets the keys counted in the map, the order of display and the labels, so counting and printing
 * stay in step. Both outputs share the same average rate, which is absent when no time was
 * measured.
 */
#include "sauvegarde/resume_sauvegarde.hpp"

#include <fmt/format.h>

#include "commun/formatter.hpp"
#include "commun/suivi_console.hpp"
#include "sauvegarde/descripteur_fichier.hpp"

namespace olvex {
namespace {

// Pairs the category whose text form is the JSON key with the label people read; the two can
// differ, as with effaces and "supprimés".
struct Categorie {
    TSav transition;
    const char* libelle;
};
constexpr Categorie kCategories[] = {{TSav::introduits, "introduits"}, {TSav::modifies, "modifiés"},
                                     {TSav::deplaces, "déplacés"},     {TSav::effaces, "supprimés"},
                                     {TSav::conserves, "conservés"},   {TSav::exclus, "exclus"},
                                     {TSav::en_erreur, "en erreur"}};

std::optional<double> debitMoyen(const ResumeSauvegarde& iResume) {
    // Avoids dividing by zero. Otherwise 1048576 bytes in 4 seconds give 262144 bytes per second.
    if (iResume.duree <= 0) return std::nullopt;
    return static_cast<double>(iResume.octetsLus) / iResume.duree;
}

}  // namespace

Json compterFichiersCarte(const Json& iCarte) {
    Json oNombres = Json::object();
    for (const auto& [transition, libelle] : kCategories) {
        const std::string cle(valeur(transition));
        const auto it = iCarte.find(cle);
        // A category that is missing or is not an array counts as 0, so the result has every key
        // of the table.
        oNombres[cle] = it != iCarte.end() && it->is_array() ? it->size() : 0;
    }
    return oNombres;
}

Json resumeVersJson(const ResumeSauvegarde& iResume) {
    const auto debit = debitMoyen(iResume);
    // Absent counts and an unknown rate become null, which keeps them distinct from a real 0.
    return Json{{"fichiers", iResume.fichiers ? *iResume.fichiers : Json(nullptr)},
                {"octets_lus", iResume.octetsLus},
                {"octets_envoyes", iResume.octetsEnvoyes},
                {"code_effacement", {{"blocs_donnees", iResume.nombreBlocs}, {"blocs_parite", iResume.parite}}},
                {"relais", iResume.relais},
                {"duree", iResume.duree},
                {"debit_moyen", debit ? Json(*debit) : Json(nullptr)}};
}

std::vector<std::string> lignesResume(const ResumeSauvegarde& iResume, std::int64_t iNumero) {
    std::vector<std::string> oLignes{"Résumé de la sauvegarde :"};
    if (iResume.fichiers) {
        std::string ligne = "  Fichiers :";
        const char* separateur = " ";
        for (const auto& [transition, libelle] : kCategories) {
            // The first count follows a space and the others a comma, as in "Fichiers : 3
            // introduits, 0 modifiés". A key missing from the counts prints 0.
            ligne += fmt::format("{}{} {}", separateur, iResume.fichiers->value(std::string(valeur(transition)), 0), libelle);
            separateur = ", ";
        }
        oLignes.push_back(ligne);
    }
    oLignes.push_back("  Données lues : " + Formatter::toh(static_cast<double>(iResume.octetsLus)));
    const int total = iResume.nombreBlocs + iResume.parite;
    // With 10 data and 3 parity blocks this gives 13 blocks per segment and 1.30 times the size.
    // Zero data blocks print 0.00 rather than divide by zero.
    const std::string code = fmt::format("code d'effacement {}+{} : {} blocs par segment, dont {} de parité, soit {:.2f} "
                                         "fois la taille du segment chiffré",
                                         iResume.nombreBlocs, iResume.parite, total, iResume.parite,
                                         iResume.nombreBlocs > 0 ? static_cast<double>(total) / iResume.nombreBlocs : 0.0);
    // In relay mode the bytes sent precede the erasure code, so the line says the central server
    // applies it.
    if (iResume.relais)
        oLignes.push_back("  Envoyé au serveur central (relais) : " +
                          Formatter::toh(static_cast<double>(iResume.octetsEnvoyes)) + ", qui applique le " + code);
    else
        oLignes.push_back("  Envoyé aux cibles : " + Formatter::toh(static_cast<double>(iResume.octetsEnvoyes)) + " (" +
                          code + ")");
    std::string duree = "  Durée : " + dureeCourte(iResume.duree);
    // Without a measured duration the rate is left out of the line.
    if (const auto debit = debitMoyen(iResume)) duree += ", débit moyen : " + Formatter::toh(*debit) + "/s";
    oLignes.push_back(duree);
    oLignes.push_back(fmt::format("  Version : {}", iNumero));
    return oLignes;
}

}  // namespace olvex
