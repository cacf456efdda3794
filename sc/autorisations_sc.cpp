/*
 * Issues the signed orders that let a block be stored on its targets or fetched from a holder, and
 * checks the proofs of storage that targets sign. Both kinds of order go through autorisation,
 * which signs with the server's own key, whereas a proof is checked with the public key of its
 * issuer's certificate. Condensat and size travel as claims in orders and proofs alike, so that a
 * proof can be matched to a block.
 */
#include "autorisations_sc.hpp"

#include "commun/probleme.hpp"
#include "crypto/certificats.hpp"
#include "crypto/jeton.hpp"
#include "crypto/jeton_verification.hpp"
#include "reseau/routes.hpp"
#include "partages_sc.hpp"

namespace olvex::sc {
namespace {

// The server is the issuer, the targets in iCibles are the recipients and iService is the one
// resource granted, so an order to read does not double as an order to store.
std::string autorisation(const ServeurGenerique& iServeur, AccesServeurStockage iService,
                         const std::vector<std::string>& iCibles, std::int64_t iValidite, Json iRevendications) {
    std::vector<TexteJeton> destinataires(iCibles.begin(), iCibles.end());
    return construireJeton(iServeur.accClePrvServeur(), TexteJeton(iServeur.accNom()), Role::authoriteStockage,
                           DestinataireJeton(std::move(destinataires)), ressourcesJeton({iService}), iValidite,
                           iRevendications);
}

}  // namespace

// One token names the primary and its alternatives, so falling back to a spare needs no new order.
// Unlike a read order, it also carries the allocation group.
std::string autorisationStockage(const ServeurGenerique& iServeur, const std::string& iCondensat, std::int64_t iTaille,
                                 const std::string& iGroupe, const std::string& iCompte,
                                 const std::vector<std::string>& iCibles) {
    return autorisation(iServeur, AccesServeurStockage::stockerBloc, iCibles, kValiditeAutorisationStockage,
                        Json{{CleJetons::condensatBloc, iCondensat},
                             {CleJetons::tailleBloc, iTaille},
                             {CleJetons::groupeAlloc, iGroupe},
                             {CleJetons::delegue, iCompte}});
}

// Addressed to one holder: a copy on another target needs its own order.
std::string autorisationLecture(const ServeurGenerique& iServeur, const std::string& iCondensat, std::int64_t iTaille,
                                const std::string& iCompte, const std::string& iCible) {
    return autorisation(iServeur, AccesServeurStockage::obtenirBloc, {iCible}, kValiditeAutorisationLecture,
                        Json{{CleJetons::condensatBloc, iCondensat},
                             {CleJetons::tailleBloc, iTaille},
                             {CleJetons::delegue, iCompte}});
}

PreuveVerifiee verifierPreuve(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, const std::string& iPreuve,
                              const std::string& iCompte) {
    // The issuer only selects the key; the signature then proves it.
    assertPresenceEtTailleJeton(iPreuve);
    // A missing issuer becomes a null value, which is not a string, so it ends in the same refusal
    // as an unknown target.
    const auto emetteur = decodageSansVerification(iPreuve).value(std::string(CleJetons::performateur), Json());
    const auto cert = emetteur.is_string() ? certificatPartage(ioMagasin, emetteur.get<std::string>()) : std::nullopt;
    if (!cert)
        throw ErreurSecurite({.titre = "Preuve de stockage non conforme au segment",
                              .details = "La preuve n'a pas été émise par une cible de stockage connue.",
                              .publiques = Json{{"iss", emetteur}},
                              .specialisation = CodeErreur::telPreuveMauvaisPerf});
    // Expiry is left out of the check, so a proof may still be presented after its validity has
    // ended.
    const auto revendications = verifierJetonDelegue(
        iPreuve, iServeur.accNom(), nullptr, {TexteJeton(Role::cibleStockage)},
        {TexteJeton(RessourcesJetons::preuve_stockage)}, kDefautAlgosVerif, Certificats::clePubliqueSujet(*cert),
        OptionsVerifJeton{.verifierExpiration = false}, iCompte);
    const auto condensat = revendications.find(CleJetons::condensatBloc);
    const auto taille = revendications.find(CleJetons::tailleBloc);
    // Neither claim is assumed to be present, and is_number_unsigned also refuses a negative or
    // fractional size.
    if (condensat == revendications.end() || !condensat->is_string() || taille == revendications.end() ||
        !taille->is_number_unsigned())
        throw ErreurSecurite({.titre = "Preuve de stockage incomplète",
                              .details = "La preuve doit indiquer le condensat et la taille du bloc stocké.",
                              .specialisation = CodeErreur::authJetonAutreErreur});
    // The values are returned as the proof states them; comparing them with the expected block is
    // left to the caller.
    return {.cible = revendications.at(CleJetons::performateur).get<std::string>(),
            .condensat = condensat->get<std::string>(),
            .taille = taille->get<std::int64_t>()};
}

}  // namespace olvex::sc
