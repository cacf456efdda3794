/*
 * Answers the HTTP requests that store, fetch and list blocks or prove the target's identity. The
 * request body's JSON is ignored throughout: what a call may do comes from the claims of its
 * token, passed in as iRevendications. Storing checks the received bytes against those claims
 * first, then writes them, and signs a proof last, so a refused block leaves neither data nor
 * proof. The three block services reach the disk through the server's storage interface, while the
 * identity service needs the server's key and name but no storage.
 */
#include "cible/services_blocs_http.hpp"

#include "commun/traces.hpp"
#include "crypto/condensat.hpp"
#include "crypto/jeton.hpp"
#include "reseau/routes.hpp"

namespace olvex {
namespace {

const std::vector<TexteJeton> kRolesAutorite{Role::authoriteStockage};

// A claim the authority must have put in a store order; without it nothing is written.
const Json& revendicationRequise(const Json& iRevendications, std::string_view iCle, bool (Json::*iType)() const) {
    // The result refers into iRevendications, so it must not outlive that object. iType is the
    // predicate the value must satisfy, such as is_string; an absent claim and one of the wrong
    // type give the same error, which names the claim.
    const auto valeur = iRevendications.find(iCle);
    if (valeur == iRevendications.end() || !((*valeur).*iType)())
        throw ErreurTraitement({.titre = "Autorisation de stockage incomplète",
                                .details = "Le jeton ne porte pas toutes les indications nécessaires au stockage.",
                                .publiques = Json{{"revendication", iCle}}});
    return *valeur;
}

// Unlike revendicationRequise, an absent or non-text claim does not throw here; the caller
// receives an empty text and has to deal with it.
std::string texteOuVide(const Json& iRevendications, std::string_view iCle) {
    const auto valeur = iRevendications.find(iCle);
    return valeur != iRevendications.end() && valeur->is_string() ? valeur->get<std::string>() : std::string();
}

}  // namespace

// The service keeps a reference to the server, which must therefore outlive it.
ServiceStockerBloc::ServiceStockerBloc(ServeurGenerique& ioServeur)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurStockage::stockerBloc)), "POST", true, ioServeur, std::nullopt,
                           kRolesAutorite, std::string("schema_rep_stocker_bloc.json")),
      mServeurStockage(serveurAvecStockage(ioServeur)) {}

ResultatService ServiceStockerBloc::_executer(const Json&, const std::string&, const std::string&,
                                              const Json& iRevendications, const Configuration& iConfig) {
    const auto bloc = mServeur.assertChargeBinaire("Bloc");
    // The required claims are read before any hashing or writing, so an incomplete token stops the
    // call here.
    const auto& tailleJeton = revendicationRequise(iRevendications, CleJetons::tailleBloc, &Json::is_number_integer);
    const auto groupe = revendicationRequise(iRevendications, CleJetons::groupeAlloc, &Json::is_string).get<std::string>();
    const auto delegue = revendicationRequise(iRevendications, CleJetons::delegue, &Json::is_string).get<std::string>();

    TRACE_DEBUG("Vérification du bloc reçu par rapport à l'autorisation du jeton.");
    // The digest is computed from the bytes received and compared with the claim; the same
    // computed value then names the block in storage and in the proof.
    const auto condensat = CondensatDonnees.condensatTxt(bloc);
    const auto condensatJeton = texteOuVide(iRevendications, CleJetons::condensatBloc);
    if (condensat != condensatJeton)
        throw ErreurSecurite({.titre = "Échec de la vérification du condensat du bloc envoyé",
                              .details = "Le condensat du bloc doit correspondre à l'autorisation de l'autorité de "
                                         "stockage.",
                              .privees = Json{{"condensat_bloc", condensat},
                                              {"condensat_jeton", condensatJeton},
                                              {"cle_cond_jeton", CleJetons::condensatBloc}}});
    // The unsigned test comes first because a claim of -1 is an integer and passes
    // revendicationRequise, yet converting it to uint64_t would yield a huge number instead of an
    // error.
    if (!tailleJeton.is_number_unsigned() || tailleJeton.get<std::uint64_t>() != bloc.size())
        throw ErreurSecurite({.titre = "La taille du bloc n'est pas cohérente avec l'indication du jeton",
                              .publiques = Json{{CleJetons::tailleBloc, tailleJeton}, {"taille_binaire", bloc.size()}},
                              .specialisation = CodeErreur::cibleTailleBlocInvalide});

    const auto stockage = mServeurStockage.assertInterfaceStockage();
    try {
        // A digest collision is absorbed and the proof is still issued. Any other exception leaves
        // the method before a proof is signed.
        stockage->stockerBloc(condensat, bloc, groupe);
    } catch (const CollisionIdentifiant& e) {
        TRACE_AVERTISSEMENT("Collision de somme de contrôle : {}. Poursuite comme si le bloc avait été stocké.",
                            e.accTitre());
    }
    // The proof binds the digest and size to this target's key and name, and is made out for the
    // delegate named in the token.
    return Json{{"preuve", construirePreuve(condensat, bloc.size(), mServeur.accClePrvServeur(), mServeur.accNom(),
                                            iConfig.texte("idSC"), RessourcesJetons::preuve_stockage, delegue,
                                            kValiditePreuveStockage)}};
}

// No answer schema is given, since the reply is the raw block and not JSON.
ServiceObtenirBloc::ServiceObtenirBloc(ServeurGenerique& ioServeur)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurStockage::obtenirBloc)), "POST", true, ioServeur, std::nullopt,
                           kRolesAutorite, {}),
      mServeurStockage(serveurAvecStockage(ioServeur)) {}

ResultatService ServiceObtenirBloc::_executer(const Json&, const std::string&, const std::string&,
                                              const Json& iRevendications, const Configuration&) {
    // The digest comes from the token, so the request itself has no way to name another block.
    return reponseBinaire(
        mServeurStockage.assertInterfaceStockage()->obtenirBlocTexte(texteOuVide(iRevendications, CleJetons::condensatBloc)));
}

ServiceListerBlocs::ServiceListerBlocs(ServeurGenerique& ioServeur)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurStockage::listerBlocs)), "POST", true, ioServeur, std::nullopt,
                           kRolesAutorite, std::string("schema_rep_lister_blocs.json")),
      mServeurStockage(serveurAvecStockage(ioServeur)) {}

ResultatService ServiceListerBlocs::_executer(const Json&, const std::string&, const std::string&, const Json&,
                                              const Configuration&) {
    return mServeurStockage.assertInterfaceStockage()->listerBlocs();
}

ServiceID::ServiceID(ServeurGenerique& ioServeur)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurStockage::id)), "POST", true, ioServeur, std::nullopt, kRolesAutorite,
                           std::string("schema_rep_id.json")) {}

ResultatService ServiceID::_executer(const Json&, const std::string&, const std::string&, const Json&,
                                     const Configuration& iConfig) {
    // Made out for the idSC of the configuration and valid for 60 seconds, against 259200 for a
    // storage proof: it shows who the target is now, not a lasting fact.
    return Json{{"jeton", construireJeton(mServeur.accClePrvServeur(), mServeur.accNom(), Role::cibleStockage,
                                          TexteJeton(iConfig.texte("idSC")),
                                          {TexteJeton(RessourcesJetons::preuve_idendite)},
                                          kValiditePreuveIdentite)}};
}

}  // namespace olvex
