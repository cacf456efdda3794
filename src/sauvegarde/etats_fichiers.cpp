/*
 * Keeps, for each path, the status and digest seen at reading time, and saves them as a text file:
 * a line with the digest of the body, then the JSON body. ecrire serialises the table; chargerLie
 * verifies the file and rebuilds the table through enregistrer, and charger adds the comparison of
 * increments. A missing, damaged or foreign record yields no table instead of an exception, so the
 * cost of losing it is reading the files again.
 */
#include "sauvegarde/etats_fichiers.hpp"

#include <system_error>

#include "commun/codec.hpp"
#include "commun/dossiers.hpp"
#include "commun/dossiers_fichiers.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "crypto/condensat.hpp"
#include "sauvegarde/fichier_prive.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

// One 64-bit count makes times directly comparable: 5 s and 20 ns give 5'000'000'020. The widening
// comes before the product, which would overflow 32 bits.
std::int64_t nanosecondes(const struct timespec& iTemps) {
    return static_cast<std::int64_t>(iTemps.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(iTemps.tv_nsec);
}

// A record of the same form made for another map must not pass for this one's.
std::string empreinteCarte(std::string_view iTexteCarte) { return CondensatFichiers.condensatTxt(iTexteCarte); }

}  // namespace

EtatFichier etatDepuisStat(const struct stat& iEtat) {
#if defined(__APPLE__)
    // macOS names these members differently from POSIX; both forms carry nanoseconds.
    const auto& mtime = iEtat.st_mtimespec;
    const auto& ctime = iEtat.st_ctimespec;
#else
    const auto& mtime = iEtat.st_mtim;
    const auto& ctime = iEtat.st_ctim;
#endif
    return {.taille = static_cast<std::int64_t>(iEtat.st_size),
            .mtimeNs = nanosecondes(mtime),
            .ctimeNs = nanosecondes(ctime),
            .inode = static_cast<std::uint64_t>(iEtat.st_ino),
            .peripherique = static_cast<std::uint64_t>(iEtat.st_dev)};
}

// Both times must be strictly below the start of the read minus the margin. With a read begun at
// 10 s and a margin of 2 s, 7'999'999'999 ns passes and 8'000'000'000 does not. The ctime is
// tested too because a program can set the mtime back, while the change itself moves the ctime.
bool etatAssezAncien(const EtatFichier& iEtat, std::chrono::system_clock::time_point iDebutLecture,
                     std::chrono::nanoseconds iMarge) {
    const std::int64_t limite =
        std::chrono::duration_cast<std::chrono::nanoseconds>(iDebutLecture.time_since_epoch() - iMarge).count();
    return iEtat.mtimeNs < limite && iEtat.ctimeNs < limite;
}

// The suffix is appended, not substituted for an extension: "data.v1" gives "data.v1.etats",
// distinct from the record of "data".
fs::path EtatsFichiers::cheminPour(std::string_view iNomVolume) {
    return Dossiers::cartesSauvegarde() / (std::string(iNomVolume) + ".etats");
}

// A path registered twice keeps only the last status and digest.
void EtatsFichiers::enregistrer(const std::string& iChemin, const EtatFichier& iEtat, std::string iCondensat) {
    mEtats[iChemin] = EtatConnu{iEtat, std::move(iCondensat)};
}

// The pointer refers to the entry inside this object and must not outlive it; null means the path
// is unknown.
const EtatConnu* EtatsFichiers::trouver(const std::string& iChemin) const {
    const auto it = mEtats.find(iChemin);
    return it == mEtats.end() ? nullptr : &it->second;
}

void EtatsFichiers::ecrire(const fs::path& iFichier, const std::string& iRacine, std::int64_t iIncrement,
                           std::string_view iTexteCarte) const {
    Json fichiers = Json::array();
    // Entries are positional to stay compact. chargerLie reads the same seven positions, so a
    // change of order or count must be made in both places, along with kVersionFormat.
    for (const auto& [chemin, connu] : mEtats)
        fichiers.push_back(Json::array({chemin, connu.etat.taille, connu.etat.mtimeNs, connu.etat.ctimeNs,
                                        connu.etat.inode, connu.etat.peripherique, connu.condensat}));
    const std::string corps = Codec::encoder(Json{{"format", kVersionFormat},
                                                  {"racine", iRacine},
                                                  {"increment", iIncrement},
                                                  {"carte", empreinteCarte(iTexteCarte)},
                                                  {"fichiers", std::move(fichiers)}});
    // The digest covers the exact bytes after the first newline, the point where chargerLie splits
    // the text again.
    const std::string texte = CondensatFichiers.condensatTxt(corps) + "\n" + corps;

    ecrireFichierPrive(iFichier, texte, "Impossible d'enregistrer l'état des fichiers sauvegardés.");
}

std::optional<EtatsFichiers> EtatsFichiers::charger(const fs::path& iFichier, const std::string& iRacine,
                                                    std::int64_t iIncrement, std::string_view iTexteCarte) {
    auto oEtats = chargerLie(iFichier, iRacine, iTexteCarte);
    // A record written for increment 4 is refused when 5 is asked for, even if map and folder
    // match. When chargerLie gave nothing, no second trace is added here.
    if (!oEtats || oEtats->first == iIncrement) return oEtats ? std::optional(std::move(oEtats->second)) : std::nullopt;
    TRACE_INFO("L'état des fichiers de {} décrit une autre version : tous les fichiers seront lus.", iFichier.string());
    return std::nullopt;
}

std::optional<std::pair<std::int64_t, EtatsFichiers>> EtatsFichiers::chargerLie(const fs::path& iFichier,
                                                                               const std::string& iRacine,
                                                                               std::string_view iTexteCarte) {
    std::error_code erreur;
    // An absent record is an ordinary case and leaves no trace. With the error code overload, a
    // failed status query also counts as absent instead of throwing.
    if (!fs::exists(iFichier, erreur)) return std::nullopt;
    try {
        const std::string texte = verifierEtLire(iFichier, "b");
        const auto fin = texte.find('\n');
        if (fin == std::string::npos) throw std::runtime_error("en-tête absent");
        const std::string_view corps = std::string_view(texte).substr(fin + 1);
        // The digest is checked before the JSON is decoded, so a truncated or altered body is
        // never interpreted.
        if (texte.substr(0, fin) != CondensatFichiers.condensatTxt(corps)) throw std::runtime_error("condensat faux");
        const Json document = Codec::decoder(corps);
        if (document.at("format").get<std::int64_t>() != kVersionFormat) throw std::runtime_error("format inconnu");
        const auto increment = document.at("increment").get<std::int64_t>();
        // An intact record of another folder or map is not damage: it is traced as information and
        // left before any entry is read.
        if (document.at("racine").get<std::string>() != iRacine ||
            document.at("carte").get<std::string>() != empreinteCarte(iTexteCarte)) {
            TRACE_INFO("L'état des fichiers de {} décrit une autre version : tous les fichiers seront lus.",
                       iFichier.string());
            return std::nullopt;
        }
        EtatsFichiers oEtats;
        for (const auto& entree : document.at("fichiers")) {
            // The size check guards the fixed indexes below; a value of the wrong type throws from
            // get and ends in the same handler.
            if (!entree.is_array() || entree.size() != 7) throw std::runtime_error("entrée mal formée");
            oEtats.enregistrer(entree[0].get<std::string>(),
                               {.taille = entree[1].get<std::int64_t>(),
                                .mtimeNs = entree[2].get<std::int64_t>(),
                                .ctimeNs = entree[3].get<std::int64_t>(),
                                .inode = entree[4].get<std::uint64_t>(),
                                .peripherique = entree[5].get<std::uint64_t>()},
                               entree[6].get<std::string>());
        }
        return std::pair{increment, std::move(oEtats)};
    } catch (const std::exception& e) {
        // Read, digest, decoding and field errors all arrive here. The partly filled table is
        // dropped, so a caller gets the whole record or none.
        TRACE_AVERTISSEMENT("L'état des fichiers de {} est illisible ({}) : tous les fichiers seront lus.",
                            iFichier.string(), e.what());
        return std::nullopt;
    }
}

}  // namespace olvex
