/*
 * Creates and loads the key pair that signs administration tokens. assurerCleAdministration puts
 * the public half in the store's signature registry and the private half in the data folder.
 * chargerCleAdministration only reads the file back, so it fails on a folder where no pair was
 * made.
 */
#include "cle_administration_sc.hpp"

#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "commun/traces.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/registre_signatures.hpp"
#include "identite_sc.hpp"

namespace olvex::sc {

void assurerCleAdministration(MagasinSC& ioMagasin, const std::filesystem::path& iDossier) {
    const auto chemin = iDossier / kFichierCleAdministration;
    RegistreSignatures registre(ioMagasin.base());
    const TexteJeton role(Role::administrateur);
    // One missing half leads to a whole new pair, since a private key cannot be rebuilt from its
    // public half.
    if (std::filesystem::is_regular_file(chemin) && registre.accClePublique(PerformateursSM::AD, role)) return;
    const auto couple = genererCleAsymetrique();
    // Written under a temporary name first: a key file always has its public half registered.
    const auto temporaire = iDossier / (std::string(kFichierCleAdministration) + ".tmp");
    // Clears what a run interrupted before the rename may have left; an absent file is no error
    // here.
    std::filesystem::remove(temporaire);
    ecrirePrive(temporaire, couple.privee);
    registre.enregisterCoupleSignature(PerformateursSM::AD, role, std::nullopt, couple.publique);
    // Renaming inside one folder swaps the key file in a single step, so a reader does not meet a
    // half-written key.
    std::filesystem::rename(temporaire, chemin);
    TRACE_INFO("Clé d'administration créée dans le dossier du serveur central.");
}

std::string chargerCleAdministration(const std::filesystem::path& iDossier) {
    const auto chemin = iDossier / kFichierCleAdministration;
    if (!std::filesystem::is_regular_file(chemin))
        throw ErreurConfiguration({.titre = "Clé d'administration introuvable",
                                   .details = "Le dossier du serveur central n'a pas de clé d'administration : lancez "
                                              "une fois « olvex-sc serveur » pour la créer.",
                                   .publiques = Json{{"dossier", iDossier.string()}},
                                   .specialisation = CodeErreur::fichierInexistant});
    return lire(chemin);
}

}  // namespace olvex::sc
