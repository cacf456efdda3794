/*
 * Reads settings from environment variables, converts version numbers and locates the program
 * root. The root is settled on first use and kept in gRacine, with gLivree beside it, both guarded
 * by gMutexRacine; definirRacine can replace it at any time. The version text is read from a file
 * under that root and cached, then decoded and cached again, so definirRacine affects the version
 * only if it runs before the first successful query.
 */
#include "commun/environnement.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "commun/chemins_construction.hpp"
#include "commun/texte.hpp"

namespace olvex {

std::string_view valeur(Phase iPhase) {
    switch (iPhase) {
        case Phase::stg: return "stg";
        case Phase::dev: return "dev";
        case Phase::prd: break;
    }
    return "prd";
}

std::string prefixeSF(Phase iPhase, std::string_view iSeparateur) {
    if (iPhase == Phase::prd) return {};
    return std::string(iSeparateur) + std::string(valeur(iPhase));
}

std::optional<std::string> Environnement::lire(const char* iNom) {
    const char* valeur = std::getenv(iNom);
    if (!valeur) return std::nullopt;
    return std::string(valeur);
}

// The comparison is exact, so an unset, empty or misspelt value counts as prd.
Phase Environnement::phaseActive() {
    auto phase = lire(kPhase).value_or("");
    if (phase == "stg") return Phase::stg;
    if (phase == "dev") return Phase::dev;
    return Phase::prd;
}

bool Environnement::forcerSentry() { return lire(kForceSentry).value_or("") == "ok"; }

TupleVersion decoderVersion(std::string_view iTexte) {
    auto parties = decouper(iTexte, '.');
    if (parties.size() != 3) throw std::invalid_argument("version invalide : " + std::string(iTexte));
    TupleVersion oVersion;
    int* champs[] = {&oVersion.majeur, &oVersion.mineur, &oVersion.correctif};
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t lu = 0;
        *champs[i] = std::stoi(parties[i], &lu);
        // stoi stops at the first character it cannot use; comparing lu with the length makes
        // "3rc" fail instead of passing as 3. A part without a number makes stoi itself throw
        // invalid_argument, and one too large for an int throws out_of_range.
        if (lu != parties[i].size()) throw std::invalid_argument("version invalide : " + std::string(iTexte));
    }
    return oVersion;
}

std::string encoderVersion(const TupleVersion& iVersion) {
    return std::to_string(iVersion.majeur) + "." + std::to_string(iVersion.mineur) + "." +
           std::to_string(iVersion.correctif);
}

// Gives two decimal digits to the minor and patch numbers: 1.2.3 becomes (1 * 100 + 2) * 100 + 3 =
// 10203. The integers sort like the versions only while those two numbers stay below 100.
int versVersionEntiere(const TupleVersion& iVersion) {
    return (iVersion.majeur * 100 + iVersion.mineur) * 100 + iVersion.correctif;
}

bool versionValide(std::string_view iTexte) {
    static const std::regex kMotif{std::string(kVersionRegex)};
    return std::regex_match(iTexte.begin(), iTexte.end(), kMotif);
}

namespace {

std::mutex gMutexRacine;
std::optional<std::filesystem::path> gRacine;
bool gLivree = false;

std::filesystem::path cheminExecutable() {
    std::error_code erreur;
    auto chemin = std::filesystem::read_symlink("/proc/self/exe", erreur);
    // An unreadable link gives an empty path, which makes cheminVersRacine skip the installed
    // case.
    return erreur ? std::filesystem::path{} : chemin;
}

}  // namespace

void definirRacine(const std::filesystem::path& iRacine) {
    std::lock_guard verrou(gMutexRacine);
    gRacine = iRacine;
    gLivree = false;
}

std::filesystem::path cheminVersRacine() {
    std::lock_guard verrou(gMutexRacine);
    if (gRacine) return *gRacine;
    // An empty variable counts as unset. gLivree stays false on this path, even when the
    // executable sits in an installed folder.
    if (auto forcee = Environnement::lire(Environnement::kRacine); forcee && !forcee->empty()) {
        gRacine = *forcee;
        return *gRacine;
    }
    // Installed: each version folder holds the executable beside its program root, so that an
    // update replaces both at once (the links resolved: the folder of the real file).
    auto exe = cheminExecutable();
    if (!exe.empty()) {
        auto installee = exe.parent_path();
        // A folder this user may not enter is not an installation: no exception escapes here.
        std::error_code erreur;
        if (std::filesystem::exists(installee / "Commun" / "Configurations" / "version.txt", erreur)) {
            gRacine = installee;
            gLivree = true;
            return *gRacine;
        }
    }
    gRacine = std::filesystem::path(chemins_construction::kRacineSources);
    return *gRacine;
}

bool livraisonBinaire() {
    // Settles the root first, since gLivree gets its value there. This call must stay ahead of the
    // lock: cheminVersRacine takes the same mutex, which is not recursive.
    cheminVersRacine();
    std::lock_guard verrou(gMutexRacine);
    return gLivree;
}

const std::string& kIdVersionCh() {
    // An exception thrown here leaves the static uninitialised, so the next call tries to read the
    // file again.
    static const std::string kVersion = [] {
        std::ifstream fichier(cheminVersRacine() / "Commun" / "Configurations" / "version.txt");
        if (!fichier) throw std::runtime_error("fichier de version introuvable dans " + cheminVersRacine().string());
        std::stringstream contenu;
        contenu << fichier.rdbuf();
        std::string texte = contenu.str();
        while (!texte.empty() && std::isspace(static_cast<unsigned char>(texte.back()))) texte.pop_back();
        return texte;
    }();
    return kVersion;
}

const TupleVersion& kIdVersion() {
    static const TupleVersion kVersion = decoderVersion(kIdVersionCh());
    return kVersion;
}

}  // namespace olvex
