#include "restauration/controleur_restauration.hpp"

#include "commun/probleme.hpp"

namespace olvex {

ControleurRestauration::ControleurRestauration(bool iVerifierDeplacesEffaces, bool iVerifierConserves,
                                               bool iVerifierExtraits)
    : mVerifierDeplacesEffaces(iVerifierDeplacesEffaces),
      mVerifierConserves(iVerifierConserves),
      mVerifierExtraits(iVerifierExtraits),
      mRapport(Json::object()) {
    // Each category starts with an empty array, so an empty list means nothing was signalled for
    // it.
    for (const auto categorie : kToutesTransitions) mRapport[std::string(valeur(categorie))] = Json::array();
}

bool ControleurRestauration::signaler(TransitionsSauvegarde iCategorie, const Json& iEntree,
                                      const std::optional<std::string>& iCondensat, bool iIgnorer) {
    // The caller's entry stays untouched, and copying before the lock keeps the mutex held only
    // for the append.
    Json copie = iEntree;
    // The PlusPresent signals have no digest to give, so their entries carry a JSON null here.
    copie["condensat_calc"] = iCondensat ? Json(*iCondensat) : Json(nullptr);
    const std::lock_guard verrou(mVerrou);
    mRapport[std::string(valeur(iCategorie))].push_back(std::move(copie));
    return iIgnorer;
}

bool ControleurRestauration::sigCondensatDiffDep(const Json& iEntree, const std::string& iCondensat) {
    return signaler(TSav::deplaces, iEntree, iCondensat, true);
}
bool ControleurRestauration::sigCondensatDiffEff(const Json& iEntree, const std::string& iCondensat) {
    return signaler(TSav::effaces, iEntree, iCondensat, true);
}
bool ControleurRestauration::sigCondensatDiffConserv(const Json& iEntree, const std::string& iCondensat) {
    return signaler(TSav::conserves, iEntree, iCondensat, true);
}
bool ControleurRestauration::sigCondensatDiffMod(const Json& iEntree, const std::string& iCondensat) {
    return signaler(TSav::modifies, iEntree, iCondensat, true);
}
bool ControleurRestauration::sigIntroduitDejaExist(const Json& iEntree, const std::string& iCondensat) {
    return signaler(TSav::introduits, iEntree, iCondensat, true);
}
bool ControleurRestauration::sigDeplacePlusPresent(const Json& iEntree) {
    return signaler(TSav::deplaces, iEntree, std::nullopt, true);
}
bool ControleurRestauration::sigEffacePlusPresent(const Json& iEntree) {
    return signaler(TSav::effaces, iEntree, std::nullopt, true);
}
// The only signal that answers false: the entry is recorded as missing, but the caller is not told
// to skip it.
bool ControleurRestauration::sigModifiePlusPresent(const Json& iEntree) {
    return signaler(TSav::modifies, iEntree, std::nullopt, false);
}
bool ControleurRestauration::sigConservPlusPresent(const Json& iEntree) {
    return signaler(TSav::conserves, iEntree, std::nullopt, true);
}

void ControleurRestauration::sigFichierArchivePasDansCarte(std::string_view iMembre) {
    throw ErreurTraitement({.titre = "Fichier " + std::string(iMembre) + " inconnu présent dans l'archive.",
                            .publiques = Json{{"fichier", iMembre}}});
}

// Hands out a copy made under the lock, so later signals do not alter a report already taken.
Json ControleurRestauration::rapportErreurs() const {
    const std::lock_guard verrou(mVerrou);
    return mRapport;
}

void ControleurRestauration::consignerErreurFichier(ErreurRestFichier iFichier) {
    const std::lock_guard verrou(mVerrou);
    mPerdus.push_back(std::move(iFichier));
}

std::vector<ErreurRestFichier> ControleurRestauration::erreursFichiers() const {
    const std::lock_guard verrou(mVerrou);
    return mPerdus;
}

}  // namespace olvex
