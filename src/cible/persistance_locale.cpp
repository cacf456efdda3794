/*
 * Keeps pasteurised blocks as files in a local folder, beside one small record file per allocation
 * group. A store passes through `_validerGroupe`, `_stockerBloc` and `_confirmerGroupe` in that
 * order: the group is claimed by creating its file, the block is written and synced, then the
 * group's record is synced too. Reads try direct I/O and fall back to the page cache. The exact
 * and estimated sizes share one mutex; the estimate feeds the quota check of `stockerBloc`, while
 * the exact total is recomputed by walking the folder when needed.
 */
#include "cible/persistance_locale.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "commun/descripteur.hpp"
#include "commun/dossiers.hpp"
#include "commun/traces.hpp"
#include "crypto/condensat.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

// glibc returns null for a number it does not know, and the number itself is then used. On Linux,
// 28 gives "ENOSPC".
std::string nomErrno(int iErrno) {
    const char* nom = strerrorname_np(iErrno);
    return nom != nullptr ? nom : std::to_string(iErrno);
}

// `O_EXCL` makes the open itself the existence test: when two writers race for one name, one
// creates the file and the other gets `EEXIST`, with no gap between check and creation.
constexpr int kDrapeauxCreation = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;

// Consumes the view in as few calls as the system allows; 0 or the errno of the failure.
int ecrireTout(int iFd, VueOctets& ioReste) {
    while (!ioReste.empty()) {
        const auto ecrits = ::write(iFd, ioReste.data(), ioReste.size());
        if (ecrits < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may take less than it was given. If 4096 bytes out of 10000 go through, the loop
        // continues with the remaining 5904.
        ioReste = ioReste.subspan(static_cast<std::size_t>(ecrits));
    }
    return 0;
}

constexpr std::size_t kPage = TamponAligne::kAlignement;

// With direct I/O where the filesystem accepts it, else as usual.
int ouvrirDirect(const fs::path& iChemin, int iDrapeaux, mode_t iMode = 0) {
    const int fd = ::open(iChemin.c_str(), iDrapeaux | O_DIRECT, iMode);
    // `EINVAL` is how a filesystem refuses `O_DIRECT`. Any other failure, such as `ENOENT`, goes
    // back at once with `errno` intact for the caller.
    if (fd >= 0 || errno != EINVAL) return fd;
    return ::open(iChemin.c_str(), iDrapeaux, iMode);
}

// 0 or the errno of the failure.
int quitterDirect(int iFd) {
    // The current flags are read first so that only `O_DIRECT` is cleared and the others stay. A
    // descriptor that was already opened without it needs nothing.
    const int drapeaux = ::fcntl(iFd, F_GETFL);
    if (drapeaux >= 0 && (drapeaux & O_DIRECT) == 0) return 0;
    return drapeaux >= 0 && ::fcntl(iFd, F_SETFL, drapeaux & ~O_DIRECT) == 0 ? 0 : errno;
}

// A proof of storage is only given for bytes that are on disk: the write goes through the cache
// (it returns at memory speed, where a direct write waits for the device alone) and the sync
// makes it durable; the pages, clean then, are dropped, since a block is read back rarely and
// would only push the host's own data out of memory.
int ecrireDurable(int iFd, VueOctets iOctets) {
    if (const int erreur = ecrireTout(iFd, iOctets); erreur != 0) return erreur;
    // `fdatasync` also flushes the file size, which is needed to read the data back, but may leave
    // out times. It must come before the cache advice, because pages not yet written out are not
    // dropped.
    if (::fdatasync(iFd) != 0) return errno;
    ::posix_fadvise(iFd, 0, 0, POSIX_FADV_DONTNEED);
    return 0;
}

// Writes into a freshly opened descriptor, syncs and closes it; 0 or the errno of the failure.
int ecrireEtFermer(Descripteur& ioFichier, VueOctets iOctets) {
    // The file is closed even when the write failed, and the first error wins: `ENOSPC` on write
    // followed by `EIO` on close reports `ENOSPC`.
    const int erreur = ecrireDurable(ioFichier.fd(), iOctets);
    const int erreurFermeture = ioFichier.fermer();
    return erreur != 0 ? erreur : erreurFermeture;
}

// Local time in ISO form with its UTC offset ("2026-12-14T11:25:03.120000+01:00").
std::string horodatageIso(const struct timespec& iInstant) {
    struct tm local {};
    // The `_r` form fills the caller's structure, so concurrent listings do not share a static
    // buffer.
    localtime_r(&iInstant.tv_sec, &local);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
    char decalage[8];
    std::strftime(decalage, sizeof decalage, "%z", &local);
    std::string oTexte(base);
    // The fraction is cut to microseconds and padded to six digits: 120000000 ns gives ".120000",
    // 5000 ns gives ".000005", and anything under 1000 ns adds nothing.
    if (const auto micro = iInstant.tv_nsec / 1000; micro != 0) oTexte += fmt::format(".{:06}", micro);
    const std::string_view z(decalage);
    // `%z` yields "+0100" without a colon; the first three characters and the next two are joined
    // as "+01:00".
    oTexte.append(z.substr(0, 3)).append(":").append(z.substr(3, 2));
    return oTexte;
}

}  // namespace

// Both synchronisers capture `this`, which holds because the base class forbids copying, so the
// object stays where it was built.
StockageBlocsLocal::StockageBlocsLocal(fs::path iDossier, std::shared_ptr<const Trousseau> iTrousseau,
                                       std::int64_t iLimiteUtilisateur,
                                       std::unique_ptr<InterfaceAllocateur> iAllocateur)
    : BasePersistance(std::move(iTrousseau), iLimiteUtilisateur),
      mDossier(std::move(iDossier)),
      mDossierGroupes(mDossier / kNomDossierGroupesAlloc),
      mDossierBlocs(mDossier / kNomDossierBlocs),
      mSynchroGroupes([this] { return synchroniserDossier(mDossierGroupes.c_str()); }),
      mSynchroBlocs([this] { return synchroniserDossier(mDossierBlocs.c_str()); }) {
    const auto dossierAllocateur = mDossier / "Allocateur";
    // Like the block files: only the target's own account may list or enter them.
    for (const auto& dossier : {mDossier, mDossierGroupes, mDossierBlocs, dossierAllocateur}) assurerDossierPrive(dossier);
    // Needs the folders created just above, since walking a missing one throws. It also sets the
    // estimate that the quota check reads, so blocks left from an earlier run count from the first
    // store on.
    calculerTailleExacte();
    mAllocateur = iAllocateur ? std::move(iAllocateur) : fonderieAllocateur(dossierAllocateur);
}

// Keeps the quota check cheap: with 1000 bytes known, storing 200 moves the estimate to 1200
// without a walk, and the dropped exact total is recomputed on the next request.
void StockageBlocsLocal::ajouterTaille(std::int64_t iTaille) {
    std::lock_guard verrou(mMutexTailles);
    mTailleExacte.reset();
    mTailleEstimee += iTaille;
}

// Leaves the estimate alone, so room freed by a deletion counts for the quota only after the next
// `calculerTailleExacte`.
void StockageBlocsLocal::marquerTailleInconnue() {
    std::lock_guard verrou(mMutexTailles);
    mTailleExacte.reset();
}

std::int64_t StockageBlocsLocal::tailleEstimee() const {
    std::lock_guard verrou(mMutexTailles);
    return mTailleEstimee;
}

std::int64_t StockageBlocsLocal::calculerTailleExacte() {
    {
        std::lock_guard verrou(mMutexTailles);
        // A cached total of zero is not reused: the folder is walked again.
        if (mTailleExacte && *mTailleExacte != 0) return *mTailleExacte;
    }
    // The walk runs without the lock, so that stores and quota checks do not wait for a long
    // folder scan.
    std::int64_t somme = 0;
    for (const auto& entree : fs::recursive_directory_iterator(mDossierBlocs))
        if (entree.is_regular_file()) somme += static_cast<std::int64_t>(entree.file_size());
    std::lock_guard verrou(mMutexTailles);
    mTailleExacte = somme;
    mTailleEstimee = somme;
    return somme;
}

std::int64_t StockageBlocsLocal::calculerTaillePreallouee() const { return mAllocateur->tailleActuelle(); }

std::int64_t StockageBlocsLocal::calculerEspaceLibre() const {
    // `available` is what an unprivileged process may use; `free` would include blocks reserved
    // for the superuser.
    return static_cast<std::int64_t>(fs::space(mDossier).available);
}

void StockageBlocsLocal::_validerGroupe(std::string_view iID, std::string_view iGroupeAlloc) {
    // The group names a file of its own folder: nothing may lead it anywhere else.
    if (iGroupeAlloc.empty() || iGroupeAlloc == "." || iGroupeAlloc == ".." ||
        iGroupeAlloc.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        throw ErreurTraitement({.titre = "Groupe d'allocation invalide",
                                .details = "Le groupe d'allocation doit être un nom de fichier simple et non vide.",
                                .publiques = Json{{"groupe_alloc", iGroupeAlloc}}});
    const auto chemin = mDossierGroupes / std::string(iGroupeAlloc);
    Descripteur fichier(::open(chemin.c_str(), kDrapeauxCreation, 0600));
    int erreur = fichier.valide() ? 0 : errno;
    // The record file is the mark that a group is used. It is not removed when the block's store
    // fails later, so the group stays taken.
    if (erreur == EEXIST)
        throw ErreurTraitement({.titre = "Groupe d'allocation déjà utilisé sur cette cible",
                                .details = "Une cible ne peut pas recevoir plus d'un bloc d'un même groupe "
                                           "d'allocation.",
                                .publiques = Json{{"groupe_alloc", iGroupeAlloc}},
                                .specialisation = CodeErreur::cibleGroupeAllocDejaUtilise});
    // Synced once the block is (_confirmerGroupe): the block's sync then carries it to disk in
    // the same journal commit, and the record's own sync has little left to do.
    if (erreur == 0) {
        VueOctets contenu = vueOctets(iID);
        erreur = ecrireTout(fichier.fd(), contenu);
        // The close happens in the `if` initialiser, so it runs in every case; its error is kept
        // only if the write succeeded.
        if (const int erreurFermeture = fichier.fermer(); erreur == 0) erreur = erreurFermeture;
    }
    if (erreur != 0)
        throw ErreurTraitement({.titre = fmt::format("Erreur inattendue durant la vérification du groupe {}, "
                                                     "correspondant au bloc {}. Code:{}, {}",
                                                     iGroupeAlloc, iID, erreur, nomErrno(erreur))});
}

void StockageBlocsLocal::_confirmerGroupe(std::string_view iGroupeAlloc) {
    // The group's record must outlive a crash as the block does, or the rule could be broken.
    const auto chemin = mDossierGroupes / std::string(iGroupeAlloc);
    // Syncing through a new descriptor is enough: `fdatasync` acts on the file, including data
    // written through the descriptor `_validerGroupe` closed.
    Descripteur fichier(::open(chemin.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    int erreur = fichier.valide() ? 0 : errno;
    if (erreur == 0 && ::fdatasync(fichier.fd()) != 0) erreur = errno;
    // The folder is synced as well, because the record's name is an entry of it.
    if (erreur == 0) erreur = mSynchroGroupes.attendre();
    if (erreur != 0)
        throw ErreurTraitement({.titre = fmt::format("Erreur inattendue durant l'enregistrement du groupe {}. Code:{}, {}",
                                                     iGroupeAlloc, erreur, nomErrno(erreur))});
}

// Ends in one of three ways: a new file is created, `CollisionIdentifiant` reports an identical
// block, or an existing file that differs or cannot be checked is overwritten.
void StockageBlocsLocal::_stockerBloc(const std::string& iNomFichier, VueOctets iPasteurise) {
    const auto taille = static_cast<std::int64_t>(iPasteurise.size());
    const auto chemin = mDossierBlocs / iNomFichier;
    const auto echec = [&](int iErreur) {
        return ErreurTraitement({.titre = fmt::format("Erreur inattendue durant la sauvegarde du fichier {}. "
                                                      "Code:{}, {}",
                                                      iNomFichier, iErreur, nomErrno(iErreur))});
    };
    // Asked before the file is created, so that reserved room can be given up for this block.
    mAllocateur->liberer(taille);
    Descripteur fichier(::open(chemin.c_str(), kDrapeauxCreation, 0600));
    if (fichier.valide()) {
        int erreur = ecrireEtFermer(fichier, iPasteurise);
        // The file's name is an entry of the folder: durable only once the folder is synced.
        if (erreur == 0) erreur = mSynchroBlocs.attendre();
        if (erreur != 0) {
            // A partial file would be taken for a stored block.
            ::unlink(chemin.c_str());
            throw echec(erreur);
        }
        // Counted once the block is durable, and with its pasteurised size, as the folder walk
        // would count it.
        ajouterTaille(taille);
        return;
    }
    // `errno` still comes from the creation attempt. Only an existing file goes on to the
    // comparison; a full disk or a refused access stops here.
    if (errno != EEXIST) throw echec(errno);

    bool identique = false;
    try {
        // Plain contents are compared, because Fernet encrypts the same block to different bytes
        // each time. If the existing file cannot be read or decrypted, the `Probleme` is caught
        // and `identique` stays false.
        identique = correspondAuCondensatDuBlocExistant(iNomFichier, iPasteurise);
    } catch (const Probleme& e) {
        TRACE_AVERTISSEMENT("Erreur de validation du bloc {}, on le remplace par le nouveau bloc", iNomFichier);
        TRACE_DEBUG("Cause : {}", e.versLog());
    }
    // Thrown before anything is written. `stockerBloc` catches it to confirm the group, then
    // passes it on.
    if (identique)
        throw CollisionIdentifiant({.titre = fmt::format("Tentative de sauvegarde du fichier {}. Un fichier existe "
                                                         "déjà sous cet identifiant.",
                                                         iNomFichier)});
    TRACE_AVERTISSEMENT("Le fichier {} existant ne correspond pas au bloc reçu : il est remplacé.", iNomFichier);
    // No `O_CREAT` here: the name already exists, so its folder entry does not change and only the
    // content is synced.
    Descripteur remplacement(::open(chemin.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    const int erreur = remplacement.valide() ? ecrireEtFermer(remplacement, iPasteurise) : errno;
    if (erreur != 0) throw echec(erreur);
    ajouterTaille(taille);
}

TamponAligne StockageBlocsLocal::_obtenirBloc(const std::string& iNomFichier) const {
    const auto chemin = mDossierBlocs / iNomFichier;
    const auto echec = [&](int iErreur) {
        return ErreurTraitement({.titre = "Échec de la récupération du bloc depuis le stockage",
                                 .details = "Une erreur a eu lieu lors de la lecture du fichier depuis le stockage.",
                                 .privees = Json{{"nom_fichier", iNomFichier},
                                                 {"errno_oserror", iErreur},
                                                 {"errorcode_oserror", nomErrno(iErreur)}},
                                 .specialisation = CodeErreur::errLectureBloc});
    };
    Descripteur fichier(ouvrirDirect(chemin, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat etat {};
    if (!fichier.valide() || ::fstat(fichier.fd(), &etat) != 0) throw echec(errno);
    // A folder can be opened for reading, so the type is checked on the open descriptor. Anything
    // but a regular file is reported as `EISDIR`.
    if (!S_ISREG(etat.st_mode)) throw echec(EISDIR);
    // The buffer is rounded up to whole pages: with a `kPage` of 4096, a 5000-byte file gets (5000
    // + 4095) / 4096 * 4096 = 8192 bytes.
    const auto taille = static_cast<std::size_t>(etat.st_size);
    // Direct reads move whole pages: room for the last one, partly filled.
    TamponAligne oContenu((taille + kPage - 1) / kPage * kPage);
    std::size_t lus = 0;
    bool direct = true;
    while (lus < taille) {
        // Asks for all the remaining capacity rather than the remaining file size, since a direct
        // read of an odd length may be refused. For the 5000-byte file it requests 8192 and
        // receives 5000.
        const auto n = ::read(fichier.fd(), oContenu.data() + lus, oContenu.capacite() - lus);
        if (n < 0 && errno == EINTR) continue;
        // Tried once: with `direct` cleared, a second `EINVAL` is a real failure and throws.
        if (n < 0 && errno == EINVAL && direct) {
            // The filesystem turns direct reads down: the rest through the cache.
            direct = false;
            if (const int erreur = quitterDirect(fichier.fd()); erreur != 0) throw echec(erreur);
            continue;
        }
        if (n < 0) throw echec(errno);
        // The file became shorter than `fstat` said; without this exit the loop would not end.
        if (n == 0) break;
        lus += static_cast<std::size_t>(n);
    }
    // Cuts the page padding, and also any bytes beyond the size first measured if the file grew
    // meanwhile.
    oContenu.reduire(std::min(lus, taille));
    return oContenu;
}

ResultatSuppression StockageBlocsLocal::_supprimerBlocs(const std::vector<std::string>& iNomsFichiers,
                                                        const std::vector<std::string>& iIds) {
    ResultatSuppression oResultat{{}, Json::array()};
    for (std::size_t i = 0; i < iNomsFichiers.size(); ++i) {
        const auto chemin = mDossierBlocs / iNomsFichiers[i];
        // A block already absent counts as deleted, so repeating a request succeeds. `iIds[i]`
        // matches `iNomsFichiers[i]` because `supprimerBlocs` builds the names in the same order.
        if (::unlink(chemin.c_str()) == 0 || errno == ENOENT) {
            oResultat.first.push_back(iIds[i]);
        } else {
            // Saved at once, because the calls that build the report may change `errno`. A failure
            // is recorded and the loop moves on to the next block.
            const int erreur = errno;
            oResultat.second.push_back(
                Json{{"id", iIds[i]}, {"exp", fmt::format("{} ({})", std::strerror(erreur), nomErrno(erreur))}});
        }
    }
    marquerTailleInconnue();
    return oResultat;
}

Json StockageBlocsLocal::listerBlocs() const {
    Json oListe = Json::array();
    for (const auto& entree : fs::directory_iterator(mDossierBlocs)) {
        struct stat etat {};
        // `lstat` does not follow links, so a symbolic link is skipped, as is a file deleted since
        // the folder was read.
        if (::lstat(entree.path().c_str(), &etat) != 0 || !S_ISREG(etat.st_mode)) continue;
        const auto nom = entree.path().filename().string();
        std::string condensat;
        try {
            condensat = CondensatDonnees.nomFichierVersTxt(nom);
        } catch (const Probleme&) {
            TRACE_AVERTISSEMENT("Fichier étranger ignoré dans le dossier des blocs : {}", nom);
            continue;
        }
        // The time is the last status change of the file, and the size is the one on disk,
        // encryption overhead included.
        oListe.push_back(Json{{"condensat", condensat},
                              {"horodatage", horodatageIso(etat.st_ctim)},
                              {"taille", static_cast<std::int64_t>(etat.st_size)}});
    }
    return oListe;
}

void StockageBlocsLocal::_redimensionner(std::int64_t iNouvelleLimite) {
    const auto exacte = calculerTailleExacte();
    const auto avant = calculerTaillePreallouee();
    // The reservation covers what the new limit leaves beyond current use: limit 1000 with 300
    // used asks for 700, while limit 200 with 300 used asks for 0. If this throws,
    // `redimensionner` keeps the old limit.
    mAllocateur->fixerAllocation(std::max<std::int64_t>(0, iNouvelleLimite - exacte));
    TRACE_INFO("Préallocation : {} octets avant, {} octets après.", avant, calculerTaillePreallouee());
}

}  // namespace olvex
