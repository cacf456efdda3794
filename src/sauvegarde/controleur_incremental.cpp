/*
 * Records what became of each file during an incremental traversal and builds the JSON map from
 * it. A classification first goes through `traitementUniqueDesFichiers`, and only then adds an
 * entry under its category, so a path refused as a duplicate adds nothing to the map. Errors and
 * move candidates skip that check. The increment must be defined before a file is introduced or
 * modified, and before the map is exported.
 */
#include "sauvegarde/controleur_incremental.hpp"

#include <algorithm>
#include <utility>

#include "commun/codes_erreur.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace olvex {
namespace {

// Both categories must be in the permitted list and must differ: deleted then introduced passes,
// in either order, but introduced twice does not.
bool doublonPermis(TransitionsSauvegarde iAvant, TransitionsSauvegarde iApres) {
    const auto& permises = BaseControleurIncremental::kCategoriesDoublonsPermis;
    return iAvant != iApres && std::ranges::find(permises, iAvant) != std::end(permises) &&
           std::ranges::find(permises, iApres) != std::end(permises);
}

// An identifier that is not a string is kept as its JSON text, so the number 42 gives "42". A null
// one counts as absent.
std::optional<std::string> idExterne(const DescripteurFichier& iDescripteur) {
    if (auto it = iDescripteur.meta.find("id"); it != iDescripteur.meta.end() && !it->is_null())
        return it->is_string() ? it->get<std::string>() : it->dump();
    return std::nullopt;
}

}  // namespace

// Every category starts as an empty array, so the exported map has them all even when no file
// falls in one. The increment is left out on purpose: its absence is what `increment` detects.
BaseControleurIncremental::BaseControleurIncremental(std::string iRacine) : mCarte{{"racine", std::move(iRacine)}} {
    for (auto categorie : kToutesTransitions) mCarte[std::string(valeur(categorie))] = Json::array();
}

void BaseControleurIncremental::traitementUniqueDesFichiers(const DescripteurFichier& iDescripteur,
                                                            TransitionsSauvegarde iCategorie) {
    FichierTraite traite{.chemin = iDescripteur.chemin, .idExt = idExterne(iDescripteur), .transition = iCategorie};
    auto& index = mIndexTraites[traite.chemin];
    if (!index.empty()) {
        // A path holds two records at most, so a third is refused whatever its category. The
        // external id is required of the earlier record.
        const FichierTraite& precedent = mFichiersTraites[index.front()];
        if (index.size() != 1 || !doublonPermis(precedent.transition, iCategorie) || !precedent.idExt)
            throw ErreurTraitement({.titre = "Un fichier a été traité deux fois durant la recherche des modifications.",
                                    .details = "Chaque fichier ne peut apparaître que dans une seule catégorie.",
                                    .publiques = Json{{"chemin", traite.chemin},
                                                      {"idExt", traite.idExt ? Json(*traite.idExt) : Json()},
                                                      {"transition", std::string(valeur(iCategorie))}},
                                    .specialisation = CodeErreur::incrementalDoubleClassificationFichier});
    }
    mCheminsTraites.insert(traite.chemin);
    // The index is the position the record is about to take, so it must be noted before the record
    // is added. `traite` is moved last because its path is still needed above.
    index.push_back(mFichiersTraites.size());
    mFichiersTraites.push_back(std::move(traite));
}

// The path is not marked as processed, so it can still be classified without counting as a
// duplicate. The reason goes to the error list and the trace, while the map gets the path alone.
void BaseControleurIncremental::fichierEnErreur(const std::string& iChemin, const std::string& iMotif) {
    mFichiersErreurs.push_back(Json{{"fichier", iChemin}, {"motif", iMotif}});
    TRACE_AVERTISSEMENT("fichier {} en erreur avec le motif {}", iChemin, iMotif);
    ajouterACarte(TSav::en_erreur, Json{{"chemin", iChemin}});
}

void BaseControleurIncremental::dossierEnErreur(const std::string& iChemin, const std::string& iMotif) {
    mDossiersErreurs.push_back(Json{{"dossier", iChemin}, {"motif", iMotif}});
}

void BaseControleurIncremental::fichierConserve(const FichierExistant& iPrecedent) {
    traitementUniqueDesFichiers(iPrecedent, TSav::conserves);
    ajouterACarte(TSav::conserves, iPrecedent.versDict());
}

void BaseControleurIncremental::fichierExclu(const DescripteurFichier& iDescripteur) {
    traitementUniqueDesFichiers(iDescripteur, TSav::exclus);
    ajouterACarte(TSav::exclus, iDescripteur.versDict());
}

void BaseControleurIncremental::fichierIntroduit(const DescripteurFichier& iDescripteur) {
    traitementUniqueDesFichiers(iDescripteur, TSav::introduits);
    Json entree = iDescripteur.versDict();
    entree["ipr"] = increment();
    entree["ibin"] = obtenirIndexBinaireCourant();
    ajouterACarte(TSav::introduits, std::move(entree));
}

// The base class stores no contents, so its entries all carry binary 0 unless a derived class
// overrides this.
std::int64_t BaseControleurIncremental::obtenirIndexBinaireCourant() const { return 0; }

namespace {

void assertCondensatPris(const DescripteurFichier& iDescripteur) {
    // Only a controller that digests as it stores may receive a file not digested yet.
    if (iDescripteur.condensat.empty())
        throw ErreurFatale({.titre = "Fichier transmis sans condensat à un contrôleur qui ne le calcule pas.",
                            .privees = Json{{"chemin", iDescripteur.chemin}}});
}

}  // namespace

// After the check, the call goes through the virtual overload without content, so a derived class
// that overrides only that one still receives the event.
void BaseControleurIncremental::fichierIntroduit(const DescripteurFichier& iDescripteur, ContenuFichier&) {
    assertCondensatPris(iDescripteur);
    fichierIntroduit(iDescripteur);
}

void BaseControleurIncremental::fichierModifie(const DescripteurFichier& iDescripteur, ContenuFichier&,
                                               const std::string& iCondensatOrig, std::int64_t iTailleOrig) {
    assertCondensatPris(iDescripteur);
    fichierModifie(iDescripteur, iCondensatOrig, iTailleOrig);
}

void BaseControleurIncremental::fichierModifie(const DescripteurFichier& iDescripteur,
                                               const std::string& iCondensatOrig, std::int64_t iTailleOrig) {
    traitementUniqueDesFichiers(iDescripteur, TSav::modifies);
    // The entry keeps the digest and size from before and after the change, while "ipr" and "ibin"
    // point to the new content.
    Json entree{{"chemin", iDescripteur.chemin},       {"condensat_orig", iCondensatOrig},
                {"condensat_act", iDescripteur.condensat}, {"taille_orig", iTailleOrig},
                {"taille_act", iDescripteur.taille},     {"ipr", increment()},
                {"ibin", obtenirIndexBinaireCourant()}};
    if (!iDescripteur.meta.empty()) entree["meta"] = iDescripteur.meta;
    ajouterACarte(TSav::modifies, std::move(entree));
}

// The path checked and marked as processed is the old one. The entry gives both paths, as
// "chemin_act" and "chemin_orig", and takes no new "ipr" or "ibin" because nothing is stored
// again.
void BaseControleurIncremental::fichierDeplace(const FichierExistant& iPrecedent, const std::string& iNouveauChemin) {
    traitementUniqueDesFichiers(iPrecedent, TSav::deplaces);
    Json entree = iPrecedent.versDict({"chemin"});
    entree["chemin_act"] = iNouveauChemin;
    entree["chemin_orig"] = iPrecedent.chemin;
    ajouterACarte(TSav::deplaces, std::move(entree));
}

void BaseControleurIncremental::fichierDeplaceCandidat(const DescripteurFichier& iDescripteur) {
    mCandidatsDeplacement.push_back(iDescripteur);
}

void BaseControleurIncremental::fichierEfface(const FichierExistant& iPrecedent) {
    traitementUniqueDesFichiers(iPrecedent, TSav::effaces);
    ajouterACarte(TSav::effaces, iPrecedent.versDict());
}

std::set<std::string> BaseControleurIncremental::cheminsTraites() const { return mCheminsTraites; }

// Empties the list as it returns it, so a second call gives only the candidates reported since.
std::vector<DescripteurFichier> BaseControleurIncremental::extraireCandidatsDeplacement() {
    return std::exchange(mCandidatsDeplacement, {});
}

void BaseControleurIncremental::definirIncrement(std::int64_t iIncrement) { mCarte["increment"] = iIncrement; }

void BaseControleurIncremental::definirLienDelta(std::string iLienDelta) { mCarte["lien_delta"] = std::move(iLienDelta); }

Json BaseControleurIncremental::exporterCarte() const {
    // Called only for its exception, which stops the export of a map without an increment.
    increment();
    return mCarte;
}

void BaseControleurIncremental::assertTraitementOk() {}

void BaseControleurIncremental::cloturer() {}

std::int64_t BaseControleurIncremental::increment() const {
    auto it = mCarte.find("increment");
    if (it == mCarte.end())
        throw ErreurTraitement({.titre = "Incrément de la carte non défini",
                                .details = "L'incrément de la nouvelle carte doit être défini avant son usage."});
    return it->get<std::int64_t>();
}

void BaseControleurIncremental::ajouterACarte(TransitionsSauvegarde iCategorie, Json iEntree) {
    mCarte[std::string(valeur(iCategorie))].push_back(std::move(iEntree));
}

}  // namespace olvex
