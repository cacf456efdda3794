#pragma once
// What a backup saw of each file it read: the file's status on disk beside the digest of the
// bytes read. The next backup takes a file whose status has not moved as kept without reading it
// again. The record stays on this machine, beside the maps, bound to the map of the version it
// describes: the map itself has no room for these fields and its format is shared.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <sys/stat.h>

namespace olvex {

struct EtatFichier {
    std::int64_t taille = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    std::uint64_t inode = 0;
    std::uint64_t peripherique = 0;

    bool operator==(const EtatFichier&) const = default;
};

EtatFichier etatDepuisStat(const struct stat& iEtat);

// Timestamps are coarser than the clock: a file written again within the same tick as the write
// the status shows would keep that status. Only a status older than the read by this margin is
// recorded; a fresher file is read again next time.
inline constexpr std::chrono::nanoseconds kMargeRecence = std::chrono::seconds(2);

// Whether the status may be recorded for a read that began at `iDebutLecture`.
bool etatAssezAncien(const EtatFichier& iEtat, std::chrono::system_clock::time_point iDebutLecture,
                     std::chrono::nanoseconds iMarge);

struct EtatConnu {
    EtatFichier etat;
    std::string condensat;
};

class EtatsFichiers {
public:
    static constexpr std::int64_t kVersionFormat = 1;

    // The record of a backup name, among the maps.
    static std::filesystem::path cheminPour(std::string_view iNomVolume);

    void enregistrer(const std::string& iChemin, const EtatFichier& iEtat, std::string iCondensat);
    const EtatConnu* trouver(const std::string& iChemin) const;
    std::size_t nombre() const { return mEtats.size(); }

    // Replaces the record at once, readable by its owner only. The record belongs to the map
    // whose text is given, of that increment, for that folder.
    void ecrire(const std::filesystem::path& iFichier, const std::string& iRacine, std::int64_t iIncrement,
                std::string_view iTexteCarte) const;
    // The record when it is there, intact and bound to that very map and folder; none otherwise
    // (the reason is traced): every file is then read.
    static std::optional<EtatsFichiers> charger(const std::filesystem::path& iFichier, const std::string& iRacine,
                                                std::int64_t iIncrement, std::string_view iTexteCarte);
    // The same without the increment at hand: the record with the increment it was written for,
    // which the caller must compare with the map's.
    static std::optional<std::pair<std::int64_t, EtatsFichiers>> chargerLie(const std::filesystem::path& iFichier,
                                                                           const std::string& iRacine,
                                                                           std::string_view iTexteCarte);

private:
    std::unordered_map<std::string, EtatConnu> mEtats;
};

}  // namespace olvex
