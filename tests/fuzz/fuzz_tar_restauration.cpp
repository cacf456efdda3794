// libFuzzer target: a hostile tar binary read by the restore, through the whole-archive consumer
// (decomposerTar) or the increment restore (restaurationIncrement, with a map of the input's own),
// into a fresh folder. Refusing with an error of the error model is fine; writing anything outside
// the restore folder, leaving a link or a special file in it, or failing otherwise is not.
//
// Input: one mode byte; 'i' (verifications on) or 'j' (off) then the map (JSON, up to the first
// line feed) then the archive for the increment restore; anything else then the archive for the
// whole-archive consumer.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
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

struct Bac {
    fs::path base;         // holds only the restore folder and the witness file
    fs::path restauration;
    fs::path temoin;
};

Bac& bac() {
    static Bac kBac = [] {
        const fs::path base = olvex::fuzz::dossierTemporaire("olvex-fuzz-tar");
        Bac oBac{.base = base, .restauration = base / "restauration", .temoin = base / "temoin"};
        std::ofstream(oBac.temoin) << kTemoin;
        return oBac;
    }();
    return kBac;
}

// Restored folders may have lost their owner's rights: give them back before removing.
void vider(const fs::path& iDossier) {
    ::chmod(iDossier.c_str(), 0700);
    for (const auto& entree : fs::directory_iterator(iDossier)) {
        if (fs::is_directory(fs::symlink_status(entree.path()))) vider(entree.path());
    }
    fs::remove_all(iDossier);
}

void verifierBac(const Bac& iBac) {
    std::size_t nombre = 0;
    for (const auto& entree : fs::directory_iterator(iBac.base)) {
        ++nombre;
        exiger(entree.path() == iBac.restauration || entree.path() == iBac.temoin);
    }
    exiger(nombre == 2);
    struct stat infos {};
    exiger(::lstat(iBac.temoin.c_str(), &infos) == 0 && S_ISREG(infos.st_mode) && infos.st_nlink == 1);
    std::ifstream flux(iBac.temoin, std::ios::binary);
    const std::string contenu((std::istreambuf_iterator<char>(flux)), std::istreambuf_iterator<char>());
    exiger(contenu == kTemoin);
    // Only folders and regular files are ever restored, each with a single name.
    ::chmod(iBac.restauration.c_str(), 0700);
    for (auto it = fs::recursive_directory_iterator(iBac.restauration); it != fs::recursive_directory_iterator(); ++it) {
        exiger(::lstat(it->path().c_str(), &infos) == 0);
        exiger(S_ISDIR(infos.st_mode) || (S_ISREG(infos.st_mode) && infos.st_nlink == 1));
        exiger((infos.st_mode & (S_ISUID | S_ISGID)) == 0);
        if (S_ISDIR(infos.st_mode)) ::chmod(it->path().c_str(), 0700);
    }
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

void restaurerTout(const Bac& iBac, std::string_view iArchive) {
    auto [producteur, consommateur] = olvex::construireConnexion();
    alimenter(producteur, iArchive);
    olvex::decomposerTar(iBac.restauration, consommateur);
    verifierErreur(consommateur->accCapsuleExp()->lire());
}

const olvex::RegistreGrammairesOpt& grammaireCarte() {
    return olvex::fuzz::grammaire(std::string(olvex::CarteSauvegarde::kGrammaire));
}

// The result of the previous versions, which the increment's moves and deletions work on.
void preparerVersionPrecedente(const Bac& iBac) {
    fs::create_directories(iBac.restauration / "sous" / "dossier");
    for (const auto& [nom, contenu] : {std::pair{"garde.txt", "garde"}, std::pair{"m.txt", "avant"},
                                       std::pair{"vieux.txt", "vieux"}, std::pair{"sous/dossier/f.txt", "f"}})
        std::ofstream(iBac.restauration / nom) << contenu;
}

void restaurerIncrement(const Bac& iBac, std::string_view iEntree, bool iVerifier) {
    const auto saut = iEntree.find('\n');
    if (saut == std::string_view::npos) return;
    preparerVersionPrecedente(iBac);
    std::optional<olvex::CarteSauvegarde> carte;
    try {
        carte.emplace(olvex::CarteSauvegarde::chargerJson(iEntree.substr(0, saut), grammaireCarte()));
    } catch (const olvex::Probleme&) {
        return;
    }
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
    const Bac& b = bac();
    fs::create_directory(b.restauration);
    const auto entree = olvex::fuzz::texte(iDonnees, iTaille);
    if (entree[0] == 'i' || entree[0] == 'j')
        restaurerIncrement(b, entree.substr(1), entree[0] == 'i');
    else
        restaurerTout(b, entree.substr(1));
    verifierBac(b);
    vider(b.restauration);
    return 0;
}
