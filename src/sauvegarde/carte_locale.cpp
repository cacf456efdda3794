/*
 * Stores the text of a backup map on this machine and gives it back on a later run if it matches
 * the metadata of the expected companion. The match rests on the total length, the number of
 * segments and the digest of each cut. A missing, unreadable or different copy gives no value
 * rather than an error, whereas a failure to store is left to the caller.
 */
#include "sauvegarde/carte_locale.hpp"

#include <system_error>

#include "commun/dossiers.hpp"
#include "commun/dossiers_fichiers.hpp"
#include "commun/traces.hpp"
#include "crypto/condensat.hpp"
#include "sauvegarde/fichier_prive.hpp"

namespace olvex {

namespace fs = std::filesystem;

fs::path CarteLocale::cheminPour(std::string_view iNomVolume) {
    return Dossiers::cartesSauvegarde() / (std::string(iNomVolume) + ".carte");
}

void CarteLocale::enregistrer(std::string_view iNomVolume, std::string_view iTexte) {
    const fs::path fichier = cheminPour(iNomVolume);
    fs::create_directories(fichier.parent_path());
    ecrireFichierPrive(fichier, iTexte, "Impossible de garder la carte de sauvegarde sur ce poste.");
}

bool CarteLocale::conforme(std::string_view iTexte, const Json& iMetaCompagnon, std::size_t iTailleSegments) {
    // A zero segment size would divide by zero below.
    if (iTailleSegments == 0 || !iMetaCompagnon.is_object()) return false;
    const auto taille = iMetaCompagnon.find("taille");
    const auto segments = iMetaCompagnon.find("segments");
    if (taille == iMetaCompagnon.end() || !taille->is_number_integer() || segments == iMetaCompagnon.end() ||
        !segments->is_array())
        return false;
    if (taille->get<std::int64_t>() != static_cast<std::int64_t>(iTexte.size()) || iTexte.empty()) return false;
    // Rounds up: 10 bytes in segments of 4 give (10 + 3) / 4 = 3 cuts, of 4, 4 and 2 bytes.
    const std::size_t nombre = (iTexte.size() + iTailleSegments - 1) / iTailleSegments;
    if (segments->size() != nombre) return false;
    for (std::size_t i = 0; i < nombre; ++i) {
        const Json& segment = (*segments)[i];
        if (!segment.is_object()) return false;
        const auto condensat = segment.find("condensat");
        if (condensat == segment.end() || !condensat->is_string()) return false;
        // Since `i` is below the rounded-up count, the start lies inside the text; `substr`
        // shortens the last cut by itself.
        if (CondensatDonnees.condensatTxt(iTexte.substr(i * iTailleSegments, iTailleSegments)) !=
            condensat->get_ref<const std::string&>())
            return false;
    }
    return true;
}

std::optional<std::string> CarteLocale::lireConforme(std::string_view iNomVolume, const Json& iMetaCompagnon,
                                                     std::size_t iTailleSegments) {
    const fs::path fichier = cheminPour(iNomVolume);
    std::error_code erreur;
    if (!fs::exists(fichier, erreur)) return std::nullopt;
    try {
        // Read inside the `try` because the file can still vanish or fail to open after the
        // existence test.
        std::string oTexte = verifierEtLire(fichier, "b");
        if (conforme(oTexte, iMetaCompagnon, iTailleSegments)) return oTexte;
        TRACE_INFO("La carte gardée dans {} n'est pas celle de la version précédente : elle sera récupérée.",
                   fichier.string());
    } catch (const std::exception& e) {
        TRACE_AVERTISSEMENT("La carte gardée dans {} est illisible ({}) : elle sera récupérée.", fichier.string(),
                            e.what());
    }
    return std::nullopt;
}

}  // namespace olvex
