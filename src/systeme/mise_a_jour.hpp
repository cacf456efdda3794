#pragma once
// The steps of a self-update that do not talk to the central server: reading the download (the
// delivery signature, then the installer), checking it before anything is written, and installing
// a release archive beside the running version by moving the "latest" link.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "commun/affichage.hpp"
#include "crypto/ed25519_maj.hpp"

namespace olvex {

inline constexpr std::size_t kTaillePieceMaj = 1048576;
inline constexpr std::size_t kLimiteReponseVerifMaj = 52428800;

// The update service's answer as the download reads it.
class SourceMaj {
public:
    virtual ~SourceMaj() = default;
    // Without its parameters ("application/json; charset=utf-8" is "application/json").
    virtual std::string typeContenu() const = 0;
    // The whole body's length, when the answer announces it.
    virtual std::optional<std::size_t> tailleAnnoncee() const = 0;
    // Fills the buffer; fewer bytes only at the end of the body (0 once all is read).
    virtual std::size_t lire(std::span<std::byte> oTampon) = 0;
};

// "<type>" of a Content-Type value, lower-case, without parameters or blanks.
std::string typeSansParametres(std::string_view iValeur);
// A Content-Length value; nothing when it is not a plain decimal number.
std::optional<std::size_t> longueurAnnoncee(std::string_view iValeur);

// The downloaded installer's file: "maj_latest.exe" on Windows, "maj_latest" elsewhere.
std::filesystem::path cheminInstallateurMaj(const std::filesystem::path& iDossierMaj);

// Reads the download in 1 MiB pieces, checks the installer against the signature heading the body
// and only then writes it to `iFichier`; returns its size, or nothing when the service has no
// newer version. A bad signature raises majOlvexErrSignInstallateur and writes nothing.
std::optional<std::size_t> telechargerMaj(SourceMaj& ioSource, const CleVerifMaj& iCle,
                                          const std::filesystem::path& iFichier, Canal& ioCanal);

// Extracts the release archive (gzip-compressed tar holding one version folder) into the
// installation folder, then points `iLien` at the new folder (a relative link); the link is left
// as it was when the archive does not hold exactly one new folder with `iExecutable` (relative to
// a version folder) in it. Returns the new folder.
std::filesystem::path installerVersion(const std::filesystem::path& iArchive, const std::filesystem::path& iInstallation,
                                       const std::filesystem::path& iLien, const std::filesystem::path& iExecutable);

// Where a version is installed on a system: the folder of the version folders, the "latest" link
// and the program's path inside a version folder. Linux: from the canonical launch path
// (<installation>/Olvex-Linux-Latest/olvex). macOS: from the running executable, inside its bundle
// in "Versions-Olvex", the link "Olvex-Latest.app" beside that folder.
struct EmplacementsInstallation {
    std::filesystem::path installation;
    std::filesystem::path lien;
    std::filesystem::path executable;
};
EmplacementsInstallation emplacementsInstallation(std::string_view iSysteme, const std::filesystem::path& iExecutable,
                                                  const std::filesystem::path& iLancement);

}  // namespace olvex
