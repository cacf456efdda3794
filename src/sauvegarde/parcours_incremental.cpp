#include "sauvegarde/parcours_incremental.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "commun/coeurs.hpp"
#include "commun/dossiers_fichiers.hpp"
#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"
#include "commun/traces_threads.hpp"
#include "crypto/condensat.hpp"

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
        std::error_code erreurType;
        const auto statut = it->symlink_status(erreurType);
        if (!erreurType && statut.type() == fs::file_type::directory)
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

bool estFichierRegulier(const fs::path& iChemin) {
    std::error_code erreur;
    return fs::symlink_status(iChemin, erreur).type() == fs::file_type::regular;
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
        mDescripteur = ::open(iChemin.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (mDescripteur < 0) erreurSysteme(errno, iChemin);
        struct stat etat {};
        if (::fstat(mDescripteur, &etat) != 0) erreurSysteme(errno, iChemin);
        if (!S_ISREG(etat.st_mode)) erreurSysteme(EINVAL, iChemin);
#endif
    }
    ~LecteurFichier() {
#if defined(_WIN32)
        std::fclose(mFichier);
#else
        ::close(mDescripteur);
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
            const ssize_t lus = ::read(mDescripteur, oTampon.data(), oTampon.size());
            if (lus >= 0) return static_cast<std::size_t>(lus);
            if (errno != EINTR) erreurSysteme(errno, mChemin);
        }
#endif
    }

private:
    fs::path mChemin;
#if defined(_WIN32)
    std::FILE* mFichier = nullptr;
#else
    int mDescripteur = -1;
#endif
};

// One pass over the content gives both the digest and the size of the very bytes digested.
// Once `iAbandon` is set the digest stops early: it is partial and nobody takes it.
Contenu condenserFichier(const fs::path& iChemin, std::vector<char>& ioTampon, const std::atomic<bool>& iAbandon) {
    LecteurFichier fichier(iChemin);
    auto condensateur = CondensatFichiers.cloneCondensateur();
    Contenu oContenu;
    while (const std::size_t lus = fichier.lire(ioTampon)) {
        condensateur.ajouter(std::string_view(ioTampon.data(), lus));
        oContenu.taille += static_cast<std::int64_t>(lus);
        if (iAbandon) break;
    }
    oContenu.condensat = CondensatFichiers.binaireVersTxt(condensateur.finaliser());
    return oContenu;
}

// What reading one listed entry gave.
struct Examen {
    bool regulier = true;  // anything else is skipped silently
    Contenu contenu;
    std::exception_ptr erreur;
};

Examen examiner(const fs::path& iFichier, std::vector<char>& ioTampon, const std::atomic<bool>& iAbandon) {
    const fs::path cheminLong = cheminVersCheminLong(iFichier);
    std::error_code erreurStatut;
    const auto statut = fs::symlink_status(cheminLong, erreurStatut);
    if (!erreurStatut && statut.type() != fs::file_type::regular) return {.regulier = false};
    try {
        if (erreurStatut) throw fs::filesystem_error("État du fichier illisible", cheminLong, erreurStatut);
        return {.contenu = condenserFichier(cheminLong, ioTampon, iAbandon)};
    } catch (...) {
        return {.erreur = std::current_exception()};
    }
}

// The files of a folder are read and digested ahead of their classification, on every core;
// the classification still takes them one at a time, in listing order. The lookahead is short,
// so that a file to store is read again soon after its digest, while it is still cached.
class CondensationAnticipee {
public:
    CondensationAnticipee() {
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

    // A new folder, once every entry of the previous one has been taken.
    void commencer(const std::vector<fs::path>& iFichiers) {
        {
            std::lock_guard verrou(mMutex);
            mFichiers = iFichiers;
            mExamens.assign(iFichiers.size(), std::nullopt);
            mSuivant = 0;
            mPris = 0;
        }
        mTravail.notify_all();
    }

    Examen prendre(std::size_t iIndex) {
        std::unique_lock verrou(mMutex);
        mResultat.wait(verrou, [&] { return mExamens[iIndex].has_value(); });
        Examen oExamen = std::move(*mExamens[iIndex]);
        mPris = iIndex + 1;
        verrou.unlock();
        mTravail.notify_one();
        return oExamen;
    }

private:
    static constexpr std::size_t kAvance = 8;

    void travailler() {
        std::vector<char> tampon(kMio);
        std::unique_lock verrou(mMutex);
        for (;;) {
            mTravail.wait(verrou, [&] { return mAbandon || (mSuivant < mFichiers.size() && mSuivant < mPris + kAvance); });
            if (mAbandon) return;
            const std::size_t index = mSuivant++;
            const fs::path fichier = mFichiers[index];
            verrou.unlock();
            auto examen = examiner(fichier, tampon, mAbandon);
            verrou.lock();
            mExamens[index] = std::move(examen);
            mResultat.notify_one();
        }
    }

    std::mutex mMutex;
    std::condition_variable mTravail;
    std::condition_variable mResultat;
    std::vector<fs::path> mFichiers;
    std::vector<std::optional<Examen>> mExamens;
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
                if (!estFichierRegulier(fichier) || fichierEstExclu(fichier, iNomsExclus, iExtensionsExclues)) continue;
                ++oInventaire.fichiers;
                std::error_code erreur;
                const auto taille = fs::file_size(fichier, erreur);
                if (!erreur) oInventaire.octets += static_cast<std::int64_t>(taille);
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

std::set<std::string> cheminsNonTraites(const CarteSauvegarde& iCarte, const BaseControleurIncremental& iControleur) {
    const auto traites = iControleur.cheminsTraites();
    std::set<std::string> oChemins;
    for (const auto& [chemin, fichier] : iCarte.fichiersExistants())
        if (!traites.contains(chemin)) oChemins.insert(chemin);
    return oChemins;
}

void classerSansOrigine(const DescripteurFichier& iDescripteur, const CarteSauvegarde& iCarte,
                        BaseControleurIncremental& ioControleur) {
    if (auto condensat = iCarte.cheminVersCondensat(iDescripteur.chemin))
        ioControleur.fichierModifie(iDescripteur, *condensat, *iCarte.cheminVersTaille(iDescripteur.chemin));
    else
        ioControleur.fichierIntroduit(iDescripteur);
}

}  // namespace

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
                         const std::vector<std::string>& iExtensionsExclues) {
    const fs::path racine = sansSeparateurFinal(iRacine);
    const auto incrementPrecedent = iCartePrecedente.accIncrement();
    ioControleur.definirIncrement(incrementPrecedent ? *incrementPrecedent + 1 : 0);
    Progres progres(ioCanal, iPasProgres, racine, iNomsExclus, iExtensionsExclues);
    CondensationAnticipee condensation;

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
            const auto* chemins = iCartePrecedente.condensatVersChemins(descripteur.condensat);
            if (chemins && !chemins->empty()) {
                if (std::ranges::find(*chemins, descripteur.chemin) != chemins->end())
                    ioControleur.fichierConserve(iCartePrecedente.fichiersExistants().at(descripteur.chemin));
                else
                    ioControleur.fichierDeplaceCandidat(descripteur);
            } else {
                classerSansOrigine(descripteur, iCartePrecedente, ioControleur);
            }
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

    ioControleur.cloturer();
    progres.terminer();
}

}  // namespace olvex
