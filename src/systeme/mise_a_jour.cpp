/*
 * Turns a signed download into an installed version. `telechargerMaj` splits the body into
 * signature and installer in memory and writes the file only after the check. `installerVersion`
 * then unpacks that archive in a temporary folder, checks its layout, moves the version folder
 * into place and switches the link last, so a failure before that leaves the active version alone.
 * `emplacementsInstallation` supplies the paths it needs for Linux and macOS. Failures that the
 * user should see are raised as `ErreurTraitement`.
 */
#include "systeme/mise_a_jour.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>
#include <vector>

#include "commun/dossiers.hpp"
#include "commun/dossiers_fichiers.hpp"
#include "commun/dossiers_plateforme.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

std::string texte(const fs::path& iChemin) { return iChemin.generic_string(); }

// The details promise that the active version is still in place, so this may be called only before
// the link is switched.
[[noreturn]] void archiveInvalide(std::string_view iTitre, const fs::path& iArchive, std::string iRaison) {
    throw ErreurTraitement({.titre = std::string(iTitre),
                            .details = "La version active reste en place.",
                            .publiques = Json{{"archive", texte(iArchive)}, {"raison", std::move(iRaison)}},
                            .specialisation = CodeErreur::operationInvalide});
}

// A name no other update running beside this one takes.
std::string nomTemporaire(std::string_view iPrefixe) {
    std::random_device alea;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string oNom(iPrefixe);
    // Sixteen hexadecimal digits carry 64 bits, which makes a clash between two updates very
    // unlikely.
    for (int i = 0; i < 16; ++i) oNom += kHex[alea() % 16];
    return oNom;
}

// Removes a folder at the end of the scope, whatever happened.
class DossierProvisoire {
public:
    // The parent folder must already exist, as only the last level is created.
    explicit DossierProvisoire(fs::path iChemin) : mChemin(std::move(iChemin)) { fs::create_directory(mChemin); }
    // Errors are traced and not thrown: this also runs while a refused archive's exception is
    // unwinding the stack.
    ~DossierProvisoire() {
        std::error_code erreur;
        fs::remove_all(mChemin, erreur);
        if (erreur) TRACE_AVERTISSEMENT("Le dossier provisoire {} n'a pu être effacé : {}", texte(mChemin), erreur.message());
    }
    DossierProvisoire(const DossierProvisoire&) = delete;
    DossierProvisoire& operator=(const DossierProvisoire&) = delete;
    const fs::path& chemin() const { return mChemin; }

private:
    fs::path mChemin;
};

// An entry's path inside the archive: relative and without "..", or the archive is refused.
fs::path cheminMembre(const char* iNom, const fs::path& iArchive) {
    // A null or empty name is refused before a path is built from it. The ".." test compares whole
    // components, so "v2/../../x" is refused while "v2/notes..txt" passes.
    if (iNom == nullptr || *iNom == '\0') archiveInvalide("Archive de mise à jour invalide", iArchive, "membre sans nom");
    const fs::path chemin(iNom);
    if (chemin.is_absolute()) archiveInvalide("Archive de mise à jour invalide", iArchive, std::string("chemin absolu : ") + iNom);
    for (const auto& partie : chemin)
        if (partie == "..") archiveInvalide("Archive de mise à jour invalide", iArchive, std::string("chemin remontant : ") + iNom);
    return chemin;
}

// Copies the archive member by member to disk under `iDestination`. Anything but a plain success
// from the calls that read or write members stops the extraction, warnings included; the caller's
// temporary folder then removes what was already written.
void extraire(const fs::path& iArchive, const fs::path& iDestination) {
    using Lecture = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
    using Ecriture = std::unique_ptr<struct archive, decltype(&archive_write_free)>;
    // The smart pointers free both handles on each way out, including the exceptions thrown from
    // within the loops.
    Lecture lecture(archive_read_new(), archive_read_free);
    Ecriture ecriture(archive_write_disk_new(), archive_write_free);
    if (!lecture || !ecriture) throw std::bad_alloc();
    // Only gzip and tar are enabled, so an archive in another format fails to open or to give its
    // first header.
    archive_read_support_filter_gzip(lecture.get());
    archive_read_support_format_tar(lecture.get());
    // Never through a link the archive made, never a device or an owner taken from the archive.
    archive_write_disk_set_options(ecriture.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                       ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                       ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    // Takes the handle that failed, since libarchive keeps the error text per handle. That text
    // can be null, and building a string from null is undefined, hence the empty fallback.
    const auto echec = [&](struct archive* iArchiveEnErreur) {
        archiveInvalide("Archive de mise à jour illisible", iArchive,
                        archive_error_string(iArchiveEnErreur) != nullptr ? archive_error_string(iArchiveEnErreur) : "");
    };
    if (archive_read_open_filename(lecture.get(), iArchive.c_str(), 1 << 16) != ARCHIVE_OK) echec(lecture.get());
    for (;;) {
        struct archive_entry* membre = nullptr;
        const int statut = archive_read_next_header(lecture.get(), &membre);
        if (statut == ARCHIVE_EOF) break;
        if (statut != ARCHIVE_OK) echec(lecture.get());
        const auto type = archive_entry_filetype(membre);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            archiveInvalide("Archive de mise à jour invalide", iArchive,
                            std::string("membre qui n'est ni fichier, ni dossier, ni lien : ") +
                                archive_entry_pathname(membre));
        // The member's path is checked, then placed under the destination: "v2/olvex" becomes
        // "<destination>/v2/olvex". Without the prefix libarchive would write relative to the
        // current directory.
        const auto cible = iDestination / cheminMembre(archive_entry_pathname(membre), iArchive);
        archive_entry_set_pathname(membre, cible.c_str());
        // A hard link names its target from the root of the archive, so the target needs the same
        // check and the same prefix as the member itself.
        if (const char* lien = archive_entry_hardlink(membre); lien != nullptr)
            archive_entry_set_hardlink(membre, (iDestination / cheminMembre(lien, iArchive)).c_str());
        if (archive_write_header(ecriture.get(), membre) != ARCHIVE_OK) echec(ecriture.get());
        const void* bloc = nullptr;
        std::size_t taille = 0;
        la_int64_t decalage = 0;
        // Each block comes with its offset in the file, which must be passed on: a sparse member
        // may skip ranges between two blocks.
        for (;;) {
            const int lu = archive_read_data_block(lecture.get(), &bloc, &taille, &decalage);
            if (lu == ARCHIVE_EOF) break;
            if (lu != ARCHIVE_OK) echec(lecture.get());
            if (archive_write_data_block(ecriture.get(), bloc, taille, decalage) != ARCHIVE_OK) echec(ecriture.get());
        }
        if (archive_write_finish_entry(ecriture.get()) != ARCHIVE_OK) echec(ecriture.get());
    }
    // Closing applies what libarchive puts off to the end, such as folder times and permissions.
    // Done explicitly because the smart pointer would discard the error.
    if (archive_write_close(ecriture.get()) != ARCHIVE_OK) echec(ecriture.get());
}

}  // namespace

// " Application/JSON; charset=utf-8" gives "application/json". Without a semicolon `find` returns
// npos and the whole value is kept. The casts to unsigned char are needed because the character
// functions are undefined for negative values.
std::string typeSansParametres(std::string_view iValeur) {
    iValeur = iValeur.substr(0, iValeur.find(';'));
    std::string oType;
    for (char c : iValeur)
        if (!std::isspace(static_cast<unsigned char>(c))) oType += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return oType;
}

std::optional<std::size_t> longueurAnnoncee(std::string_view iValeur) {
    while (!iValeur.empty() && iValeur.front() == ' ') iValeur.remove_prefix(1);
    while (!iValeur.empty() && iValeur.back() == ' ') iValeur.remove_suffix(1);
    // The whole text must be digits: "1048576" is accepted, while "12abc" stops before the end,
    // "-1" does not parse and a number too large for size_t gives a range error. All of these
    // return nothing, as does an empty value.
    std::size_t oLongueur = 0;
    const auto [fin, erreur] = std::from_chars(iValeur.data(), iValeur.data() + iValeur.size(), oLongueur);
    if (iValeur.empty() || erreur != std::errc() || fin != iValeur.data() + iValeur.size()) return std::nullopt;
    return oLongueur;
}

// The name is fixed, so a later download targets the same path instead of adding a second file.
fs::path cheminInstallateurMaj(const fs::path& iDossierMaj) {
    return iDossierMaj / (estWindows() ? "maj_latest.exe" : "maj_latest");
}

std::optional<std::size_t> telechargerMaj(SourceMaj& ioSource, const CleVerifMaj& iCle, const fs::path& iFichier,
                                          Canal& ioCanal) {
    const auto type = ioSource.typeContenu();
    // This type is how the service says there is nothing newer, so it is a normal result and the
    // body is not read. Other unexpected types are errors.
    if (type == "application/x-empty") {
        ioCanal.msg("Aucune version plus récente n'est disponible.");
        return std::nullopt;
    }
    if (type != "application/octet-stream")
        throw ErreurTraitement({.titre = "Content-Type inconnu lors du téléchargement de la mise à jour",
                                .publiques = Json{{"Content-Type", type}}});
    ioCanal.msg("Une mise à jour est disponible. Téléchargement en cours.");
    const auto total = ioSource.tailleAnnoncee();
    if (!total)
        ioCanal.msg("Affichage de la progression désactivé. Le téléchargement est en cours, veuillez patienter.");

    std::vector<std::byte> piece(kTaillePieceMaj);
    std::string signature;
    std::vector<std::byte> installateur;
    for (;;) {
        const auto lus = ioSource.lire(piece);
        if (lus == 0) break;
        // The signature may arrive over several reads. With a 64-byte signature and reads of 40
        // then 100 bytes, the first gives `debut` 40 and no installer bytes; the second gives
        // min(100, 24) = 24 and passes on the other 76. Once the signature is complete `debut`
        // stays 0.
        std::size_t debut = 0;
        if (signature.size() < kLongeurSignMaj) {
            debut = std::min(lus, kLongeurSignMaj - signature.size());
            signature.append(reinterpret_cast<const char*>(piece.data()), debut);
        }
        installateur.insert(installateur.end(), piece.begin() + static_cast<std::ptrdiff_t>(debut),
                            piece.begin() + static_cast<std::ptrdiff_t>(lus));
        if (total)
            ioCanal.progresAbsolu(static_cast<std::int64_t>(installateur.size()), static_cast<std::int64_t>(*total));
    }
    // The check needs the whole installer, which is why it is held in memory until now. Only a
    // signature error is translated; other exceptions pass through as they are.
    try {
        iCle.verifier(std::as_bytes(std::span(signature)), installateur);
    } catch (const ErreurSignatureMaj&) {
        ErreurTraitement erreur({.titre = "Signature incorrecte de l'installateur de mise à jour",
                                 .specialisation = CodeErreur::majOlvexErrSignInstallateur});
        // Keeps the original error as the cause; `current_exception` gives it only while this
        // handler is running.
        erreur.definirCause(std::current_exception());
        throw erreur;
    }
    verifierEtEcrire(iFichier, std::string(reinterpret_cast<const char*>(installateur.data()), installateur.size()), "b");
    ioCanal.msg("Téléchargement terminé.");
    // The size leaves out the signature, so it can be 0; `mettreAJour` treats that as no update.
    return installateur.size();
}

namespace {

// All checks come before the two renames that change the installation: first the existing link,
// then the archive's layout, then the absence of that version.
fs::path installer(const fs::path& iArchive, const fs::path& iInstallation, const fs::path& iLien,
                   const fs::path& iExecutable) {
    // The link must already exist, so this handles an update and not a first installation.
    // Refusing a real folder or file here avoids unpacking an archive that could not be activated.
    if (!fs::is_symlink(iLien))
        throw ErreurTraitement({.titre = "Le lien de la version active n'est pas un lien symbolique",
                                .publiques = Json{{"chemin", texte(iLien)}},
                                .specialisation = CodeErreur::operationInvalide});
    const auto& installation = iInstallation;
    // Extracted apart first: an archive holding an installed version's folder must not write
    // into the running one.
    const DossierProvisoire provisoire(installation / nomTemporaire(".maj-"));
    extraire(iArchive, provisoire.chemin());
    std::vector<fs::path> entrees;
    for (const auto& entree : fs::directory_iterator(provisoire.chemin())) entrees.push_back(entree.path());
    // `symlink_status` does not follow links, so a link to a folder at the root of the archive is
    // not taken for a version folder.
    if (entrees.size() != 1 || !fs::is_directory(fs::symlink_status(entrees.front())))
        archiveInvalide("L'archive de mise à jour doit contenir un unique dossier de version", iArchive,
                        std::to_string(entrees.size()) + " entrée(s) à la racine de l'archive");
    const auto nom = entrees.front().filename();
    if (!fs::is_regular_file(entrees.front() / iExecutable))
        archiveInvalide("L'archive de mise à jour ne contient pas le programme", iArchive,
                        texte(nom / iExecutable) + " manque");
    const auto oNouvelle = installation / nom;
    // Looks at the entry itself, so even a dangling link counts as present. Without this test a
    // POSIX rename could silently replace an empty folder of that name.
    if (fs::exists(fs::symlink_status(oNouvelle)))
        archiveInvalide("Cette version est déjà installée", iArchive, texte(oNouvelle) + " existe");
    // A rename works only within one file system, which is why the temporary folder was created
    // inside the installation folder. The guard then has only the emptied folder to remove.
    fs::rename(entrees.front(), oNouvelle);
    // Replaced in one rename: a start at any moment finds either version, never no link.
    const auto lienNeuf = iLien.parent_path() / nomTemporaire(".lien-");
    // The target is relative to the link's folder: with the link in "/opt/olvex" and the version
    // in "/opt/olvex/v2" it is just "v2", so the whole tree can be moved. The temporary link sits
    // beside the real one so that the rename stays in the same folder.
    fs::create_directory_symlink(oNouvelle.lexically_relative(iLien.parent_path()), lienNeuf);
    fs::rename(lienNeuf, iLien);
    return oNouvelle;
}

}  // namespace

// Wraps file system errors in the program's own error type, with the original as cause. Refusals
// raised by the checks already have that type and pass through unchanged.
fs::path installerVersion(const fs::path& iArchive, const fs::path& iInstallation, const fs::path& iLien,
                          const fs::path& iExecutable) {
    try {
        return installer(iArchive, iInstallation, iLien, iExecutable);
    } catch (const fs::filesystem_error& e) {
        ErreurTraitement erreur({.titre = "Erreur inattendue",
                                 .details = e.what(),
                                 .publiques = Json{{"chemin", texte(iLien)}},
                                 .specialisation = CodeErreur::erreurInattendue});
        erreur.definirCause(std::current_exception());
        throw erreur;
    }
}

EmplacementsInstallation emplacementsInstallation(std::string_view iSysteme, const fs::path& iExecutable,
                                                  const fs::path& iLancement) {
    // Only the launch path counts here: "/opt/olvex/Olvex-Linux-Latest/olvex" gives the
    // installation "/opt/olvex", the link "/opt/olvex/Olvex-Linux-Latest" and the program "olvex".
    // Resolving the link first would give the version's folder instead.
    if (iSysteme == kSystemeLinux) {
        const auto lien = iLancement.parent_path();
        return {.installation = lien.parent_path(), .lien = lien, .executable = iLancement.filename()};
    }
    // Only the running executable counts here. For
    // "/Applications/Versions-Olvex/v2.app/Contents/MacOS/olvex", with the bundle "v2.app", the
    // link is "/Applications/Olvex-Latest.app" and the program "Contents/MacOS/olvex".
    if (iSysteme == kSystemeMacOS) {
        const auto bundle = cheminAppBundlePour(iExecutable);
        const auto versions = bundle.parent_path();
        // Elsewhere the link would land beside whatever folder holds the bundle.
        if (versions.filename() != "Versions-Olvex")
            throw ErreurTraitement({.titre = "Le programme ne s'exécute pas depuis le dossier des versions",
                                    .details = "La mise à jour macOS installe les versions dans \"Versions-Olvex\".",
                                    .publiques = Json{{"chemin", bundle.generic_string()}},
                                    .specialisation = CodeErreur::operationInvalide});
        return {.installation = versions,
                .lien = versions.parent_path() / "Olvex-Latest.app",
                .executable = iExecutable.lexically_relative(bundle)};
    }
    // Windows ends here too, which is why `mettreAJour` does not install on that system.
    leverPlateformeNonSupportee(iSysteme);
}

}  // namespace olvex
