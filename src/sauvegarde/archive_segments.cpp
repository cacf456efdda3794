/*
 * Keeps a map from a segment digest to its descriptions, which are either identifier strings or
 * JSON objects, and a text file holding one such pair per line. Loading the file and then the
 * free-segment list fills the map; the purge of unknown identifiers and the filter on reserved
 * objects shrink it. Handing out a description removes it from the map and remembers the pair, so
 * that registering the same pair later does not append it to the file again. New registrations go
 * to the file and not to the map. One mutex guards both the map and the remembered pairs.
 */
#include "sauvegarde/archive_segments.hpp"

#include <fstream>
#include <system_error>

#include "commun/dossiers.hpp"
#include "commun/dossiers_fichiers.hpp"
#include "commun/probleme.hpp"
#include "commun/surveillance.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"

namespace olvex {
namespace {

// Turning the description into text gives identifier strings and objects one comparable form, so
// both fit in the ordered set of pairs.
std::string cleDistribuee(const Json& iDescription) { return Codec::encoder(iDescription); }

// The text of a free segment's member; none when the SC's entry lacks it.
std::optional<std::string> champSegmentLibre(const Json& iSegment, std::string_view iCle) {
    if (!iSegment.is_object()) return std::nullopt;
    auto it = iSegment.find(iCle);
    if (it == iSegment.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<Json> entreesSegmentsLibres(const Json& iSegmentsLibres) {
    // Anything but an array counts as an empty list. For `purgerSegmentsInconnus` this means that
    // no identifier is known, so it drops every identifier string.
    if (!iSegmentsLibres.is_array()) {
        TRACE_AVERTISSEMENT("La liste des segments libres n'est pas un tableau, elle est ignorée.");
        return {};
    }
    std::vector<Json> oEntrees;
    for (const auto& segment : iSegmentsLibres) {
        // Entries kept here hold both members as strings, which is what lets the callers
        // dereference `champSegmentLibre` without testing it again.
        if (champSegmentLibre(segment, "id") && champSegmentLibre(segment, "condensat"))
            oEntrees.push_back(segment);
        else
            TRACE_AVERTISSEMENT("Un segment libre sans identifiant ou sans condensat est ignoré : {}", segment.dump());
    }
    return oEntrees;
}

std::set<std::string> idsLibres(const Json& iSegmentsLibres) {
    std::set<std::string> oIds;
    for (const auto& segment : entreesSegmentsLibres(iSegmentsLibres)) oIds.insert(*champSegmentLibre(segment, "id"));
    return oIds;
}

[[noreturn]] void ligneInvalide(std::size_t iNumero) {
    throw ErreurEntree({.titre = "Ligne d'archive de segments invalide",
                        .details = "La ligne " + std::to_string(iNumero) +
                                   " doit associer un condensat à un identifiant ou à une description de segment."});
}

}  // namespace

ArchiveSegments::ArchiveSegments(std::optional<std::filesystem::path> iChemin) : mChemin(std::move(iChemin)) {}

std::filesystem::path ArchiveSegments::cheminArchive(std::string_view iNomVolume, std::int64_t iNumVersion) {
    return assertConcatenationSure(Dossiers::archivesSegments(),
                                   "archive-" + std::string(iNomVolume) + "-" + std::to_string(iNumVersion) + ".txt");
}

void ArchiveSegments::charger() {
    std::lock_guard verrou(mMutex);
    std::error_code erreur;
    // The overload with an error code returns false instead of throwing, so a path that cannot be
    // examined is treated like a missing file.
    if (!mChemin || !std::filesystem::exists(*mChemin, erreur)) {
        TRACE_INFO("Pas de fichier à lire pour charger l'archive des segments: {}", mChemin ? mChemin->string() : "");
        return;
    }
    try {
        std::set<std::string> lignesVues;
        std::size_t numero = 0;
        for (auto ligne : decouper(verifierEtLire(*mChemin, "t"), '\n')) {
            // Counted before blank and duplicate lines are skipped, so the number in an error is
            // the position in the file.
            ++numero;
            // Removed before the two tests below, so that a line holding just a carriage return is
            // blank and CRLF and LF copies of a line are duplicates.
            if (ligne.ends_with('\r')) ligne.pop_back();
            if (ligne.empty()) continue;
            // Whole lines are compared: an identical line is kept once, while two lines giving
            // different descriptions to one digest both stay.
            if (!lignesVues.insert(ligne).second) {
                TRACE_INFO("L'archive importée contenait un segment en double {}", ligne);
                continue;
            }
            const Json entree = Json::parse(ligne);
            // With exactly one member, `begin()` below is the whole entry: {"ab": "7"} gives the
            // digest "ab" and the description "7".
            if (!entree.is_object() || entree.size() != 1) ligneInvalide(numero);
            // The iterator, not a binding to `items()`'s temporary proxy, which dies with the line.
            const auto premier = entree.begin();
            const std::string& condensat = premier.key();
            const Json& description = premier.value();
            if (!description.is_string() && !description.is_object()) ligneInvalide(numero);
            // File order is kept, and `segmentDepuisCondensat` takes from the back, so the last
            // line of a digest is handed out first.
            mSegments[condensat].push_back(description);
        }
    } catch (const std::exception& e) {
        // Lines before the faulty one are already in the map; clearing it makes loading all or
        // nothing.
        mSegments.clear();
        const std::string message = fmt::format(
            "Une erreur inattendue a eu lieu pendant le chargement de l'archive de segment {}, on continue sans archive : "
            "{}",
            mChemin->string(), e.what());
        surveillance::capturerMessage(message);
        TRACE_ERREUR("{}", message);
    }
}

void ArchiveSegments::chargerDepuisIdCondensat(const Json& iSegmentsLibres) {
    // Filtered before the lock is taken, so the warnings about bad entries are not traced while
    // other threads wait.
    const auto segments = entreesSegmentsLibres(iSegmentsLibres);
    std::lock_guard verrou(mMutex);
    for (const auto& segment : segments) {
        const std::string condensat = *champSegmentLibre(segment, "condensat");
        // Descriptions already held for a digest win over the free-segment list. If that list
        // gives "ab" the identifiers "1" then "2", just "1" is added.
        if (!mSegments.contains(condensat)) mSegments[condensat].push_back(segment.at("id"));
    }
}

bool ArchiveSegments::estVide() const {
    std::lock_guard verrou(mMutex);
    return mSegments.empty();
}

void ArchiveSegments::purgerSegmentsInconnus(const Json& iSegmentsLibres) {
    const auto ids = idsLibres(iSegmentsLibres);
    std::lock_guard verrou(mMutex);
    for (auto& [condensat, descriptions] : mSegments)
        std::erase_if(descriptions, [&](const Json& iDescription) {
            return iDescription.is_string() && !ids.contains(iDescription.get<std::string>());
        });
}

std::vector<Json> ArchiveSegments::segmentsDecrits() const {
    std::lock_guard verrou(mMutex);
    std::vector<Json> oSegments;
    for (const auto& [condensat, descriptions] : mSegments)
        for (const auto& description : descriptions)
            if (description.is_object()) oSegments.push_back(description);
    // These are copies, so the caller can go through them after the lock is released, whatever
    // happens to the map.
    return oSegments;
}

void ArchiveSegments::garderSegmentsReserves(const std::set<std::string>& iReserves) {
    std::lock_guard verrou(mMutex);
    for (auto& [condensat, descriptions] : mSegments)
        std::erase_if(descriptions, [&](const Json& iDescription) {
            // The comparison is textual, so the caller's set must hold texts made the same way as
            // by `Codec::encoder`; another spacing or member order would not match.
            return iDescription.is_object() && !iReserves.contains(Codec::encoder(iDescription));
        });
}

void ArchiveSegments::enregistrerMetaSegment(const std::string& iCondensat, const Json& iDescription) {
    std::lock_guard verrou(mMutex);
    if (!mChemin) {
        TRACE_INFO("Le chemin de l'archive est null, il n'y aura pas d'enregistrement.");
        return;
    }
    // The check leaves the pair in the set, so repeated registrations are skipped too. Another
    // description for the same digest is still appended.
    if (mDistribues.contains({iCondensat, cleDistribuee(iDescription)})) {
        TRACE_DEBUG("Le segment {} provient de l'archive, il n'y est pas ajouté de nouveau.", iCondensat);
        return;
    }
    try {
        // Binary mode keeps the newline as a single byte on every platform, and append mode
        // preserves the lines of earlier attempts.
        std::ofstream fichier(*mChemin, std::ios::binary | std::ios::app);
        // Written as the one-member object that `charger` requires of each line.
        fichier << Codec::encoder(Json{{iCondensat, iDescription}}) << '\n';
        // Flushing first brings a failure of the buffered write into the stream state tested next;
        // left to the destructor, it would go unnoticed.
        fichier.flush();
        if (!fichier) throw std::system_error(errno, std::generic_category(), "Écriture de l'archive");
    } catch (const std::exception& e) {
        // The exception ends here so the backup continues, but with an emptied map: lookups find
        // nothing unless it is filled again.
        mSegments.clear();
        const std::string message = fmt::format(
            "Une erreur inattendue a eu lieu pendant la mise à jour de l'archive de segment {}, on continue malgré tout "
            ": {}",
            mChemin->string(), e.what());
        surveillance::capturerMessage(message);
        TRACE_ERREUR("{}", message);
    }
}

std::optional<Json> ArchiveSegments::segmentDepuisCondensat(const std::string& iCondensat) {
    std::lock_guard verrou(mMutex);
    auto it = mSegments.find(iCondensat);
    // The purges and earlier hand-outs can leave a digest with an empty list, on which `back()`
    // would be undefined.
    if (it == mSegments.end() || it->second.empty()) return std::nullopt;
    Json oDescription = std::move(it->second.back());
    it->second.pop_back();
    // Recorded under the same lock as the removal, so two workers cannot receive the same stored
    // element and a registration that follows recognises the pair.
    mDistribues.insert({iCondensat, cleDistribuee(oDescription)});
    return oDescription;
}

}  // namespace olvex
