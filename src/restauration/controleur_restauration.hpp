#pragma once
// The controller of one restored binary: what the verifications found irregular, by category of
// the backup map, and whether the consumer ended its work normally. The consumer thread writes
// both; the producer reads the termination flag while the consumer runs and the report after.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commun/codec.hpp"
#include "restauration/erreurs_restauration.hpp"
#include "sauvegarde/descripteur_fichier.hpp"

namespace olvex {

class ControleurRestauration {
public:
    ControleurRestauration(bool iVerifierDeplacesEffaces, bool iVerifierConserves, bool iVerifierExtraits);

    bool verifierDeplaces() const { return mVerifierDeplacesEffaces; }
    bool verifierEffaces() const { return mVerifierDeplacesEffaces; }
    bool verifierConserves() const { return mVerifierConserves; }
    bool verifierIntroduits() const { return mVerifierExtraits; }
    bool verifierModif() const { return mVerifierExtraits; }
    bool uneVerificationActive() const { return mVerifierDeplacesEffaces || mVerifierConserves || mVerifierExtraits; }

    // Each records a copy of the map entry with "condensat_calc" and returns whether the caller
    // skips the entry.
    bool sigCondensatDiffDep(const Json& iEntree, const std::string& iCondensat);
    bool sigCondensatDiffEff(const Json& iEntree, const std::string& iCondensat);
    bool sigCondensatDiffConserv(const Json& iEntree, const std::string& iCondensat);
    bool sigCondensatDiffMod(const Json& iEntree, const std::string& iCondensat);
    bool sigIntroduitDejaExist(const Json& iEntree, const std::string& iCondensat);
    bool sigDeplacePlusPresent(const Json& iEntree);
    bool sigEffacePlusPresent(const Json& iEntree);
    bool sigModifiePlusPresent(const Json& iEntree);
    bool sigConservPlusPresent(const Json& iEntree);
    // A member the map does not know: raises "Fichier {name} inconnu présent dans l'archive.".
    [[noreturn]] void sigFichierArchivePasDansCarte(std::string_view iMembre);

    // {category: [entries found irregular]} for every category of the map.
    Json rapportErreurs() const;

    // A file that may not have been restored correctly (lost with segments that could not be
    // obtained, or found different from the backup by a verification); the restore went on.
    void consignerErreurFichier(ErreurRestFichier iFichier);
    std::vector<ErreurRestFichier> erreursFichiers() const;

    void enregistrerTerminaisonNormale() { mTerminaisonNormale = true; }
    bool terminaisonNormale() const { return mTerminaisonNormale; }

private:
    bool signaler(TransitionsSauvegarde iCategorie, const Json& iEntree, const std::optional<std::string>& iCondensat,
                  bool iIgnorer);

    const bool mVerifierDeplacesEffaces;
    const bool mVerifierConserves;
    const bool mVerifierExtraits;
    mutable std::mutex mVerrou;
    Json mRapport;
    std::vector<ErreurRestFichier> mPerdus;
    std::atomic<bool> mTerminaisonNormale{false};
};

}  // namespace olvex
