/*
 * Finds, reads and checks the auto-configuration document that can supply a linking code. The path
 * is resolved first, then the file is read within its size limit, checked against its grammar, and
 * only then searched for its code. An absent file or a refused code yields nothing, so the caller
 * can go on without the document, while a file that is unreadable or malformed raises an error.
 */
#include "liaison/auto_liaison.hpp"

#include "commun/dossiers.hpp"
#include "commun/dossiers_fichiers.hpp"
#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "commun/traces.hpp"
#include "crypto/jeton_verification.hpp"
#include "reseau/registre_grammaires.hpp"

namespace olvex {

std::vector<std::filesystem::path> dossiersGrammairesLiaison() {
    auto oDossiers = dossiersGrammairesCommuns();
    oDossiers.push_back(cheminVersRacine() / "Lier_Agent" / "Grammaires");
    return oDossiers;
}

std::optional<Json> chargerAutoLiaison(const std::filesystem::path& iChemin) {
    // Tested first because an empty path also counts as relative and would be resolved to the
    // configuration folder itself.
    if (iChemin.empty()) {
        TRACE_INFO("L'autoconfiguration est désactivée par un chemin d'autoconf vide.");
        return std::nullopt;
    }
    auto chemin = iChemin;
    if (chemin.is_relative()) {
        chemin = Dossiers::configuration() / iChemin;
        TRACE_INFO("Chemin d'autoconf relatif {} résolu en {}.", iChemin.string(), chemin.string());
    }
    if (!std::filesystem::is_regular_file(chemin)) {
        TRACE_INFO("Pas de fichier d'autoconf en {}.", chemin.string());
        return std::nullopt;
    }
    Json oDocument = Codec::decoder(verifierEtLire(chemin, "t", kTailleMaxAutoLiaison));
    RegistreGrammairesOpt::verificationSimplifiee(oDocument, dossiersGrammairesLiaison(), kGrammaireAutoLiaison);
    if (oDocument["type"] == kTypeJetonUtilisateur) {
        try {
            // Of these four checks only expiry is turned on. The signature is not verified here,
            // so a document that gets through says nothing about who issued its code.
            verifierJetonVorlane(codeAutoLiaison(oDocument), "", nullptr, {TexteJeton(Role::utilisateur)}, {},
                                 kDefautAlgosVerif, std::nullopt,
                                 {.verifierSignature = false, .verifierDestinataire = false, .verifierExpiration = true,
                                  .verifierDateEmission = false});
        } catch (const Probleme& e) {
            // Only a failed check of the code is caught; reading and grammar errors arise before
            // the `try` and reach the caller.
            TRACE_ERREUR("Une exception a eu lieu lors de la vérification du jeton d'autoconf. L'autoconf ne sera pas "
                         "utilisée. {}",
                         e.versLog());
            return std::nullopt;
        }
    }
    return oDocument;
}

std::string codeAutoLiaison(const Json& iDocument) { return iDocument.at("meta").at("jeton").get<std::string>(); }

}  // namespace olvex
