/*
 * Turns file-system failures into the program's own errors and builds the shared reads, writes,
 * temporary files, joins and tree walks on top. Reads and writes check their arguments, open the
 * file through one helper, then sort errno into an absent file, a protected file or an unexpected
 * error; `lever` throws all three. The size and count functions only supply an operation to the
 * common walk, which asks `filtrerJonctions`, and through it `estJonction`, which sub-folders to
 * drop. Nothing is shared between calls; a temporary file's path lives in its own object, which
 * owns the file on disk.
 */
#include "commun/dossiers_fichiers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <random>
#else
#include <unistd.h>

#include <cstdlib>

#include "commun/descripteur.hpp"
#endif

#include "commun/probleme.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"

namespace fs = std::filesystem;

namespace olvex {
namespace {

// `u8string` gives char8_t text, which does not convert to std::string, so the same bytes are
// copied as char. Messages and traces thus hold UTF-8 on Windows too, where the native path is
// wide.
std::string texte(const fs::path& iChemin) {
    auto u8 = iChemin.u8string();
    return {reinterpret_cast<const char*>(u8.data()), u8.size()};
}

std::string texteGenerique(const fs::path& iChemin) {
    auto u8 = iChemin.generic_u8string();
    return {reinterpret_cast<const char*>(u8.data()), u8.size()};
}

// Going through char8_t makes the path class read the bytes as UTF-8; plain char text would be
// taken in the local code page on Windows.
fs::path cheminDepuisUtf8(std::string_view iTexte) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(iTexte.data()), iTexte.size()));
}

// The result of the close is dropped here, which suits reads and error exits. A writer must
// release the pointer and call fclose itself to learn of a failed last write.
struct FermerFichier {
    void operator()(std::FILE* iFichier) const { std::fclose(iFichier); }
};
using Fichier = std::unique_ptr<std::FILE, FermerFichier>;

// Returns a null pointer on failure and leaves errno for the caller to sort. With glibc, the "e"
// flag closes the descriptor on exec, so that launched programs do not inherit it.
Fichier ouvrir(const fs::path& iChemin, bool iEcriture) {
#if defined(_WIN32)
    return Fichier(_wfopen(iChemin.c_str(), iEcriture ? L"wb" : L"rb"));
#elif defined(__GLIBC__)
    return Fichier(std::fopen(iChemin.c_str(), iEcriture ? "wbe" : "rbe"));
#else
    return Fichier(std::fopen(iChemin.c_str(), iEcriture ? "wb" : "rb"));
#endif
}

[[noreturn]] void lever(CodeErreur iCode, std::string iTitre, std::string iDetails, Json iPubliques,
                        std::exception_ptr iCause = nullptr) {
    ErreurTraitement erreur({.titre = std::move(iTitre),
                             .details = std::move(iDetails),
                             .publiques = std::move(iPubliques),
                             .specialisation = iCode});
    if (iCause) erreur.definirCause(iCause);
    throw erreur;
}

// `iCause` must not be null, since it is rethrown just to read its message; it must also derive
// from std::exception, or it would escape from here in place of the uniform error.
[[noreturn]] void leverInattendue(const fs::path& iChemin, const std::exception_ptr& iCause) {
    std::string details;
    try {
        std::rethrow_exception(iCause);
    } catch (const std::exception& e) {
        details = e.what();
    }
    lever(CodeErreur::erreurInattendue, "Erreur inattendue", details, Json{{"chemin", texte(iChemin)}}, iCause);
}

// Wraps the code in a system_error, whose message joins the path and the system's text for the
// code, so that errno failures and decoding failures leave by the same route.
[[noreturn]] void leverErrno(const fs::path& iChemin, int iErrno) {
    leverInattendue(iChemin,
                    std::make_exception_ptr(std::system_error(iErrno, std::generic_category(), texte(iChemin))));
}

// The mode is checked before the path, so a call with both wrong reports the mode. Both checks
// come before the disk is touched.
void verifierArguments(const fs::path& iChemin, std::string_view iMode, std::string_view iTitreMode) {
    const Json publiques{{"mode", iMode}, {"chemin", texte(iChemin)}};
    if (iMode != "t" && iMode != "b") lever(CodeErreur::argumentInvalide, std::string(iTitreMode), "", publiques);
    if (iChemin.empty()) lever(CodeErreur::argumentInvalide, "Chemin nul ou vide passé en argument", "", publiques);
}

// Length in bytes of the first `iNbCaracteres` characters (all when negative) of UTF-8 text.
std::size_t longueurUtf8(std::string_view iTexte, std::int64_t iNbCaracteres) {
    std::size_t i = 0;
    std::int64_t lus = 0;
    // Each turn decodes one whole character, so the result falls on a character boundary. Bytes
    // after the last requested character are not examined.
    while (i < iTexte.size() && (iNbCaracteres < 0 || lus < iNbCaracteres)) {
        auto octet = static_cast<unsigned char>(iTexte[i]);
        std::size_t n = 0;
        char32_t point = 0;
        // The high bits of the first byte give the length, and the rest start the code point: 0xC3
        // 0xA9 gives n = 2 and point = 3, then (3 << 6) | 0x29 = 0xE9. A continuation byte (0x80
        // to 0xBF) in first place matches no case and is refused.
        if (octet < 0x80) {
            n = 1, point = octet;
        } else if ((octet & 0xE0) == 0xC0) {
            n = 2, point = octet & 0x1F;
        } else if ((octet & 0xF0) == 0xE0) {
            n = 3, point = octet & 0x0F;
        } else if ((octet & 0xF8) == 0xF0) {
            n = 4, point = octet & 0x07;
        } else {
            throw std::invalid_argument("texte UTF-8 invalide à l'octet " + std::to_string(i));
        }
        // Must come before the loop below, which reads n - 1 bytes further on.
        if (i + n > iTexte.size()) throw std::invalid_argument("texte UTF-8 tronqué à l'octet " + std::to_string(i));
        for (std::size_t k = 1; k < n; ++k) {
            auto suite = static_cast<unsigned char>(iTexte[i + k]);
            if ((suite & 0xC0) != 0x80) throw std::invalid_argument("texte UTF-8 invalide à l'octet " + std::to_string(i));
            point = (point << 6) | (suite & 0x3F);
        }
        // Smallest code point allowed for each length, indexed by n. It refuses overlong forms:
        // 0xC0 0xAF decodes to 0x2F, below the 0x80 required of two bytes. The test below also
        // refuses surrogates, such as 0xED 0xA0 0x80 (0xD800), and values past 0x10FFFF.
        static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kMinimum[n] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            throw std::invalid_argument("texte UTF-8 invalide à l'octet " + std::to_string(i));
        i += n;
        ++lus;
    }
    return i;
}

}  // namespace

std::string verifierEtLire(const fs::path& iChemin, std::string_view iMode, std::int64_t iLimite) {
    verifierArguments(iChemin, iMode, "Mode de lecture invalide");
    Fichier fichier = ouvrir(iChemin, false);
    if (!fichier) {
        // Copied at once, because later library calls may change errno.
        int code = errno;
        if (code == ENOENT)
            lever(CodeErreur::fichierInexistant, "Demande d'ouverture d'un fichier inexistant", "",
                  Json{{"chemin", texte(iChemin)}});
        if (code == EACCES || code == EPERM)
            lever(CodeErreur::fichierPermissionInvalide, "Demande d'ouverture d'un fichier protégé",
                  "Vous n'avez pas les droits requis pour ouvrir le fichier demandé", Json{{"chemin", texte(iChemin)}});
        leverErrno(iChemin, code);
    }
    // A character takes at most four bytes.
    const bool limite = iLimite >= 0;
    // Upper bound in bytes on what is read. A text limit of 10 characters gives 40 bytes; a limit
    // whose fourfold would overflow becomes the largest value, and a limit of 0 reads nothing.
    std::uintmax_t maximum = UINTMAX_MAX;
    if (limite) {
        const auto n = static_cast<std::uintmax_t>(iLimite);
        maximum = iMode == "b" ? n : (n > UINTMAX_MAX / 4 ? UINTMAX_MAX : n * 4);
    }
    std::string oContenu;
    char tampon[65536];
    while (oContenu.size() < maximum) {
        // Never asks for more than the bound leaves: with a limit of 100000 bytes, the first round
        // asks for 65536 and the second for 34464.
        std::size_t voulu = static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof tampon, maximum - oContenu.size()));
        std::size_t lu = std::fread(tampon, 1, voulu, fichier.get());
        oContenu.append(tampon, lu);
        // A short read means either the end of the file or an error; only ferror tells them apart.
        if (lu < voulu) {
            if (std::ferror(fichier.get())) leverErrno(iChemin, errno);
            break;
        }
    }
    if (iMode == "t") {
        try {
            // Checks and trims in one step: for "éa" with a limit of 1, three bytes are read and
            // two are kept. The read may have cut a character at its end, but never one of those
            // kept, since the bound allows four bytes for each.
            oContenu.resize(longueurUtf8(oContenu, limite ? iLimite : -1));
        } catch (const std::invalid_argument&) {
            leverInattendue(iChemin, std::current_exception());
        }
    }
    return oContenu;
}

void verifierEtEcrire(const fs::path& iChemin, std::string_view iContenu, std::string_view iMode) {
    verifierArguments(iChemin, iMode, "Mode d'écriture invalide");
    auto ecritureDossier = [&] {
        lever(CodeErreur::ecritureDossier, "Demande d'écriture d'un dossier",
              "Le chemin d'enregistrement est un dossier et non un fichier", Json{{"chemin", texte(iChemin)}});
    };
    std::error_code erreur;
    // Tested before opening because Windows reports a folder as a permission failure, which would
    // be taken for a protected file below.
    if (fs::is_directory(iChemin, erreur)) ecritureDossier();
    if (iMode == "t") {
        try {
            // Called for its check alone; the length is not used. It must precede the opening,
            // which empties an existing file: invalid text thus leaves the old content untouched.
            longueurUtf8(iContenu, -1);
        } catch (const std::invalid_argument&) {
            leverInattendue(iChemin, std::current_exception());
        }
    }
    Fichier fichier = ouvrir(iChemin, true);
    if (!fichier) {
        int code = errno;
        // Catches a folder that the earlier test did not see, for instance one created since.
        if (code == EISDIR) ecritureDossier();
        if (code == EACCES || code == EPERM)
            lever(CodeErreur::fichierPermissionInvalide, "Demande d'écriture d'un fichier protégé",
                  "Vous n'avez pas les droits requis pour écrire dans le fichier demandé",
                  Json{{"chemin", texte(iChemin)}});
        leverErrno(iChemin, code);
    }
    // On a throw the file is closed by its owner but stays on disk with what was already written;
    // the old content is gone by then.
    if (std::fwrite(iContenu.data(), 1, iContenu.size(), fichier.get()) != iContenu.size()) leverErrno(iChemin, errno);
    // Errors of the last buffered write show up when closing.
    if (std::fclose(fichier.release()) != 0) leverErrno(iChemin, errno);
}

FichierTempAuto::FichierTempAuto(std::optional<std::string_view> iContenu) {
    const auto dossier = fs::temp_directory_path();
    const std::string_view contenu = iContenu.value_or(std::string_view());
#if defined(_WIN32)
    std::random_device alea;
    Fichier fichier;
    // The "x" in the mode refuses an existing file, so a name already taken leaves the pointer
    // null and another is drawn. After 100 failures the last error is raised.
    for (int essai = 0; essai < 100 && !fichier; ++essai) {
        mChemin = dossier / ("olvex-" + std::to_string(alea()) + std::to_string(alea()));
        fichier.reset(_wfopen(mChemin.c_str(), L"wbx"));
    }
    if (!fichier) leverErrno(mChemin, errno);
    if (std::fwrite(contenu.data(), 1, contenu.size(), fichier.get()) != contenu.size() ||
        std::fclose(fichier.release()) != 0) {
        int code = errno;
        std::error_code ignore;
        fs::remove(mChemin, ignore);
        leverErrno(mChemin, code);
    }
#else
    std::string modele = (dossier / "olvex-XXXXXX").string();
    // mkstemp replaces the six X in `modele` with the name it chose, and creates and opens the
    // file in one step. The path can therefore be stored only afterwards.
    int descripteur = ::mkstemp(modele.data());
    if (descripteur < 0) leverErrno(modele, errno);
    mChemin = modele;
    // The destructor does not run for an object whose constructor throws, so this branch must
    // close and delete the file itself.
    if (const int code = ecrireTout(descripteur, contenu); code != 0) {
        ::close(descripteur);
        ::unlink(modele.c_str());
        leverErrno(mChemin, code);
    }
    ::close(descripteur);
#endif
}

FichierTempAuto::~FichierTempAuto() {
    std::error_code erreur;
    // The file may have been moved or deleted during the scope, or its name given to a folder; the
    // path is then left alone.
    if (!fs::is_regular_file(mChemin, erreur)) {
        TRACE_AVERTISSEMENT("Le fichier auto '{}' ne pointe plus vers un fichier. Pas d'effacement.", texte(mChemin));
        return;
    }
    TRACE_INFO("Effacement du fichier temporaire auto '{}'.", texte(mChemin));
    // remove also returns false, without an error, when the file has just vanished; that case
    // needs no warning.
    if (!fs::remove(mChemin, erreur) && erreur)
        TRACE_AVERTISSEMENT("Effacement impossible du fichier temporaire '{}' : {}", texte(mChemin), erreur.message());
}

fs::path assertConcatenationSure(const fs::path& iAncetre, std::string_view iDescendant) {
    // An absolute descendant replaces the ancestor in this join, and so fails the test below
    // unless it lies inside the ancestor itself.
    const fs::path oJoint = iAncetre / cheminDepuisUtf8(iDescendant);
    // Normalising "/data/x/.." leaves "/data/", with a final separator; dropping it lets both
    // sides compare alike. A bare root has no relative part and is kept.
    auto sansSeparateurFinal = [](fs::path iChemin) {
        iChemin = iChemin.lexically_normal();
        if (!iChemin.has_filename() && iChemin.has_relative_path()) iChemin = iChemin.parent_path();
        return iChemin;
    };
    const auto relatif = sansSeparateurFinal(oJoint).lexically_relative(sansSeparateurFinal(iAncetre));
    // With the ancestor "/data", "a/../b" gives "b" and passes, "a/.." gives "." and is refused,
    // as is "../data2/x", although its joined text begins with "/data" once resolved. Comparing
    // the whole first component lets a name such as "..x" through. An empty result means that no
    // relative path exists, for instance between different roots.
    const bool dedans = !relatif.empty() && relatif != "." && *relatif.begin() != "..";
    if (!dedans)
        throw ErreurSecurite({.titre = "Tentative probable d'injection de path.",
                              .details = "Une des entrées contient probablement des éléments interférant avec le chemin.",
                              .privees = Json{{"ancetre", texteGenerique(iAncetre)},
                                              {"descendant", texteGenerique(cheminDepuisUtf8(iDescendant))},
                                              {"concatenation", texteGenerique(oJoint)}},
                              .specialisation = CodeErreur::verificationReqInjectionChemin});
    return oJoint;
}

void parcoursArborescenceOps(const fs::path& iDossier, const OperationFichier& iOperation,
                             const std::vector<std::string>& iNomsExclus,
                             const std::vector<std::string>& iExtensionsExclues, bool iLever) {
    // Depth first, each folder's files before its sub-folders, as a top-down walk lists them.
    std::vector<fs::path> aVisiter{iDossier};
    while (!aVisiter.empty()) {
        // The folder is taken off the stack before its sub-folders are pushed, since a push may
        // move the vector's elements.
        const fs::path dossier = std::move(aVisiter.back());
        aVisiter.pop_back();
        std::vector<fs::path> sousDossiers, fichiers;
        std::error_code erreur;
        fs::directory_iterator entree(dossier, erreur);
        // A folder that cannot be listed is left out, wholly.
        for (; !erreur && entree != fs::directory_iterator(); entree.increment(erreur)) {
            std::error_code erreurType;
            // This test follows links, so a link to a folder goes with the sub-folders and is
            // dropped later, not handed to the operation. An entry whose type cannot be read goes
            // with the files, where the operation can report it.
            bool estDossier = entree->is_directory(erreurType);
            (estDossier && !erreurType ? sousDossiers : fichiers).push_back(entree->path().filename());
        }
        if (erreur) continue;
        // Shortens the list in place; the returned junctions and failures are not needed here.
        filtrerJonctions(dossier, sousDossiers);

        for (const auto& nom : fichiers) {
            const fs::path chemin = dossier / nom;
            if (fichierEstExclu(chemin, iNomsExclus, iExtensionsExclues)) continue;
            try {
                // Only system_error counts as an inaccessible file; anything else the operation
                // throws ends the walk, whatever `iLever` says.
                iOperation(chemin);
            } catch (const std::system_error&) {
                if (iLever) {
                    lever(CodeErreur::fichierNonAccessible, "Un fichier n'est pas accessible",
                          "Le fichier " + texte(chemin) +
                              " n'est pas accessible.\nVeuillez vérifier les permissions d'accès au fichier et qu'il "
                              "ne s'agit pas d'un lien brisé.",
                          Json{{"chemin_fichier", texte(chemin)}}, std::current_exception());
                }
                TRACE_AVERTISSEMENT("Le fichier {} n'est pas accessible", texte(chemin));
            }
        }
        // Pushed in reverse because the stack returns the last one first: for a then b, b is
        // pushed before a, so a and its whole subtree are visited before b.
        for (auto it = sousDossiers.rbegin(); it != sousDossiers.rend(); ++it) {
            const fs::path chemin = dossier / *it;
            std::error_code erreurLien;
            // Leaving links out keeps a link to a parent folder from making the walk endless. The
            // starting folder does not pass through this test, so it may itself be a link.
            if (!fs::is_symlink(chemin, erreurLien) && !erreurLien) aVisiter.push_back(chemin);
        }
    }
}

std::uintmax_t tailleFichiersArborescence(const fs::path& iDossier, const std::vector<std::string>& iNomsExclus,
                                          const std::vector<std::string>& iExtensionsExclues, bool iLever) {
    std::uintmax_t oTaille = 0;
    // file_size is called in its throwing form on purpose: its filesystem_error is what the walk
    // turns into an error or a trace. A skipped file adds nothing to the sum.
    parcoursArborescenceOps(
        iDossier, [&](const fs::path& iChemin) { oTaille += fs::file_size(iChemin); }, iNomsExclus,
        iExtensionsExclues, iLever);
    return oTaille;
}

std::uintmax_t nbFichiersArborescence(const fs::path& iDossier, const std::vector<std::string>& iNomsExclus,
                                      const std::vector<std::string>& iExtensionsExclues, bool iLever) {
    std::uintmax_t oNombre = 0;
    parcoursArborescenceOps(
        iDossier,
        [&](const fs::path& iChemin) {
            // The form with an error code does not throw, so a broken link is simply not counted
            // and does not stop the walk, even with `iLever`.
            std::error_code erreur;
            if (fs::is_regular_file(iChemin, erreur)) ++oNombre;
        },
        iNomsExclus, iExtensionsExclues, iLever);
    return oNombre;
}

// The names are relative to `iParent`, and those kept stay in their order. On Windows the
// inaccessible ones are set apart first, so that `estJonction` is asked only about entries whose
// status could be read.
JonctionsFiltrees filtrerJonctions(const fs::path& iParent, std::vector<fs::path>& ioSousDossiers) {
    JonctionsFiltrees oFiltrees;
#if defined(_WIN32)
    std::vector<fs::path> gardes;
    for (auto& nom : ioSousDossiers) {
        const fs::path chemin = iParent / nom;
        std::error_code erreur;
        auto etat = fs::symlink_status(chemin, erreur);
        if (erreur || !fs::exists(etat)) {
            oFiltrees.inaccessibles.push_back(std::move(nom));
        } else if (estJonction(chemin)) {
            oFiltrees.jonctions.push_back(std::move(nom));
        } else {
            gardes.push_back(std::move(nom));
        }
    }
    ioSousDossiers = std::move(gardes);
#endif
    return oFiltrees;
}

bool estJonction(const fs::path& iChemin) {
#if defined(_WIN32)
    // Junctions are not reported as symbolic links but read as links all the same.
    try {
        std::error_code erreur;
        auto cible = fs::read_symlink(iChemin, erreur);
        return !erreur && !cible.empty();
    } catch (const std::exception& e) {
        TRACE_AVERTISSEMENT("Erreur lors de l'accès au chemin {} : {}", texte(iChemin), e.what());
        return false;
    }
#else
    return false;
#endif
}

std::string formeLongueWindows(std::string_view iChemin) {
    std::string chemin(iChemin);
    // Slashes are converted first so that the prefix tests below also recognise "//server/share".
    for (char& c : chemin)
        if (c == '/') c = '\\';
    // This test must precede the next one, as the long form also starts with two backslashes and
    // would be taken for a network path. "C:/a/b" matches neither and becomes "\\?\C:\a\b".
    if (chemin.starts_with("\\\\?\\")) return chemin;
    if (chemin.starts_with("\\\\")) return "\\\\?\\UNC\\" + chemin.substr(2);
    return "\\\\?\\" + chemin;
}

fs::path cheminVersCheminLong(const fs::path& iChemin) {
#if defined(_WIN32)
    // The path is made absolute before the prefix is added, because Windows does not resolve
    // relative paths in the long form.
    return cheminDepuisUtf8(formeLongueWindows(texte(fs::absolute(iChemin))));
#else
    return iChemin;
#endif
}

// Unlike `cheminVersCheminLong`, this does not make the path absolute: on Windows a relative path
// would get the prefix as it stands, so the caller must pass an absolute one.
std::string cheminAbsVersCheminLongStr(const fs::path& iChemin) {
#if defined(_WIN32)
    return formeLongueWindows(texte(iChemin));
#else
    return texteGenerique(iChemin);
#endif
}

}  // namespace olvex
