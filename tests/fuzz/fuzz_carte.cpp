// libFuzzer target: the backup map of a version, as a restore or the next backup loads it from
// its companion, and the packed tree of its paths.
//
// Input: one mode byte; 't' then a packed tree text; anything else then a map document. A map
// that loads must answer every lookup, its restore selection must cover exactly its existing files,
// and its packed tree must read back as the same paths; a refusal must be an error of the model.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commun/probleme.hpp"
#include "commun/texte.hpp"
#include "outils_fuzz.hpp"
#include "restauration/restauration_incrementale.hpp"
#include "sauvegarde/arbre_carte.hpp"
#include "sauvegarde/carte_sauvegarde.hpp"

using olvex::fuzz::exiger;

namespace {

// A path as the tree files it: its names, without empty ones or ".".
std::string normal(const std::string& iChemin) {
    std::vector<std::string> noms;
    for (auto& nom : olvex::decouper(iChemin, '/'))
        if (!nom.empty() && nom != ".") noms.push_back(std::move(nom));
    return olvex::joindre(noms, "/");
}

void lireArbre(std::string_view iTexte) {
    olvex::Json arbre;
    try {
        arbre = olvex::deconditionnerCarte(iTexte);
    } catch (const olvex::ErreurEntree&) {
        return;
    }
    exiger(arbre.is_object());
    std::vector<std::string> chemins;
    try {
        olvex::linerariserArbre(chemins, "", arbre);
    } catch (const olvex::ErreurEntree&) {
        return;
    }
    for (const auto& chemin : chemins) exiger(!chemin.empty() && normal(chemin) == chemin);
}

void verifierCarte(const olvex::CarteSauvegarde& iCarte) {
    const auto& existants = iCarte.fichiersExistants();
    for (const auto& [chemin, fichier] : existants) {
        exiger(iCarte.cheminVersCondensat(chemin) == fichier.condensat);
        exiger(iCarte.cheminVersTaille(chemin) == fichier.taille);
        exiger(iCarte.cheminVersIPR(chemin) == fichier.ipr);
        const auto* memes = iCarte.condensatVersChemins(fichier.condensat);
        exiger(memes != nullptr && std::find(memes->begin(), memes->end(), chemin) != memes->end());
    }
    exiger(iCarte.cheminsConnus().size() == existants.size());
    static_cast<void>(iCarte.fichiersPresentsArchive());
    static_cast<void>(iCarte.accIncrement());

    const auto selection = olvex::calculFichiersRestauration(iCarte, std::nullopt);
    std::size_t selectionnes = 0;
    for (const auto& [increment, binaires] : selection.groupes)
        for (const auto& [binaire, fichiers] : binaires) selectionnes += fichiers.size();
    exiger(selectionnes == existants.size());

    std::vector<std::string> attendus;
    try {
        attendus = olvex::extraireChemins(iCarte.accCarte());
        const auto texte = olvex::conditionnementCarte(iCarte.accCarte());
        std::vector<std::string> relus;
        olvex::linerariserArbre(relus, "", olvex::deconditionnerCarte(texte));
        std::set<std::string> normaux;
        for (const auto& chemin : attendus) normaux.insert(normal(chemin));
        exiger(std::set<std::string>(relus.begin(), relus.end()) == normaux);
    } catch (const olvex::ErreurEntree&) {
        // A name that is both a file and a folder, or a path that names nothing.
    }
}

const olvex::RegistreGrammairesOpt& grammaireCarte() {
    return olvex::fuzz::grammaire(std::string(olvex::CarteSauvegarde::kGrammaire));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    olvex::fuzz::taireTraces();
    grammaireCarte();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* iDonnees, std::size_t iTaille) {
    if (iTaille == 0) return 0;
    const auto entree = olvex::fuzz::texte(iDonnees, iTaille);
    if (entree[0] == 't') {
        lireArbre(entree.substr(1));
        return 0;
    }
    try {
        verifierCarte(olvex::CarteSauvegarde::chargerJson(entree.substr(1), grammaireCarte()));
    } catch (const olvex::ErreurEntree&) {
        // Not JSON, or not a map by its grammar.
    }
    return 0;
}
