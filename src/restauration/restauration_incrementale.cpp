/*
 * Applies incremental archives to a restore folder, in two ways. The selective way groups the
 * wanted files by binary, pairs each with an archive member of the same digest, and reads until
 * the pairings are used up or the archive ends. The replay way first applies the map's moves and
 * deletions to the folder, then extracts the members over the result. Both cross lost segments
 * alike: the reader searches for a header the map still expects, and a member found in doubt is
 * kept only if its digest matches. Damage to single files goes to the controller, while an
 * unusable demand throws.
 */
#include "restauration/restauration_incrementale.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <unordered_map>

#include <spdlog/fmt/fmt.h>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "crypto/condensat.hpp"
#include "crypto/serialisation.hpp"
#include "restauration/ecriture_confinee.hpp"

namespace olvex {
namespace fs = std::filesystem;

namespace {

// Hashes the content as a stream. A file that cannot be opened throws, so the callers first test
// that the path is a regular file.
std::string condensatFichier(const fs::path& iChemin) {
    std::ifstream flux(iChemin, std::ios::binary);
    if (!flux)
        throw ErreurTraitement({.titre = "Lecture d'un fichier restauré impossible",
                                .privees = Json{{"chemin", iChemin.generic_string()}}});
    return CondensatFichiers.condFluxVersTxt(flux);
}

// A category that is absent or null reads as an empty array, so callers loop over it without a
// test. The result refers into iCarte or to the static array: the map must outlive it.
const Json& categorie(const Json& iCarte, TSav iCategorie) {
    static const Json kVide = Json::array();
    const auto it = iCarte.find(std::string(valeur(iCategorie)));
    return it == iCarte.end() || it->is_null() ? kVide : *it;
}

std::string texte(const Json& iEntree, const char* iCle) { return iEntree.at(iCle).get<std::string>(); }

// The path inside the folder, or nothing (with a warning) when the map entry leads outside it,
// by its name or through a link on the way.
std::optional<fs::path> cheminCarte(const fs::path& iDossier, const std::string& iChemin, std::string_view iOperation) {
    // Only a security refusal becomes an empty result; any other exception goes on to the caller.
    try {
        return cheminConfineSansLien(iDossier, iChemin);
    } catch (const ErreurSecurite&) {
        TRACE_AVERTISSEMENT("Le chemin '{}' ({}) mène hors du dossier de restauration : il est ignoré.", iChemin,
                            iOperation);
        return std::nullopt;
    }
}

// Only regular files are restored from an incremental archive; true when the member is skipped.
bool ignorerMembreNonFichier(const LecteurTar& iLecteur) {
    if (iLecteur.estFichier()) return false;
    TRACE_AVERTISSEMENT("Le membre '{}' de l'archive est un(e) {} : seuls les fichiers sont restaurés, il est ignoré.",
                        iLecteur.nomMembre(), iLecteur.nature());
    return true;
}

// "docs/2024/a.txt" gives "a.txt", and a name without a slash is returned whole. Used to name a
// file that cannot take its full path.
std::string dernierComposant(const std::string& iChemin) {
    const auto position = iChemin.find_last_of('/');
    return position == std::string::npos ? iChemin : iChemin.substr(position + 1);
}

// Map paths have no "./" prefix while member names may: "./docs/a" becomes "docs/a", so that
// lookups by name match.
std::string nomMembre(const std::string& iNom) { return iNom.starts_with("./") ? iNom.substr(2) : iNom; }

// A file whose bytes were in lost stretches, with the segments that held them.
ErreurRestFichier fichierPerdu(const fs::path& iFichier, const std::vector<TrouFlux>& iTrous) {
    // The segments of several stretches are flattened into one list: the error names every segment
    // that may have held the file, not which one did.
    Json segments = Json::array();
    for (const auto& trou : iTrous)
        for (const auto& segment : trou.segments) segments.push_back(segment.versDict());
    return {.fichier = iFichier, .erreur = Json{{"segments_perdus", std::move(segments)}}, .cat_erreur = "segmentPerdu"};
}

// The next member, reading again after any lost stretch met on the way; false at the end.
bool membreSuivant(LecteurTar& ioLecteur, const std::function<bool(const std::string&, std::int64_t)>& iAttendu) {
    while (true) {
        try {
            return ioLecteur.suivant();
        } catch (const std::exception&) {
            // A failure with no lost stretch behind it is a real read error and is passed on.
            // After a successful search the loop calls suivant again, so several stretches in a
            // row are crossed within one call.
            if (!ioLecteur.trouRencontre()) throw;
            TRACE_AVERTISSEMENT("Une partie de l'archive est perdue avec ses segments : la lecture reprend au membre "
                                "suivant.");
            if (!ioLecteur.resynchroniser(iAttendu)) return false;
        }
    }
}

// Compares a restored file with what the backup recorded for it: its content with the map's
// digest, its mode and modification time with its archive member's header.
void verifierFichierRestaure(const fs::path& iChemin, archive_entry* iEntree, const FichierSelectionne& iSelection,
                             ControleurRestauration& ioControleur) {
    const fs::path& fichier = iSelection.destination;
    struct stat infos {};
    // lstat looks at the path itself: a symbolic link in the file's place counts as unreadable,
    // even if its target has the right content.
    const bool lisible = ::lstat(iChemin.c_str(), &infos) == 0 && S_ISREG(infos.st_mode);
    const std::optional<std::string> calcule = lisible ? std::optional(condensatFichier(iChemin)) : std::nullopt;
    // An unreadable file leaves calcule empty, which differs from any digest: it is reported here
    // too, with a null cond_calcule.
    if (calcule != iSelection.condensat) {
        TRACE_AVERTISSEMENT("Vérification : le contenu du fichier {} diffère de celui sauvegardé.", fichier.generic_string());
        ioControleur.consignerErreurFichier({.fichier = fichier,
                                             .erreur = Json{{"cond_attendu", iSelection.condensat},
                                                            {"cond_calcule", calcule ? Json(*calcule) : Json(nullptr)},
                                                            {"chemin_physique", iChemin.generic_string()}},
                                             .cat_erreur = "contenuIncoherent"});
        // With the wrong content, mode and date are not compared: one call records at most one
        // error for the file.
        return;
    }
    // Set-id bits are never restored.
    const unsigned modeAttendu = static_cast<unsigned>(archive_entry_perm(iEntree)) & 01777;
    // The actual mode keeps its set-id bits, unlike the expected one. A member stored as 04755 is
    // expected as 0755, so a file found with 04755 is reported.
    const unsigned mode = static_cast<unsigned>(infos.st_mode) & 07777;
    const std::int64_t mtimeAttendu = archive_entry_mtime(iEntree);
    const long nsAttendu = archive_entry_mtime_is_set(iEntree) ? archive_entry_mtime_nsec(iEntree) : 0;
    if (mode == modeAttendu && infos.st_mtim.tv_sec == mtimeAttendu && infos.st_mtim.tv_nsec == nsAttendu) return;
    const auto octal = [](unsigned iMode) { return fmt::format("{:04o}", iMode); };
    // Nanoseconds are padded to nine digits: 12 s and 5000000 ns give "12.005000000", where
    // unpadded digits would read as another fraction.
    const auto date = [](std::int64_t iSecondes, long iNs) { return fmt::format("{}.{:09d}", iSecondes, iNs); };
    TRACE_AVERTISSEMENT("Vérification : le mode ou la date du fichier {} diffère de ceux sauvegardés.",
                        fichier.generic_string());
    ioControleur.consignerErreurFichier(
        {.fichier = fichier,
         .erreur = Json{{"mode_attendu", octal(modeAttendu)},
                        {"mode_calcule", octal(mode)},
                        {"mtime_attendu", date(mtimeAttendu, nsAttendu)},
                        {"mtime_calcule", date(infos.st_mtim.tv_sec, infos.st_mtim.tv_nsec)},
                        {"chemin_physique", iChemin.generic_string()}},
         .cat_erreur = "attributsIncoherents"});
}

// After the reading started again at a header found by searching, a member is kept only when its
// content is the one the map records: a wrong one (from inside a stored archive) is removed, and
// its file is still to be found. True when the member is kept.
bool contenuConfirme(LecteurTar& ioLecteur, const fs::path& iEcrit, const fs::path& iFichier,
                     const std::string& iCondensat) {
    // Outside a search the header is taken at its word, which spares hashing each extracted file.
    if (!ioLecteur.enDoute()) return true;
    if (fs::is_regular_file(fs::symlink_status(iEcrit)) && condensatFichier(iEcrit) == iCondensat) {
        ioLecteur.confirmer();
        return true;
    }
    TRACE_AVERTISSEMENT("Le membre {} retrouvé après des segments perdus n'a pas le contenu attendu : il est écarté.",
                        iFichier.generic_string());
    // The error code keeps a failed removal from stopping the restore, for instance when the
    // extractor left no file at that path.
    std::error_code erreur;
    fs::remove(iEcrit, erreur);
    return false;
}

// Runs the extraction; false when the member was cut by a lost stretch, then recorded as lost
// (its partial content never takes the file's name) and the reading must start again.
bool extraireOuConsignerPerte(LecteurTar& ioLecteur, const fs::path& iFichier, ControleurRestauration& ioControleur,
                              const std::function<void()>& iExtraction) {
    try {
        // A stretch lost right after the member's data leaves the member whole.
        iExtraction();
        return true;
    } catch (const std::exception&) {
        // Without a lost stretch the failure has another cause, such as a write error, and must
        // not be recorded as lost segments.
        if (!ioLecteur.trouRencontre()) throw;
    }
    TRACE_AVERTISSEMENT("Le fichier {} est perdu : une partie de son contenu était dans des segments irrécupérables.",
                        iFichier.generic_string());
    ioControleur.consignerErreurFichier(fichierPerdu(iFichier, {*ioLecteur.trouRencontre()}));
    return false;
}

// Removes the folders that a move or a deletion left empty, up to the restore folder: an
// incremental backup records files only, so a replayed version must not keep the folders of
// files that left them.
void retirerDossiersVides(const fs::path& iDossier, const fs::path& iChemin) {
    fs::path racine = iDossier.lexically_normal();
    // A folder given as "/r/" keeps its final slash when normalised; parent_path turns it into
    // "/r", the form the climbing paths are compared with.
    if (!racine.has_filename()) racine = racine.parent_path();
    for (fs::path dossier = iChemin.lexically_normal().parent_path();
         dossier != racine && dossier.native().starts_with(racine.native()); dossier = dossier.parent_path()) {
        std::error_code erreur;
        // The climb stops at the first folder that still holds something, since its parents cannot
        // be empty either. For a/b/f, a/b goes first, then a if nothing else is in it.
        // symlink_status keeps a link to a folder from being taken for one.
        if (!fs::is_directory(fs::symlink_status(dossier)) || !fs::is_empty(dossier, erreur) || erreur) return;
        if (!fs::remove(dossier, erreur)) {
            TRACE_AVERTISSEMENT("Le dossier vidé {} n'a pas pu être retiré : {}", dossier.string(), erreur.message());
            return;
        }
    }
}

// The parent folders may not exist yet, or may have just been removed as empty when the origins
// were set aside. A failure throws filesystem_error, which the caller turns into its fallback.
void deplacer(const fs::path& iOrigine, const fs::path& iDestination) {
    fs::create_directories(iDestination.parent_path());
    fs::rename(iOrigine, iDestination);
}

// One move between its two phases. The entry points into the map, which must outlive the list;
// attente is the numbered temporary path, or the origin itself when setting it aside failed.
struct Deplacement {
    const Json* entree;
    fs::path attente;
    fs::path destination;
};

void appliquerDeplacements(const fs::path& iDossier, const Json& iCarte, ControleurRestauration& ioControleur) {
    // Every origin is first set aside, then moved to its destination: a move onto the origin of
    // another move of the same increment (two files that swapped names) must not lose that file.
    Octets alea(8);
    randombytes_buf(alea.data(), alea.size());
    // The temporary folder lies inside the restore folder so that files can normally be renamed
    // into it without a copy; the random suffix keeps it apart from restored names.
    const fs::path attente = iDossier / (".vorlane-deplacements-" + SerializationHexadecimale::binaireVersTxt(alea));
    std::vector<Deplacement> enAttente;
    for (const auto& entree : categorie(iCarte, TSav::deplaces)) {
        const auto origine = cheminCarte(iDossier, texte(entree, "chemin_orig"), "déplacement");
        const auto destination = cheminCarte(iDossier, texte(entree, "chemin_act"), "déplacement");
        if (!origine || !destination) continue;
        // The controller decides what a mismatch means: true skips this move, false lets it go on
        // despite the difference.
        if (ioControleur.verifierDeplaces()) {
            if (!fs::is_regular_file(fs::symlink_status(*origine))) {
                if (ioControleur.sigDeplacePlusPresent(entree)) continue;
            } else if (const auto calcule = condensatFichier(*origine); calcule != texte(entree, "condensat")) {
                if (ioControleur.sigCondensatDiffDep(entree, calcule)) continue;
            }
        }
        // Created at the first move kept, so a map without moves leaves no trace in the folder.
        if (enAttente.empty()) fs::create_directory(attente);
        // The list's size is a unique name because each move that gets here adds one entry, even
        // if its rename fails. For a swap of a and b, a becomes 0 and b becomes 1; then 0 goes to
        // b and 1 to a, and neither overwrites the other.
        const fs::path temporaire = attente / std::to_string(enAttente.size());
        std::error_code erreur;
        fs::rename(*origine, temporaire, erreur);
        // Pruning now is harmless to later moves: a destination folder removed here is created
        // again in the second phase.
        if (!erreur) retirerDossiersVides(iDossier, *origine);
        // A missing origin (verification off) keeps its place in the list: its move fails below.
        enAttente.push_back({&entree, erreur ? *origine : temporaire, *destination});
    }
    for (const auto& deplacement : enAttente) {
        const std::string cheminAct = texte(*deplacement.entree, "chemin_act");
        const fs::path& destination = deplacement.destination;
        try {
            deplacer(deplacement.attente, destination);
        } catch (const fs::filesystem_error& e) {
            TRACE_AVERTISSEMENT("Une erreur a eu lieu lors de la génération du chemin long pour '{}'. Extraction vers "
                                "un chemin sûr. Erreur : {}",
                                destination.string(), e.what());
            try {
                // The fallback keeps only the last component, so a destination too long or blocked
                // by a file on its way still gets its content restored. If this rename fails too,
                // the file cannot be placed and the whole restore stops, with the rename's error
                // as cause.
                fs::rename(deplacement.attente, cheminSansErreurs(iDossier, dernierComposant(cheminAct)));
            } catch (const fs::filesystem_error&) {
                ErreurTraitement erreur({.titre = "Déplacement d'un fichier restauré impossible",
                                         .details = "Le fichier à déplacer est introuvable dans le dossier de restauration.",
                                         .publiques = Json{{"chemin_orig", texte(*deplacement.entree, "chemin_orig")},
                                                           {"chemin_act", cheminAct}}});
                erreur.definirCause(std::current_exception());
                throw erreur;
            }
        }
    }
    // The list is non-empty exactly when the temporary folder was created, and by now every file
    // set aside has left it.
    if (!enAttente.empty()) fs::remove_all(attente);
}

void appliquerEffacements(const fs::path& iDossier, const Json& iCarte, ControleurRestauration& ioControleur) {
    for (const auto& entree : categorie(iCarte, TSav::effaces)) {
        const auto chemin = cheminCarte(iDossier, texte(entree, "chemin"), "effacement");
        if (!chemin) continue;
        // The path is examined without following a link, so a link to a file is not a file here
        // and is left in place further down.
        const bool estFichier = fs::is_regular_file(fs::symlink_status(*chemin));
        // As for moves, true from the controller skips the entry. On false the tests below still
        // apply, since they also protect a restore without verification from a missing path or a
        // folder.
        if (ioControleur.verifierEffaces()) {
            if (!estFichier) {
                if (ioControleur.sigEffacePlusPresent(entree)) continue;
            } else if (const auto calcule = condensatFichier(*chemin); calcule != texte(entree, "condensat")) {
                if (ioControleur.sigCondensatDiffEff(entree, calcule)) continue;
            }
        }
        if (!fs::exists(fs::symlink_status(*chemin))) {
            TRACE_AVERTISSEMENT("Le fichier à effacer {} est déjà absent.", chemin->string());
            continue;
        }
        // The map deletes files only: a folder at that path is not what it recorded.
        if (!estFichier) {
            TRACE_AVERTISSEMENT("Le chemin à effacer {} n'est pas un fichier : il est laissé en place.", chemin->string());
            continue;
        }
        fs::remove(*chemin);
        retirerDossiersVides(iDossier, *chemin);
    }
}

// Reports only: nothing is skipped or changed, so the controller's answers are not used. It must
// run before extraction, on the folder as the moves and deletions left it.
void verifierConserves(const fs::path& iDossier, const Json& iCarte, ControleurRestauration& ioControleur) {
    for (const auto& entree : categorie(iCarte, TSav::conserves)) {
        const auto chemin = cheminCarte(iDossier, texte(entree, "chemin"), "vérification");
        if (!chemin) continue;
        if (!fs::is_regular_file(fs::symlink_status(*chemin)))
            ioControleur.sigConservPlusPresent(entree);
        else if (const auto calcule = condensatFichier(*chemin); calcule != texte(entree, "condensat"))
            ioControleur.sigCondensatDiffConserv(entree, calcule);
    }
}

}  // namespace

SelectionRestauration calculFichiersRestauration(const CarteSauvegarde& iCarte,
                                                 const std::optional<std::vector<std::string>>& iChemins) {
    SelectionRestauration oSelection;
    const auto& existants = iCarte.fichiersExistants();
    // An empty list means the same as no list: every existing file is restored.
    if (iChemins && !iChemins->empty()) {
        oSelection.chemins = *iChemins;
    } else {
        for (const auto& [chemin, fichier] : existants) oSelection.chemins.push_back(chemin);
        // Sorting gives the full restore an order that does not depend on how the map's container
        // iterates.
        std::sort(oSelection.chemins.begin(), oSelection.chemins.end());
    }
    for (const auto& chemin : oSelection.chemins) {
        // An unknown path is refused here, while the selection is only being computed and before
        // anything is written.
        const auto it = existants.find(chemin);
        if (it == existants.end())
            throw ErreurTraitement({.titre = "Demande de restauration d'un fichier non présent dans la sauvegarde",
                                    .publiques = Json{{"fichier", chemin}},
                                    .specialisation = CodeErreur::restaurationSelectiveFichierInexistant});
        // Files are grouped by ipr, then by ibin, so those held in one binary are handled in a
        // single reading of it.
        oSelection.groupes[it->second.ipr][it->second.ibin].push_back(
            FichierSelectionne{.condensat = it->second.condensat, .destination = fs::path(chemin)});
    }
    return oSelection;
}

std::map<std::string, FichierSelectionne> genCorrespSelect(const CarteSauvegarde& iCarte,
                                                           const std::vector<FichierSelectionne>& iSelection,
                                                           std::int64_t iIndexBinaire) {
    // Member names of this binary by content digest. Each name is removed once assigned, so one
    // member never serves two files.
    std::unordered_map<std::string, std::vector<std::string>> candidats;
    for (const auto categorieArchive : {TSav::modifies, TSav::introduits}) {
        for (const auto& entree : categorie(iCarte.accCarte(), categorieArchive)) {
            const auto fichier = FichierExistant::depuisCarte(entree);
            if (fichier.ibin == iIndexBinaire) candidats[fichier.condensat].push_back(fichier.chemin);
        }
    }
    // A member carries its file's mode and times as well as its content: a file whose own
    // member is in the archive takes it, before the others share what remains of that content.
    std::map<std::string, FichierSelectionne> oCorrespondances;
    std::vector<const FichierSelectionne*> sansMembrePropre;
    for (const auto& selectionne : iSelection) {
        const std::string destination = selectionne.destination.generic_string();
        // A digest unknown to this binary creates an empty list here; the file then goes to the
        // second pass, which throws.
        auto& memes = candidats[selectionne.condensat];
        const auto propre = std::find(memes.begin(), memes.end(), destination);
        if (propre == memes.end()) {
            sansMembrePropre.push_back(&selectionne);
            continue;
        }
        memes.erase(propre);
        oCorrespondances.emplace(destination, selectionne);
    }
    for (const auto* selectionne : sansMembrePropre) {
        auto& memes = candidats[selectionne->condensat];
        if (memes.empty())
            throw ErreurTraitement({.titre = "Le fichier à restaurer n'existe pas",
                                    .publiques = Json{{"fichier", selectionne->destination.generic_string()}},
                                    .specialisation = CodeErreur::restaurationIncomplete});
        // The key is the member to read, the value the file to write. If members a and b share a
        // digest and the selection wants a and c, a takes its own member and c is made from b.
        oCorrespondances.emplace(memes.back(), *selectionne);
        memes.pop_back();
    }
    return oCorrespondances;
}

void restaurationSelective(const fs::path& iDossier, const CarteSauvegarde& iCarte, LecteurTar& ioLecteur,
                           const std::vector<FichierSelectionne>& iSelection, std::int64_t iIndexBinaire,
                           Canal& ioCanal, ProtocolExtraction& ioExtracteur, ControleurRestauration& ioControleur) {
    auto correspondances = genCorrespSelect(iCarte, iSelection, iIndexBinaire);
    const auto& presents = iCarte.fichiersPresentsArchive();
    // After a lost stretch, only a header naming a member still wanted, with its size, is taken.
    const auto attendu = [&](const std::string& iNom, std::int64_t iTaille) {
        // The lambda sees correspondances as it shrinks: a member already restored is no longer
        // accepted, so an older or nested header of that name cannot be taken twice.
        const std::string nom = nomMembre(iNom);
        const auto it = presents.find(nom);
        return correspondances.contains(nom) && it != presents.end() && it->second.taille == iTaille;
    };
    // Reading stops with the last wanted member, without going through the rest of the archive.
    while (!correspondances.empty()) {
        if (!membreSuivant(ioLecteur, attendu)) break;
        const auto it = correspondances.find(nomMembre(ioLecteur.nomMembre()));
        if (it == correspondances.end() || ignorerMembreNonFichier(ioLecteur)) continue;
        // Copies, because the entry is erased below while its name and selection are still needed,
        // possibly to put it back.
        const std::string membre = it->first;
        const FichierSelectionne selectionne = it->second;
        fs::path destination;
        try {
            // A destination leading outside the folder is not lost: the file is restored under its
            // bare name at a path chosen inside.
            destination = cheminConfineSansLien(iDossier, selectionne.destination.generic_string());
        } catch (const ErreurSecurite&) {
            destination = cheminSansErreurs(iDossier, selectionne.destination.filename().string());
        }
        // Erased before extraction, so a member cut by a lost stretch is recorded once and not
        // again among those never met.
        correspondances.erase(it);
        // A dangling link also counts as existing, so extraction never goes through one.
        if (fs::exists(fs::symlink_status(destination))) {
            if (!ioControleur.verifierIntroduits())
                throw ErreurTraitement({.titre = "Le fichier de destination " + destination.string() + " existe déjà.",
                                        .publiques = Json{{"fichier", selectionne.destination.generic_string()}}});
            // Verifying a folder restored before: the file there is checked against the backup and kept.
            verifierFichierRestaure(destination, ioLecteur.entree(), selectionne, ioControleur);
            ioCanal.progresCummulatif(1);
            continue;
        }
        // The extractor returns the path it wrote, and the later checks read that path rather than
        // the one asked for.
        fs::path ecrit;
        if (!extraireOuConsignerPerte(ioLecteur, selectionne.destination, ioControleur, [&] {
                ecrit = ioExtracteur.extraire(ioLecteur, iDossier, destination, &selectionne);
            })) {
            ioCanal.progresCummulatif(1);
            if (!ioLecteur.resynchroniser(attendu)) break;
            continue;
        }
        if (!contenuConfirme(ioLecteur, ecrit, selectionne.destination, selectionne.condensat)) {
            // The rejected member is wanted again, so the search can still find the real one. No
            // progress is counted until then.
            correspondances.emplace(membre, selectionne);
            if (!ioLecteur.reprendreRecherche(attendu)) break;
            continue;
        }
        // A test extractor checks and deletes the file itself.
        if (ioControleur.verifierIntroduits() && fs::is_regular_file(fs::symlink_status(ecrit)))
            verifierFichierRestaure(ecrit, ioLecteur.entree(), selectionne, ioControleur);
        ioCanal.progresCummulatif(1);
    }
    if (correspondances.empty()) return;
    if (!ioLecteur.trousRencontres().empty()) {
        // Never met: they lay in the lost stretches.
        for (const auto& [membre, selectionne] : correspondances)
            ioControleur.consignerErreurFichier(fichierPerdu(selectionne.destination, ioLecteur.trousRencontres()));
        // With the calls above, each selected file counts once, whether extracted, checked, lost
        // or never met, so the progress reaches its total.
        ioCanal.progresCummulatif(static_cast<std::int64_t>(correspondances.size()));
        return;
    }
    // With no lost stretch, a member not found means that the archive disagrees with the map. All
    // such files are gathered so that one error names them together.
    Json enErreur = Json::array();
    for (const auto& [membre, selectionne] : correspondances)
        enErreur.push_back(ErreurRestFichier{.fichier = selectionne.destination,
                                             .erreur = Json{{"source_non_trouvee", membre}},
                                             .cat_erreur = "abscentBinaire"}
                               .versDict());
    throw ErreurTraitement({.titre = "Certains fichiers de la sélection n'ont pas pu être restaurés",
                            .publiques = Json{{"correspondances_en_erreur", std::move(enErreur)}},
                            .specialisation = CodeErreur::restaurationIncomplete});
}

void restaurationIncrement(const fs::path& iDossier, const Json& iCarte, LecteurTar& ioLecteur,
                           ControleurRestauration& ioControleur, std::int64_t iIndexBinaire) {
    // Moves and deletions come before extraction. If a moved to b and a new a was introduced,
    // extracting first would overwrite the old a and then move the new one to b.
    appliquerDeplacements(iDossier, iCarte, ioControleur);
    appliquerEffacements(iDossier, iCarte, ioControleur);
    if (ioControleur.verifierConserves()) verifierConserves(iDossier, iCarte, ioControleur);

    // The pointers refer to entries inside iCarte, which must stay unchanged during the call.
    std::unordered_map<std::string, const Json*> introduits;
    std::unordered_map<std::string, const Json*> modifies;
    for (const auto& entree : categorie(iCarte, TSav::introduits)) introduits[texte(entree, "chemin")] = &entree;
    for (const auto& entree : categorie(iCarte, TSav::modifies)) modifies[texte(entree, "chemin")] = &entree;
    // The members this binary holds, by name with their size, until each is met.
    std::map<std::string, std::int64_t> aRencontrer;
    // An entry without ibin belongs to binary 0. Members of other binaries are left out, so they
    // are neither searched for nor reported lost here.
    for (const auto& [chemin, entree] : introduits)
        if (entree->value("ibin", std::int64_t{0}) == iIndexBinaire) aRencontrer[chemin] = entree->at("taille").get<std::int64_t>();
    // A modified entry has a size before and after the change; the archive holds the new content,
    // hence taille_act.
    for (const auto& [chemin, entree] : modifies)
        if (entree->value("ibin", std::int64_t{0}) == iIndexBinaire)
            aRencontrer[chemin] = entree->at("taille_act").get<std::int64_t>();
    const auto attendu = [&](const std::string& iNom, std::int64_t iTaille) {
        const auto it = aRencontrer.find(nomMembre(iNom));
        return it != aRencontrer.end() && it->second == iTaille;
    };

    ExtractionSecurisee extracteur;
    // Unlike the selective restore, this reads to the end of the archive, since its members all
    // belong to the increment.
    while (membreSuivant(ioLecteur, attendu)) {
        if (ignorerMembreNonFichier(ioLecteur)) continue;
        const std::string nom = nomMembre(ioLecteur.nomMembre());
        aRencontrer.erase(nom);
        fs::path destination;
        try {
            destination = cheminConfineSansLien(iDossier, nom);
        } catch (const std::exception& e) {
            TRACE_AVERTISSEMENT("Le membre '{}' ne peut pas être restauré à son chemin. Extraction vers un chemin sûr. "
                                "Erreur : {}",
                                nom, e.what());
            // The member goes under its last component inside the folder. Only a lost stretch
            // followed by a failed search ends the loop; a complete extraction moves on to the
            // next member.
            if (!extraireOuConsignerPerte(ioLecteur, nom, ioControleur,
                                          [&] { extractionSansErreur(ioLecteur, iDossier, dernierComposant(nom)); }) &&
                !ioLecteur.resynchroniser(attendu))
                break;
            continue;
        }
        const bool present = fs::is_regular_file(fs::symlink_status(destination));
        if (const auto it = introduits.find(nom); it != introduits.end()) {
            // The file on disk is hashed only when verification is on and it exists. If the
            // controller answers true, that file stays and the member is not extracted.
            if (ioControleur.verifierIntroduits() && present &&
                ioControleur.sigIntroduitDejaExist(*it->second, condensatFichier(destination)))
                continue;
        } else if (const auto itMod = modifies.find(nom); itMod != modifies.end()) {
            // The file about to be replaced should still have the content from before the change,
            // hence condensat_orig. If it is missing, the controller is told and the member is
            // extracted all the same.
            if (ioControleur.verifierModif()) {
                if (!present) {
                    ioControleur.sigModifiePlusPresent(*itMod->second);
                } else if (const auto calcule = condensatFichier(destination);
                           calcule != texte(*itMod->second, "condensat_orig")) {
                    if (ioControleur.sigCondensatDiffMod(*itMod->second, calcule)) continue;
                }
            }
        } else {
            ioControleur.sigFichierArchivePasDansCarte(nom);
        }
        fs::path ecrit;
        if (!extraireOuConsignerPerte(ioLecteur, nom, ioControleur,
                                      [&] { ecrit = extracteur.extraire(ioLecteur, iDossier, destination, nullptr); })) {
            if (!ioLecteur.resynchroniser(attendu)) break;
            continue;
        }
        const bool introduit = introduits.contains(nom);
        const Json& entree = introduit ? *introduits.at(nom) : *modifies.at(nom);
        // What was just written is compared with the new content: condensat for an introduced
        // file, condensat_act for a modified one.
        const FichierSelectionne extrait{.condensat = texte(entree, introduit ? "condensat" : "condensat_act"),
                                         .destination = fs::path(nom)};
        if (contenuConfirme(ioLecteur, ecrit, nom, extrait.condensat)) {
            if (ioControleur.verifierIntroduits()) verifierFichierRestaure(ecrit, ioLecteur.entree(), extrait, ioControleur);
            continue;
        }
        // Back among the expected members with the size from the map, so the search accepts the
        // real one, or the end of the function reports it lost.
        aRencontrer[nom] = entree.at(introduit ? "taille" : "taille_act").get<std::int64_t>();
        if (!ioLecteur.reprendreRecherche(attendu)) break;
    }
    // What remains was never met or was rejected. Each file is listed with the segments of every
    // stretch, as nothing tells which one held it.
    if (!ioLecteur.trousRencontres().empty())
        for (const auto& [chemin, taille] : aRencontrer)
            ioControleur.consignerErreurFichier(fichierPerdu(chemin, ioLecteur.trousRencontres()));
    ioLecteur.fermer();
}

}  // namespace olvex
