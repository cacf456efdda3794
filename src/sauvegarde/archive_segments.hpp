#pragma once
// The segments archive of an interrupted backup: one line per segment already sent, keyed by
// the segment's digest, so that a later attempt of the same version does not send it again.
//
// Shared by the segment workers (hand-out) and the consumer loop (appends); never stops a
// backup: a file that cannot be read or written is traced and the archive is disregarded.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commun/codec.hpp"

namespace olvex {

class ArchiveSegments {
public:
    // Without a path nothing is ever written.
    explicit ArchiveSegments(std::optional<std::filesystem::path> iChemin);
    ArchiveSegments(const ArchiveSegments&) = delete;
    ArchiveSegments& operator=(const ArchiveSegments&) = delete;

    // "archive-<volume>-<N>.txt" in the segments archive folder; a volume name that would leave
    // the folder is refused.
    static std::filesystem::path cheminArchive(std::string_view iNomVolume, std::int64_t iNumVersion);

    void charger();
    // Free segments of the SC ([{"condensat", "id"}]): each digest not known yet gets its "id".
    void chargerDepuisIdCondensat(const Json& iSegmentsLibres);
    bool estVide() const;
    // Drops the identifier strings that are not among the free segments; objects stay.
    void purgerSegmentsInconnus(const Json& iSegmentsLibres);
    // The descriptions of segments the agent stored itself (objects), for their reservation.
    std::vector<Json> segmentsDecrits() const;
    // Drops the descriptions (objects) whose compact JSON text is not among `iReserves`.
    void garderSegmentsReserves(const std::set<std::string>& iReserves);
    // Appends one line, unless that very entry was handed out by `segmentDepuisCondensat`.
    void enregistrerMetaSegment(const std::string& iCondensat, const Json& iDescription);
    // The most recently added description of the digest, removed from the archive.
    std::optional<Json> segmentDepuisCondensat(const std::string& iCondensat);

private:
    std::optional<std::filesystem::path> mChemin;
    std::map<std::string, std::vector<Json>> mSegments;
    std::set<std::pair<std::string, std::string>> mDistribues;
    mutable std::mutex mMutex;
};

}  // namespace olvex
