// libFuzzer target: a hostile tar binary read by the restore, through the whole-archive consumer
// (decomposerTar) or the increment restore (restaurationIncrement, with a map of the input's own),
// into a fresh folder. Refusing with an error of the error model is fine; writing anything outside
// the restore folder, leaving a link or a special file in it, or failing otherwise is not.
//
// Input: one mode byte; 'i' (verifications on) or 'j' (off) then the map (JSON, up to the first
// line feed) then the archive for the increment restore; anything else then the archive for the
// whole-archive consumer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "outils_fuzz.hpp"
#include "restauration/controleur_restauration.hpp"
#include "restauration/decomposition_tar.hpp"
#include "restauration/lecteur_tar.hpp"
#include "restauration/restauration_incrementale.hpp"
#include "sauvegarde/carte_sauvegarde.hpp"
#include "sauvegarde/pipe_fichier.hpp"

namespace fs = std::filesystem;
using olvex::fuzz::exiger;

namespace {

constexpr std::string_view kTemoin = "témoin : ce fichier ne doit pas changer";

// The base folder holds only the restore folder and the witness file.
struct Bac {
    fs::path restauration;
    int base;  // open for the whole run: the set-up and checks work from it
};

Bac& bac() {
    static Bac kBac = [] {
        const fs::path base = olvex::fuzz::dossierTemporaire("olvex-fuzz-tar");
        std::ofstream(base / "temoin") << kTemoin;
        Bac oBac{.restauration = base / "restauration",
                 .base = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        exiger(oBac.base >= 0);
        return oBac;
    }();
    return kBac;
}

// The set-up and checks around each input use system calls on descriptors, not std::filesystem
// and streams: under the sanitizers, their allocations (a buffer per directory stream, paths
// built step by step) took a third of a run.

bool pointOuPointPoint(const char* iNom) {
    return iNom[0] == '.' && (iNom[1] == 0 || (iNom[1] == '.' && iNom[2] == 0));
}

// Calls iVisiter with the name of each entry of the folder, from its first one; the number of
// entries seen.
template <typename Visiteur>
std::size_t parcourir(int iDossier, Visiteur&& iVisiter) {
    alignas(dirent64) char tampon[8192];
    std::size_t oNombre = 0;
    exiger(::lseek(iDossier, 0, SEEK_SET) == 0);
    while (true) {
        const ssize_t lus = ::getdents64(iDossier, tampon, sizeof tampon);
        exiger(lus >= 0);
        if (lus == 0) return oNombre;
        for (ssize_t position = 0; position < lus;) {
            const auto* entree = reinterpret_cast<const dirent64*>(tampon + position);
            position += entree->d_reclen;
            if (pointOuPointPoint(entree->d_name)) continue;
            ++oNombre;
            iVisiter(entree->d_name);
        }
    }
}

// Only folders and regular files are ever restored, each with a single name and without set-id
// bits: checks the entry and, for a folder, everything below it, removing each once checked.
// Restored folders may have lost their owner's rights: they get them back before being read.
void verifierEtRetirer(int iParent, const char* iNom) {
    struct stat infos {};
    exiger(::fstatat(iParent, iNom, &infos, AT_SYMLINK_NOFOLLOW) == 0);
    exiger(S_ISDIR(infos.st_mode) || (S_ISREG(infos.st_mode) && infos.st_nlink == 1));
    exiger((infos.st_mode & (S_ISUID | S_ISGID)) == 0);
    if (S_ISDIR(infos.st_mode)) {
        exiger(::fchmodat(iParent, iNom, 0700, 0) == 0);
        const int dossier = ::openat(iParent, iNom, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        exiger(dossier >= 0);
        // Read again from the start until empty: a file system may skip entries when others
        // are removed while it is read.
        while (parcourir(dossier, [&](const char* iEnfant) { verifierEtRetirer(dossier, iEnfant); }) != 0) {
        }
        ::close(dossier);
    }
    exiger(::unlinkat(iParent, iNom, S_ISDIR(infos.st_mode) ? AT_REMOVEDIR : 0) == 0);
}

// The restore touched nothing beside its folder: the base holds the witness, unchanged, and the
// restore folder, which is checked and removed for the next input.
void verifierEtViderBac(const Bac& iBac) {
    bool restauration = false;
    bool temoin = false;
    std::size_t autres = 0;
    parcourir(iBac.base, [&](const char* iNom) {
        if (std::strcmp(iNom, "restauration") == 0)
            restauration = true;
        else if (std::strcmp(iNom, "temoin") == 0)
            temoin = true;
        else
            ++autres;
    });
    exiger(restauration && temoin && autres == 0);
    const int fichier = ::openat(iBac.base, "temoin", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    exiger(fichier >= 0);
    struct stat infos {};
    exiger(::fstat(fichier, &infos) == 0 && S_ISREG(infos.st_mode) && infos.st_nlink == 1);
    char contenu[kTemoin.size() + 1];
    const ssize_t lus = ::read(fichier, contenu, sizeof contenu);
    ::close(fichier);
    exiger(lus >= 0 && std::string_view(contenu, static_cast<std::size_t>(lus)) == kTemoin);
    verifierEtRetirer(iBac.base, "restauration");
}

// A failure must be one of the error model.
void verifierErreur(std::exception_ptr iErreur) {
    if (!iErreur) return;
    try {
        std::rethrow_exception(iErreur);
    } catch (const olvex::Probleme&) {
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Erreur hors du modèle : %s\n", e.what());
        exiger(false);
    } catch (...) {
        exiger(false);
    }
}

std::shared_ptr<olvex::AdaptateurPipeFichier> alimenter(
    const std::shared_ptr<olvex::AdaptateurPipeFichier>& ioProducteur, std::string_view iArchive) {
    // Messages of uneven sizes, as segments arrive; all of it fits in the pipe before reading.
    std::size_t position = 0;
    for (std::size_t taille = 1; position < iArchive.size(); taille = taille * 3 + 1) {
        const auto morceau = iArchive.substr(position, taille);
        ioProducteur->write(olvex::VueOctets(reinterpret_cast<const std::byte*>(morceau.data()), morceau.size()));
        position += morceau.size();
    }
    ioProducteur->close();
    return ioProducteur;
}

void creerDossierRestauration(const Bac& iBac) { exiger(::mkdirat(iBac.base, "restauration", 0777) == 0); }

void restaurerTout(const Bac& iBac, std::string_view iArchive) {
    creerDossierRestauration(iBac);
    auto [producteur, consommateur] = olvex::construireConnexion();
    alimenter(producteur, iArchive);
    olvex::decomposerTar(iBac.restauration, consommateur);
    verifierErreur(consommateur->accCapsuleExp()->lire());
    verifierEtViderBac(iBac);
}

const olvex::RegistreGrammairesOpt& grammaireCarte() {
    return olvex::fuzz::grammaire(std::string(olvex::CarteSauvegarde::kGrammaire));
}

void creerFichier(int iDossier, const char* iNom, std::string_view iContenu) {
    const int fichier = ::openat(iDossier, iNom, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    exiger(fichier >= 0);
    exiger(::write(fichier, iContenu.data(), iContenu.size()) == static_cast<ssize_t>(iContenu.size()));
    ::close(fichier);
}

// The result of the previous versions, which the increment's moves and deletions work on.
void preparerVersionPrecedente(const Bac& iBac) {
    const int racine = ::openat(iBac.base, "restauration", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    exiger(racine >= 0);
    exiger(::mkdirat(racine, "sous", 0777) == 0 && ::mkdirat(racine, "sous/dossier", 0777) == 0);
    for (const auto& [nom, contenu] : {std::pair{"garde.txt", "garde"}, std::pair{"m.txt", "avant"},
                                       std::pair{"vieux.txt", "vieux"}, std::pair{"sous/dossier/f.txt", "f"}})
        creerFichier(racine, nom, contenu);
    ::close(racine);
}

// The map first: one it refuses restores nothing, and needs no folder.
void restaurerIncrement(const Bac& iBac, std::string_view iEntree, bool iVerifier) {
    const auto saut = iEntree.find('\n');
    if (saut == std::string_view::npos) return;
    std::optional<olvex::CarteSauvegarde> carte;
    try {
        carte.emplace(olvex::CarteSauvegarde::chargerJson(iEntree.substr(0, saut), grammaireCarte()));
    } catch (const olvex::Probleme&) {
        return;
    }
    creerDossierRestauration(iBac);
    preparerVersionPrecedente(iBac);
    auto [producteur, consommateur] = olvex::construireConnexion();
    alimenter(producteur, iEntree.substr(saut + 1));
    std::exception_ptr erreur;
    try {
        olvex::LecteurTar lecteur(consommateur, static_cast<std::size_t>(olvex::TAILLE_MAX_SEGMENTS));
        olvex::ControleurRestauration controleur(iVerifier, iVerifier, iVerifier);
        olvex::restaurationIncrement(iBac.restauration, carte->accCarte(), lecteur, controleur);
    } catch (...) {
        erreur = std::current_exception();
    }
    verifierErreur(erreur);
    verifierEtViderBac(iBac);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    olvex::fuzz::taireTraces();
    bac();
    grammaireCarte();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* iDonnees, std::size_t iTaille) {
    if (iTaille == 0) return 0;
    const auto entree = olvex::fuzz::texte(iDonnees, iTaille);
    if (entree[0] == 'i' || entree[0] == 'j')
        restaurerIncrement(bac(), entree.substr(1), entree[0] == 'i');
    else
        restaurerTout(bac(), entree.substr(1));
    return 0;
}
