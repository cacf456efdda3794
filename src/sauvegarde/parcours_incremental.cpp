#include "sauvegarde/parcours_incremental.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <variant>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "commun/coeurs.hpp"
#include "commun/descripteur.hpp"
#include "commun/dossiers_fichiers.hpp"
#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"
#include "commun/traces_threads.hpp"
#include "crypto/condensat.hpp"
#include "sauvegarde/contenu_fichier.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

// UTF-8 text with "/" separators, as paths are written in maps.
std::string texteGenerique(const fs::path& iChemin) {
    auto u8 = iChemin.generic_u8string();
    return {reinterpret_cast<const char*>(u8.data()), u8.size()};
}

// Visits a folder before its sub-folders; may drop sub-folders from the list to skip them.
using VisiteDossier =
    std::function<void(const fs::path& iDossier, std::vector<fs::path>& ioSousDossiers, const std::vector<fs::path>& iFichiers)>;

// Top-down walk that never follows links. A folder that cannot be listed goes to the handler
// and is skipped when the handler returns.
void parcourir(const fs::path& iDossier, const VisiteDossier& iVisite, const GestionErreurParcours& iGestion) {
    std::vector<fs::path> sousDossiers;
    std::vector<fs::path> fichiers;
    std::error_code erreur;
    fs::directory_iterator it(iDossier, erreur);
    for (; !erreur && it != fs::directory_iterator(); it.increment(erreur)) {
        // The listing gives each entry's own type on most file systems: no status to take.
        std::error_code erreurType;
        const bool lien = it->is_symlink(erreurType);
        if (!erreurType && !lien && it->is_directory(erreurType) && !erreurType)
            sousDossiers.push_back(it->path());
        else
            fichiers.push_back(it->path());
    }
    if (erreur) {
        iGestion(fs::filesystem_error("Le dossier ne peut pas être listé", iDossier, erreur));
        return;
    }
    iVisite(iDossier, sousDossiers, fichiers);
    for (const auto& sousDossier : sousDossiers) parcourir(sousDossier, iVisite, iGestion);
}

// The size of a regular file, from one status taken without following links; none for anything
// else or when the status cannot be taken.
std::optional<std::int64_t> tailleFichierRegulier(const fs::path& iChemin) {
#if defined(_WIN32)
    std::error_code erreur;
    if (fs::symlink_status(iChemin, erreur).type() != fs::file_type::regular) return std::nullopt;
    const auto taille = fs::file_size(iChemin, erreur);
    return erreur ? std::optional<std::int64_t>(0) : std::optional<std::int64_t>(static_cast<std::int64_t>(taille));
#else
    struct stat etat {};
    if (::lstat(iChemin.c_str(), &etat) != 0 || !S_ISREG(etat.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(etat.st_size);
#endif
}

struct Contenu {
    std::string condensat;
    std::int64_t taille = 0;
};

[[noreturn]] void erreurSysteme(int iErrno, const fs::path& iChemin) {
    throw fs::filesystem_error("Lecture du fichier impossible", iChemin, std::error_code(iErrno, std::generic_category()));
}

// A file opened for reading that is still the regular file the listing showed: a link or a
// pipe put in its place meanwhile is refused instead of followed or waited on.
class LecteurFichier {
public:
    explicit LecteurFichier(const fs::path& iChemin) : mChemin(iChemin) {
#if defined(_WIN32)
        mFichier = _wfopen(iChemin.c_str(), L"rb");
        if (!mFichier) erreurSysteme(errno, iChemin);
#else
        mDescripteur = std::make_shared<Descripteur>(::open(iChemin.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!mDescripteur->valide()) erreurSysteme(errno, iChemin);
        if (::fstat(mDescripteur->fd(), &mEtat) != 0) erreurSysteme(errno, iChemin);
        if (!S_ISREG(mEtat.st_mode)) erreurSysteme(EINVAL, iChemin);
#endif
    }
    ~LecteurFichier() {
#if defined(_WIN32)
        std::fclose(mFichier);
#endif
    }
    LecteurFichier(const LecteurFichier&) = delete;
    LecteurFichier& operator=(const LecteurFichier&) = delete;

    // 0 at the end of the file.
    std::size_t lire(std::span<char> oTampon) {
#if defined(_WIN32)
        const std::size_t lus = std::fread(oTampon.data(), 1, oTampon.size(), mFichier);
        if (lus == 0 && std::ferror(mFichier)) erreurSysteme(errno != 0 ? errno : EIO, mChemin);
        return lus;
#else
        while (true) {
            const ssize_t lus = ::read(mDescripteur->fd(), oTampon.data(), oTampon.size());
            if (lus >= 0) return static_cast<std::size_t>(lus);
            if (errno != EINTR) erreurSysteme(errno, mChemin);
        }
#endif
    }

#if !defined(_WIN32)
    // The status when opened, and now.
    const struct stat& etatOuverture() const { return mEtat; }
    struct stat etatActuel() const {
        struct stat oEtat {};
        if (::fstat(mDescripteur->fd(), &oEtat) != 0) erreurSysteme(errno, mChemin);
        return oEtat;
    }
    std::shared_ptr<Descripteur> descripteur() const { return mDescripteur; }
#endif

private:
    fs::path mChemin;
#if defined(_WIN32)
    std::FILE* mFichier = nullptr;
#else
    std::shared_ptr<Descripteur> mDescripteur;
    struct stat mEtat {};
#endif
};

// What the traversal knows of a file before classifying it.
struct Examen {
    bool regulier = true;  // anything else is skipped silently
    // Its status is the one recorded by the previous backup: kept, not read.
    bool inchange = false;
    // Not read yet: its digest is taken while it is stored, from the file opened here.
    std::shared_ptr<Descripteur> ouvert;
    Contenu contenu;
    // Unchanged: the status now. Read: the status of the bytes digested, when it held still
    // during the read and is old enough to tell a later change.
    std::optional<EtatFichier> etat;
    // A small file's bytes, as digested, with the status they were read under.
    std::shared_ptr<const Octets> octets;
    struct stat etatOctets {};
    std::exception_ptr erreur;
};

// Memory the readers share for the bytes of files over kTailleMaxEnMemoire that must be digested
// before they are classified: kept until classified, and archived from memory when they changed.
class BudgetMemoire : public std::enable_shared_from_this<BudgetMemoire> {
public:
    explicit BudgetMemoire(std::int64_t iOctets) : mDisponible(iOctets) {}

    // Room for `iTaille` bytes, given back when the last holder drops them; none when the budget
    // is spent (the file is then read again when archived).
    std::shared_ptr<Octets> reserver(std::int64_t iTaille) {
        std::int64_t disponible = mDisponible.load();
        do {
            if (disponible < iTaille) return nullptr;
        } while (!mDisponible.compare_exchange_weak(disponible, disponible - iTaille));
        auto oOctets = std::shared_ptr<Octets>(new Octets(), [budget = shared_from_this(), iTaille](Octets* iOctets) {
            delete iOctets;
            budget->mDisponible += iTaille;
        });
        oOctets->reserve(static_cast<std::size_t>(iTaille));
        return oOctets;
    }

private:
    std::atomic<std::int64_t> mDisponible;
};

// What the readers need to decide how each file is read.
struct Regles {
    fs::path racine;
    const CarteSauvegarde& carte;
    const EtatsFichiers* precedents = nullptr;
    // Sizes of the previous version's files: a file of another size can hold none of their contents.
    std::unordered_set<std::int64_t> taillesPrecedentes;
    bool condensatAuStockage = false;
    const std::vector<std::string>& nomsExclus;
    const std::vector<std::string>& extensionsExclues;
    std::chrono::nanoseconds marge;
    std::shared_ptr<BudgetMemoire> budget = std::make_shared<BudgetMemoire>(kBudgetEnMemoire);
};

// One pass over the content gives the digest and the size of the very bytes digested, and keeps
// them in `ioGarde`, when given, as long as they stay within `iMaxGarde`. Once `iAbandon` is set
// the digest stops early: it is partial and nobody takes it.
Examen condenserFichier(const fs::path& iChemin, std::shared_ptr<Octets> ioGarde, std::int64_t iMaxGarde,
                        const Regles& iRegles, std::vector<char>& ioTampon, const std::atomic<bool>& iAbandon) {
    const auto debut = std::chrono::system_clock::now();
    LecteurFichier fichier(iChemin);
    auto condensateur = CondensatFichiers.cloneCondensateur();
    Examen oExamen;
    std::shared_ptr<Octets> octets = std::move(ioGarde);
    while (const std::size_t lus = fichier.lire(ioTampon)) {
        condensateur.ajouter(std::string_view(ioTampon.data(), lus));
        oExamen.contenu.taille += static_cast<std::int64_t>(lus);
        if (octets) {
            if (oExamen.contenu.taille > iMaxGarde) {
                octets.reset();
            } else {
                const auto* debutLu = reinterpret_cast<const std::byte*>(ioTampon.data());
                octets->insert(octets->end(), debutLu, debutLu + lus);
            }
        }
        if (iAbandon) break;
    }
    oExamen.contenu.condensat = CondensatFichiers.binaireVersTxt(condensateur.finaliser());
#if !defined(_WIN32)
    const EtatFichier avant = etatDepuisStat(fichier.etatOuverture());
    if (avant == etatDepuisStat(fichier.etatActuel()) && avant.taille == oExamen.contenu.taille) {
        if (etatAssezAncien(avant, debut, iRegles.marge)) oExamen.etat = avant;
        if (octets) {
            oExamen.octets = std::move(octets);
            oExamen.etatOctets = fichier.etatOuverture();
        }
    }
#endif
    return oExamen;
}

// What the status alone tells: enough for a link, a special file, an error or a file unchanged
// since the previous backup; otherwise the status, for the reader.
std::variant<Examen, struct stat> examinerStatut(const fs::path& iFichier, const Regles& iRegles) {
    const fs::path cheminLong = cheminVersCheminLong(iFichier);
    try {
#if defined(_WIN32)
        std::error_code erreurStatut;
        const auto statut = fs::symlink_status(cheminLong, erreurStatut);
        if (!erreurStatut && statut.type() != fs::file_type::regular) return Examen{.regulier = false};
        if (erreurStatut) throw fs::filesystem_error("État du fichier illisible", cheminLong, erreurStatut);
        struct stat aLire {};
        return aLire;
#else
        struct stat etatLien {};
        if (::lstat(cheminLong.c_str(), &etatLien) != 0)
            throw fs::filesystem_error("État du fichier illisible", cheminLong,
                                       std::error_code(errno, std::generic_category()));
        if (!S_ISREG(etatLien.st_mode)) return Examen{.regulier = false};
        // An excluded file is listed with its digest: it is always read.
        if (!iRegles.precedents || fichierEstExclu(iFichier, iRegles.nomsExclus, iRegles.extensionsExclues))
            return etatLien;
        const EtatFichier etat = etatDepuisStat(etatLien);
        const std::string chemin = texteGenerique(iFichier.lexically_relative(iRegles.racine));
        const EtatConnu* connu = iRegles.precedents->trouver(chemin);
        const auto& existants = iRegles.carte.fichiersExistants();
        if (const auto it = existants.find(chemin); connu && connu->etat == etat && it != existants.end() &&
                                                     it->second.condensat == connu->condensat &&
                                                     it->second.taille == etat.taille)
            return Examen{.inchange = true, .contenu = {connu->condensat, etat.taille}, .etat = etat};
        return etatLien;
#endif
    } catch (...) {
        return Examen{.erreur = std::current_exception()};
    }
}

Examen lireFichier(const fs::path& iFichier, const struct stat& iEtatLien, const Regles& iRegles,
                   std::vector<char>& ioTampon, const std::atomic<bool>& iAbandon) {
    const fs::path cheminLong = cheminVersCheminLong(iFichier);
    try {
#if defined(_WIN32)
        return condenserFichier(cheminLong, nullptr, 0, iRegles, ioTampon, iAbandon);
#else
        const auto taille = static_cast<std::int64_t>(iEtatLien.st_size);
        if (taille > kTailleMaxEnMemoire && iRegles.condensatAuStockage && !iRegles.taillesPrecedentes.contains(taille) &&
            !fichierEstExclu(iFichier, iRegles.nomsExclus, iRegles.extensionsExclues)) {
            LecteurFichier fichier(cheminLong);
            return {.ouvert = fichier.descripteur(),
                    .contenu = {.taille = static_cast<std::int64_t>(fichier.etatOuverture().st_size)}};
        }
        if (taille <= kTailleMaxEnMemoire)
            return condenserFichier(cheminLong, std::make_shared<Octets>(), kTailleMaxEnMemoire, iRegles, ioTampon,
                                    iAbandon);
        // The previous version may hold this content: it is digested before it is classified,
        // and kept, within the budget, for the archive should it have changed.
        return condenserFichier(cheminLong, iRegles.budget->reserver(taille), taille, iRegles, ioTampon, iAbandon);
#endif
    } catch (...) {
        return {.erreur = std::current_exception()};
    }
}

// The files of a folder are examined ahead of their classification, on every core; the
// classification still takes them one at a time, in listing order. The lookahead is short: it
// bounds the small files held in memory and the files held open.
class CondensationAnticipee {
public:
    explicit CondensationAnticipee(const Regles& iRegles) : mRegles(iRegles) {
        // No more threads than files read ahead: the others would never have work.
        const std::size_t nombre = std::min<std::size_t>(coeursDisponibles(), kAvance);
        for (std::size_t i = 0; i < nombre; ++i)
            mTravailleurs.push_back(lancerThread("condensation", [this] { travailler(); }));
    }
    ~CondensationAnticipee() {
        {
            std::lock_guard verrou(mMutex);
            mAbandon = true;
        }
        mTravail.notify_all();
        for (auto& travailleur : mTravailleurs) travailleur.join();
    }
    CondensationAnticipee(const CondensationAnticipee&) = delete;
    CondensationAnticipee& operator=(const CondensationAnticipee&) = delete;

    // A new folder, once every entry of the previous one has been taken. With a previous record
    // the status of each entry is taken here: most of an unchanged tree needs nothing more, and
    // no thread hand-over. Without one, every entry is read: the readers take the status too.
    void commencer(const std::vector<fs::path>& iFichiers) {
        std::vector<std::optional<Examen>> examens(iFichiers.size());
        std::vector<std::pair<std::size_t, std::optional<struct stat>>> aLire;
        for (std::size_t i = 0; i < iFichiers.size(); ++i) {
            if (!mRegles.precedents) {
                aLire.emplace_back(i, std::nullopt);
                continue;
            }
            auto statut = examinerStatut(iFichiers[i], mRegles);
            if (auto* examen = std::get_if<Examen>(&statut)) examens[i] = std::move(*examen);
            else aLire.emplace_back(i, std::get<struct stat>(statut));
        }
        {
            std::lock_guard verrou(mMutex);
            mFichiers = iFichiers;
            mExamens = std::move(examens);
            mALire = std::move(aLire);
            mSuivant = 0;
            mPris = 0;
        }
        if (!mALire.empty()) mTravail.notify_all();
    }

    Examen prendre(std::size_t iIndex) {
        std::unique_lock verrou(mMutex);
        mResultat.wait(verrou, [&] { return mExamens[iIndex].has_value(); });
        Examen oExamen = std::move(*mExamens[iIndex]);
        mPris = iIndex + 1;
        // Idle readers are woken only when a file to read comes within the lookahead: an
        // unchanged tree never wakes them.
        const bool travail = mSuivant < mALire.size() && mALire[mSuivant].first < mPris + kAvance;
        verrou.unlock();
        if (travail) mTravail.notify_one();
        return oExamen;
    }

private:
    static constexpr std::size_t kAvance = 8;

    void travailler() {
        std::vector<char> tampon(kMio);
        std::unique_lock verrou(mMutex);
        for (;;) {
            mTravail.wait(verrou, [&] {
                return mAbandon || (mSuivant < mALire.size() && mALire[mSuivant].first < mPris + kAvance);
            });
            if (mAbandon) return;
            const auto [index, etatPris] = mALire[mSuivant++];
            const fs::path fichier = mFichiers[index];
            verrou.unlock();
            Examen examen;
            if (etatPris) {
                examen = lireFichier(fichier, *etatPris, mRegles, tampon, mAbandon);
            } else {
                auto statut = examinerStatut(fichier, mRegles);
                if (auto* etat = std::get_if<struct stat>(&statut))
                    examen = lireFichier(fichier, *etat, mRegles, tampon, mAbandon);
                else
                    examen = std::move(std::get<Examen>(statut));
            }
            verrou.lock();
            mExamens[index] = std::move(examen);
            mResultat.notify_one();
        }
    }

    const Regles& mRegles;
    std::mutex mMutex;
    std::condition_variable mTravail;
    std::condition_variable mResultat;
    std::vector<fs::path> mFichiers;
    std::vector<std::optional<Examen>> mExamens;
    // The entries to read, by index, with their status when taken already; the next one to take.
    std::vector<std::pair<std::size_t, std::optional<struct stat>>> mALire;
    std::size_t mSuivant = 0;
    std::size_t mPris = 0;
    std::atomic<bool> mAbandon = false;
    std::vector<std::thread> mTravailleurs;
};

struct Inventaire {
    std::int64_t fichiers = 0;
    std::int64_t octets = 0;
};

Inventaire inventorier(const fs::path& iRacine, const std::vector<std::string>& iNomsExclus,
                       const std::vector<std::string>& iExtensionsExclues) {
    Inventaire oInventaire;
    parcourir(
        iRacine,
        [&](const fs::path& iDossier, std::vector<fs::path>& ioSousDossiers, const std::vector<fs::path>& iFichiers) {
            filtrerJonctions(iDossier, ioSousDossiers);
            for (const auto& fichier : iFichiers) {
                if (fichierEstExclu(fichier, iNomsExclus, iExtensionsExclues)) continue;
                const auto taille = tailleFichierRegulier(fichier);
                if (!taille) continue;
                ++oInventaire.fichiers;
                oInventaire.octets += *taille;
            }
        },
        [](const fs::filesystem_error&) {});
    return oInventaire;
}

// Progress shown every `milestone` files; nothing at all without a step. The live display also
// gets the share of the bytes examined: every file is read for its digest, so bytes measure the
// work better than files do.
class Progres {
public:
    Progres(Canal& ioCanal, std::int64_t iPas, const fs::path& iRacine, const std::vector<std::string>& iNomsExclus,
            const std::vector<std::string>& iExtensionsExclues)
        : mCanal(ioCanal) {
        if (iPas == 0) return;
        const Inventaire inventaire = inventorier(iRacine, iNomsExclus, iExtensionsExclues);
        mTotal = inventaire.fichiers;
        mOctetsTotal = inventaire.octets;
        mJalon = (mTotal * iPas + 99) / 100;
        mCanal.msg(std::to_string(mTotal) + " fichier(s) a/ont été détecté(s). Début de la sauvegarde.");
        mCanal.progresAbsolu(0, mTotal);
    }

    void compter(std::int64_t iTaille = 0) {
        ++mCompte;
        mOctetsVus += iTaille;
        if (mJalon > 0 && mCompte % mJalon == 0) mCanal.progresAbsolu(std::min(mCompte, mTotal), mTotal);
        if (mJalon == 0) return;
        const auto faits = std::min(mCompte, mTotal);
        const double fraction = mOctetsTotal > 0
                                    ? static_cast<double>(mOctetsVus) / static_cast<double>(mOctetsTotal)
                                    : static_cast<double>(faits) / static_cast<double>(mTotal);
        mCanal.avancement({.fichiersFaits = faits, .fichiersTotal = mTotal, .fraction = std::min(fraction, 1.0)});
    }

    void compterErreur() {
        mCanal.avancement({.fichiersErreur = ++mErreurs});
        compter();
    }

    void terminer() {
        if (mJalon == 0) return;
        mCanal.progresAbsolu(mTotal, mTotal);
        mCanal.avancement({.fichiersFaits = mTotal, .fraction = 1.0});
    }

private:
    Canal& mCanal;
    std::int64_t mTotal = 0;
    std::int64_t mOctetsTotal = 0;
    std::int64_t mJalon = 0;
    std::int64_t mCompte = 0;
    std::int64_t mOctetsVus = 0;
    std::int64_t mErreurs = 0;
};

fs::path sansSeparateurFinal(const fs::path& iChemin) {
    fs::path oChemin = iChemin.lexically_normal();
    return oChemin.has_filename() || !oChemin.has_parent_path() || oChemin == oChemin.root_path()
               ? oChemin
               : oChemin.parent_path();
}

// The controller is asked at each call, so a later pass reflects what it has marked as treated
// since. The set is sorted, which makes the order of moves and deletions repeatable.
std::set<std::string> cheminsNonTraites(const CarteSauvegarde& iCarte, const BaseControleurIncremental& iControleur) {
    const auto traites = iControleur.cheminsTraites();
    std::set<std::string> oChemins;
    for (const auto& [chemin, fichier] : iCarte.fichiersExistants())
        if (!traites.contains(chemin)) oChemins.insert(chemin);
    return oChemins;
}

// Decides by path alone: one the earlier map knows was modified, another is new. The map must hold
// a size for every path that has a digest, as both are read together.
void classerSansOrigine(const DescripteurFichier& iDescripteur, const CarteSauvegarde& iCarte,
                        BaseControleurIncremental& ioControleur) {
    if (auto condensat = iCarte.cheminVersCondensat(iDescripteur.chemin))
        ioControleur.fichierModifie(iDescripteur, *condensat, *iCarte.cheminVersTaille(iDescripteur.chemin));
    else
        ioControleur.fichierIntroduit(iDescripteur);
}

void classerSansOrigine(const DescripteurFichier& iDescripteur, const CarteSauvegarde& iCarte,
                        BaseControleurIncremental& ioControleur, ContenuFichier& ioContenu) {
    if (auto condensat = iCarte.cheminVersCondensat(iDescripteur.chemin))
        ioControleur.fichierModifie(iDescripteur, ioContenu, *condensat, *iCarte.cheminVersTaille(iDescripteur.chemin));
    else
        ioControleur.fichierIntroduit(iDescripteur, ioContenu);
}

}  // namespace

// The root is copied but the controller is captured by reference, so it must outlive the handler.
GestionErreurParcours factoryGestionErr(const fs::path& iRacine, BaseControleurIncremental& ioControleur) {
    return [iRacine, &ioControleur](const fs::filesystem_error& iErr) {
        try {
            std::error_code erreur;
            if (iErr.code() == std::errc::permission_denied && fs::is_directory(iErr.path1(), erreur)) {
                TRACE_AVERTISSEMENT("Dossier inaccessible sous {} : {} (errno {})", texteGenerique(iRacine), iErr.what(),
                                    iErr.code().value());
                ioControleur.dossierEnErreur(cheminAbsVersCheminLongStr(iErr.path1()), iErr.code().message());
                return;
            }
        } catch (const std::exception& lExp) {
            // Execution continues to the raise below, so a failure to record the folder does not
            // hide the listing error itself.
            TRACE_ERREUR(
                "Une exception imprévue (lExp) a eu lieu lors de la gestion d'une erreur de parcours. L'erreur "
                "initiale (iErr) est propagée. lExp : {} ; iErr : {}",
                lExp.what(), iErr.what());
        }
        ErreurTraitement erreur({.titre = "Erreur lors du parcours du dossier",
                                 .details = "Un dossier n'a pas pu être listé : " + iErr.code().message(),
                                 .privees = Json{{"dossier", texteGenerique(iErr.path1())}}});
        erreur.definirCause(iErr);
        throw erreur;
    };
}

void parcoursIncremental(const fs::path& iRacine, const CarteSauvegarde& iCartePrecedente,
                         BaseControleurIncremental& ioControleur, std::int64_t iPasProgres, Canal& ioCanal,
                         const std::vector<std::string>& iNomsExclus,
                         const std::vector<std::string>& iExtensionsExclues, const EtatsParcours& iEtats) {
    const fs::path racine = sansSeparateurFinal(iRacine);
    const auto incrementPrecedent = iCartePrecedente.accIncrement();
    ioControleur.definirIncrement(incrementPrecedent ? *incrementPrecedent + 1 : 0);
    Progres progres(ioCanal, iPasProgres, racine, iNomsExclus, iExtensionsExclues);
    Regles regles{.racine = racine,
                  .carte = iCartePrecedente,
                  .precedents = iEtats.precedents,
                  .condensatAuStockage = ioControleur.condensatAuStockage(),
                  .nomsExclus = iNomsExclus,
                  .extensionsExclues = iExtensionsExclues,
                  .marge = iEtats.margeRecence};
    for (const auto& [chemin, existant] : iCartePrecedente.fichiersExistants())
        regles.taillesPrecedentes.insert(existant.taille);
    CondensationAnticipee condensation(regles);
    std::int64_t inchanges = 0;
    const auto retenir = [&](const std::string& iChemin, const std::optional<EtatFichier>& iEtat,
                             const std::string& iCondensat) {
        if (iEtats.nouveaux && iEtat) iEtats.nouveaux->enregistrer(iChemin, *iEtat, iCondensat);
    };

    const auto visite = [&](const fs::path& iDossier, std::vector<fs::path>& ioSousDossiers,
                            const std::vector<fs::path>& iFichiers) {
        for (const auto& inaccessible : filtrerJonctions(iDossier, ioSousDossiers).inaccessibles)
            ioControleur.dossierEnErreur(cheminAbsVersCheminLongStr(inaccessible), "Dossier inaccessible");
        condensation.commencer(iFichiers);
        for (std::size_t i = 0; i < iFichiers.size(); ++i) {
            const fs::path& fichier = iFichiers[i];
            auto examen = condensation.prendre(i);
            if (!examen.regulier) continue;
            DescripteurFichier descripteur;
            try {
                if (examen.erreur) std::rethrow_exception(examen.erreur);
                descripteur.chemin = texteGenerique(fichier.lexically_relative(racine));
                descripteur.condensat = std::move(examen.contenu.condensat);
                descripteur.taille = examen.contenu.taille;
            } catch (const std::exception& e) {
                TRACE_AVERTISSEMENT("Une erreur a eu lieu lors de l'accès à un fichier : {} {}", texteGenerique(fichier),
                                    e.what());
                ioControleur.fichierEnErreur(texteGenerique(fichier), e.what());
                progres.compterErreur();
                continue;
            }
            if (fichierEstExclu(fichier, iNomsExclus, iExtensionsExclues)) {
                ioControleur.fichierExclu(descripteur);
                continue;
            }
            const std::int64_t taille = descripteur.taille;
            if (examen.inchange) {
                ioControleur.fichierConserve(iCartePrecedente.fichiersExistants().at(descripteur.chemin));
                retenir(descripteur.chemin, examen.etat, descripteur.condensat);
                ++inchanges;
                progres.compter(taille);
                continue;
            }
            const fs::path source = cheminVersCheminLong(fichier);
            if (examen.ouvert) {
                // Unknown content of a size no earlier file has: stored, digested as it is.
                ContenuFichier contenu(source, std::move(examen.ouvert), iEtats.margeRecence);
                classerSansOrigine(descripteur, iCartePrecedente, ioControleur, contenu);
                retenir(descripteur.chemin, contenu.etatLu(), contenu.condensatLu());
                progres.compter(taille);
                continue;
            }
            const auto* chemins = iCartePrecedente.condensatVersChemins(descripteur.condensat);
            if (chemins && !chemins->empty()) {
                if (std::ranges::find(*chemins, descripteur.chemin) != chemins->end())
                    ioControleur.fichierConserve(iCartePrecedente.fichiersExistants().at(descripteur.chemin));
                else
                    ioControleur.fichierDeplaceCandidat(descripteur);
            } else {
                ContenuFichier contenu = examen.octets ? ContenuFichier(source, examen.etatOctets, std::move(examen.octets))
                                                       : ContenuFichier(source);
                classerSansOrigine(descripteur, iCartePrecedente, ioControleur, contenu);
            }
            retenir(descripteur.chemin, examen.etat, descripteur.condensat);
            progres.compter(taille);
        }
    };
    // A backup of a folder it cannot list would record every earlier file as deleted.
    const auto gestion = factoryGestionErr(racine, ioControleur);
    parcourir(racine, visite, [&](const fs::filesystem_error& iErr) {
        if (iErr.path1() != racine) return gestion(iErr);
        ErreurTraitement erreur({.titre = "Le dossier à sauvegarder ne peut pas être listé",
                                 .details = iErr.code().message(),
                                 .privees = Json{{"dossier", texteGenerique(racine)}}});
        erreur.definirCause(iErr);
        throw erreur;
    });

    // Each vanished path takes the first candidate, in reporting order, with its content.
    auto candidats = ioControleur.extraireCandidatsDeplacement();
    for (const auto& origine : cheminsNonTraites(iCartePrecedente, ioControleur)) {
        const FichierExistant& precedent = iCartePrecedente.fichiersExistants().at(origine);
        auto it = std::ranges::find(candidats, precedent.condensat, &DescripteurFichier::condensat);
        if (it == candidats.end()) continue;
        const std::string nouveauChemin = it->chemin;
        candidats.erase(it);
        ioControleur.fichierDeplace(precedent, nouveauChemin);
        progres.compter();
    }

    if (!candidats.empty()) {
        std::vector<std::string> orphelins;
        for (const auto& candidat : candidats) orphelins.push_back(candidat.chemin);
        TRACE_INFO("Orphelins de la réconciliation des déplacements : {}", joindre(orphelins, ", "));
    }
    for (const auto& candidat : candidats) {
        classerSansOrigine(candidat, iCartePrecedente, ioControleur);
        progres.compter();
    }

    for (const auto& efface : cheminsNonTraites(iCartePrecedente, ioControleur)) {
        ioControleur.fichierEfface(iCartePrecedente.fichiersExistants().at(efface));
        progres.compter();
    }

    if (iEtats.precedents)
        TRACE_INFO("{} fichier(s) reconnu(s) inchangé(s) à leur état sur le disque, sans lecture.", inchanges);
    ioControleur.cloturer();
    progres.terminer();
}

}  // namespace olvex
