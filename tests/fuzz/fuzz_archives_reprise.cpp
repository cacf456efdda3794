// libFuzzer target: the resumption archives an interrupted backup leaves on disk, read back by the
// next attempt: the binaries archive (one JSON line per completed binary) and the segments archive
// (one {digest: description} line per segment sent).
//
// Input: one mode byte; 's' then a segments archive; anything else then a binaries archive.
// Neither archive may ever stop a backup: bad lines are dropped, never raised; what is kept must
// be usable by the filters and reservations that follow, and survive being written again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commun/probleme.hpp"
#include "commun/texte.hpp"
#include "outils_fuzz.hpp"
#include "sauvegarde/archive_binaires.hpp"
#include "sauvegarde/archive_segments.hpp"

namespace fs = std::filesystem;
using olvex::fuzz::exiger;

namespace {

const fs::path& dossierTravail() {
    static const fs::path kDossier = olvex::fuzz::dossierTemporaire("olvex-fuzz-archives");
    return kDossier;
}

const olvex::RegistreGrammairesOpt& grammaireBinaires() {
    return olvex::fuzz::grammaire(std::string(olvex::ArchiveBinairesBase::kGrammaire));
}

void binaires(std::string_view iTexte) {
    olvex::ArchiveBinairesLocaux archive(iTexte, grammaireBinaires());
    std::set<std::string> chemins;
    std::set<std::string> segmentsLibres;
    std::vector<olvex::DescripteurFichier> fichiers;
    for (const auto& binaire : archive.accBinaires()) {
        const auto ligne = olvex::ArchiveBinairesBase::versLigne(binaire);
        exiger(ligne.find('\n') + 1 == ligne.size());
        for (const auto& fichier : binaire.at("fichiers")) {
            // The most recent binary wins a path: no path is kept twice.
            exiger(chemins.insert(fichier.at("chemin").get<std::string>()).second);
            fichiers.push_back({.condensat = fichier.at("condensat").get<std::string>(),
                                .taille = fichier.at("taille").get<std::int64_t>(),
                                .chemin = fichier.at("chemin").get<std::string>()});
        }
        for (const auto& segment : binaire.at("segments"))
            if (segment.is_string()) segmentsLibres.insert(segment.get<std::string>());
    }
    // A line written again reads back as the same binary.
    for (const auto& binaire : archive.accBinaires())
        exiger(olvex::Json::parse(olvex::ArchiveBinairesBase::versLigne(binaire)) == binaire);
    archive.filtrerSelonSegmentsLibres(segmentsLibres);
    archive.filtrerSelonClesChiffrement({"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="});
    std::size_t reserves = 0;
    for (const auto& fichier : fichiers) {
        if (archive.reserverFichierDansBinaireExistant(fichier, olvex::TSav::introduits)) ++reserves;
        // Each entry is taken at most once.
        exiger(!archive.reserverFichierDansBinaireExistant(fichier, olvex::TSav::introduits));
    }
    std::size_t resumes = 0;
    for (const auto& [binaire, candidats] : archive.resumerReutilisationsPossibles()) {
        exiger(binaire.at("fichiers").size() == candidats.size());
        resumes += candidats.size();
    }
    exiger(resumes == archive.cheminsFichiersEnAttente().size());
    exiger(resumes >= reserves);
}

// Digests of the lines of the text that are one-key objects, in order.
std::vector<std::string> condensatsDesLignes(std::string_view iTexte) {
    std::vector<std::string> oCondensats;
    for (const auto& ligne : olvex::decouper(iTexte, '\n')) {
        const auto entree = olvex::Json::parse(ligne, nullptr, false);
        if (entree.is_object() && entree.size() == 1) oCondensats.push_back(entree.begin().key());
    }
    return oCondensats;
}

void ecrire(const fs::path& iChemin, std::string_view iTexte) {
    const int fichier = ::open(iChemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    exiger(fichier >= 0);
    exiger(::write(fichier, iTexte.data(), iTexte.size()) == static_cast<ssize_t>(iTexte.size()));
    ::close(fichier);
}

void segments(std::string_view iTexte) {
    static const fs::path kChemin = dossierTravail() / "archive.txt";
    static const fs::path kCopie = dossierTravail() / "copie.txt";
    ecrire(kChemin, iTexte);
    olvex::ArchiveSegments archive(kChemin);
    archive.charger();
    // One bad line drops them all: most hostile archives keep nothing.
    const bool gardees = !archive.estVide();
    archive.purgerSegmentsInconnus(olvex::Json::array({olvex::Json{{"id", "x"}, {"condensat", "y"}}}));
    archive.chargerDepuisIdCondensat(olvex::Json::array({olvex::Json{{"id", "z"}, {"condensat", "w"}}, 3}));
    exiger(!archive.estVide());

    // Every description handed out is written again, then read back the same from a new file.
    // Asked by the digests of the lines when it kept some; otherwise it holds only the free
    // segment just added.
    ::unlink(kCopie.c_str());
    olvex::ArchiveSegments reecrite(kCopie);
    std::vector<std::pair<std::string, olvex::Json>> distribues;
    std::set<std::string> ecrits;
    for (const auto& condensat : gardees ? condensatsDesLignes(iTexte) : std::vector<std::string>{"w"}) {
        if (auto description = archive.segmentDepuisCondensat(condensat)) {
            exiger(description->is_string() || description->is_object());
            // Handed out from the archive: not appended to it again.
            archive.enregistrerMetaSegment(condensat, *description);
            // The same entry twice is one line: a reader keeps one of equal lines.
            if (!ecrits.insert(olvex::Codec::encoder(olvex::Json{{condensat, *description}})).second) continue;
            reecrite.enregistrerMetaSegment(condensat, *description);
            distribues.emplace_back(condensat, std::move(*description));
        }
    }
    struct stat infos {};
    exiger(::stat(kChemin.c_str(), &infos) == 0 && static_cast<std::size_t>(infos.st_size) == iTexte.size());
    olvex::ArchiveSegments relue(kCopie);
    relue.charger();
    for (auto it = distribues.rbegin(); it != distribues.rend(); ++it) {
        const auto description = relue.segmentDepuisCondensat(it->first);
        exiger(description && *description == it->second);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    olvex::fuzz::taireTraces();
    dossierTravail();
    grammaireBinaires();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* iDonnees, std::size_t iTaille) {
    if (iTaille == 0) return 0;
    const auto entree = olvex::fuzz::texte(iDonnees, iTaille);
    if (entree[0] == 's')
        segments(entree.substr(1));
    else
        binaires(entree.substr(1));
    return 0;
}
