/*
 * Carries out the block commands received over the WebSocket. Each service takes its parameters
 * from the message's JSON, while block contents travel as binary blobs beside it. Storing,
 * fetching, verifying and deleting work on this target's own storage interface. Correcting a loss
 * works on other targets instead: it downloads the segment's blocks, rebuilds the lost one from
 * those that arrived, and offers it to the candidate targets in turn until one returns a proof of
 * storage.
 */
#include "cible/services_blocs_ws.hpp"

#include "cible/services_blocs_http.hpp"
#include "cible/telechargement_blocs.hpp"
#include "commun/traces.hpp"
#include "crypto/condensat.hpp"
#include "crypto/jeton.hpp"
#include "reseau/client_http.hpp"
#include "sauvegarde/reconstitution_segment.hpp"

namespace olvex {
namespace {

// Without a second argument the answer carries JSON alone.
MessageWs resultat(Json iJson, std::vector<Octets> iBlobs = {}) { return MessageWs{std::move(iJson), std::move(iBlobs)}; }

}  // namespace

ServiceWSStockerBloc::ServiceWSStockerBloc(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::wsStockerBloc, std::string("schema_req_ws_stocker_bloc.json"),
                     std::string("schema_rep_ws_stocker_bloc.json")) {}

MessageWs ServiceWSStockerBloc::executer(MessageWs iParams, const std::string&, const std::string&) {
    // Exactly one non-empty blob is accepted: none, two, or a single empty one are all refused
    // before the storage is touched.
    if (iParams.blobs.size() != 1 || iParams.blobs.front().empty())
        throw ErreurTraitement({.titre = "La requête de stockage doit porter le bloc comme unique binaire.",
                                .privees = Json{{"nb_blobs", iParams.blobs.size()}}});
    const auto& bloc = iParams.blobs.front();
    const auto stockage = mServeurStockage.assertInterfaceStockage();
    // The digest is computed here from the received bytes, and the caller learns it through the
    // proof.
    const auto condensat = CondensatDonnees.condensatTxt(bloc);
    try {
        stockage->stockerBloc(condensat, bloc, iParams.json.at("groupe_allocation").get<std::string>());
    } catch (const CollisionIdentifiant& e) {
        TRACE_AVERTISSEMENT("Collision de somme de contrôle : {}. Poursuite comme si le bloc avait été stocké.",
                            e.accTitre());
    }
    const auto config = mServeurStockage.accConfig();
    // The proof is made out for the "originateur" of the request, where the HTTP store service
    // takes that name from its token.
    return resultat(Json{{"preuve", construirePreuve(condensat, bloc.size(), mServeurStockage.accClePrvServeur(),
                                                     mServeurStockage.accNom(), config->texte(P::idSC),
                                                     RessourcesJetons::preuve_stockage,
                                                     iParams.json.at("originateur").get<std::string>(),
                                                     kValiditePreuveStockage)}});
}

// The final argument announces that the answer returns blobs; the block is its whole content, so
// no answer schema is named.
ServiceWSObtenirBloc::ServiceWSObtenirBloc(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::wsObtenirBloc, std::string("schema_req_ws_obtenir_bloc.json"), {},
                     true) {}

MessageWs ServiceWSObtenirBloc::executer(MessageWs iParams, const std::string&, const std::string&) {
    const auto stockage = mServeurStockage.assertInterfaceStockage();
    std::vector<Octets> blobs;
    blobs.push_back(stockage->obtenirBloc(iParams.json.at("condensat").get<std::string>()));
    // The JSON part is null and the block is the single blob.
    return resultat(nullptr, std::move(blobs));
}

ServiceWSVerifierBloc::ServiceWSVerifierBloc(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::wsVerifierBloc, std::string("schema_req_ws_verifier_bloc.json"),
                     std::string("schema_rep_ws_verifier_bloc.json")) {}

// Reads the block back and hashes it again. A block that cannot be read and one whose digest
// differs both answer blocValide false, with the reason of a failed read left in the traces. A
// missing storage interface or parameter is outside the try and still surfaces as an error.
MessageWs ServiceWSVerifierBloc::executer(MessageWs iParams, const std::string&, const std::string&) {
    const auto stockage = mServeurStockage.assertInterfaceStockage();
    const auto condensat = iParams.json.at("condensat").get<std::string>();
    bool valide = false;
    try {
        valide = CondensatDonnees.condensatTxt(stockage->obtenirBloc(condensat)) == condensat;
    } catch (const Probleme& e) {
        TRACE_ERREUR("Erreur de vérification du bloc {}. {}", condensat, e.versLog());
    } catch (const std::exception& e) {
        TRACE_ERREUR("Erreur de vérification du bloc {}. {}", condensat, e.what());
    }
    return resultat(Json{{"blocValide", valide}});
}

ServiceWSSupprimerBlocs::ServiceWSSupprimerBlocs(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::wsSupprimerBlocs, std::string("schema_req_ws_supprimer_blocs.json"),
                     std::string("schema_rep_ws_supprimer_blocs.json")) {}

MessageWs ServiceWSSupprimerBlocs::executer(MessageWs iParams, const std::string&, const std::string&) {
    const auto stockage = mServeurStockage.assertInterfaceStockage();
    // Deletion can succeed in part, so the answer carries both lists, the deleted blocks and the
    // failures.
    auto [supprimes, echecs] = stockage->supprimerBlocs(iParams.json.at("blocs").get<std::vector<std::string>>());
    // Each error text is cut by characters, not bytes, to keep the answer small: one of 3000
    // characters keeps its first 1024.
    for (auto& echec : echecs) echec["exp"] = debutTexte(echec.at("exp").get<std::string>(), kLongueurMaxExpSuppression);
    return resultat(Json{{"succes", supprimes}, {"echecs", echecs}});
}

ServiceCorrigerPerteBloc::ServiceCorrigerPerteBloc(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::corrigerPerteBloc,
                     std::string("schema_req_ws_corriger_perte_bloc.json"),
                     std::string("schema_rep_ws_corriger_perte_bloc.json")) {}

MessageWs ServiceCorrigerPerteBloc::executer(MessageWs iParams, const std::string&, const std::string&) {
    const auto& segment = iParams.json.at("segment");
    const auto& ordre = iParams.json.at("bloc_a_corriger");
    const auto condensat = ordre.at("condensat").get<std::string>();
    const auto index = ordre.at("index").get<std::size_t>();
    const auto& blocs = segment.at("blocs");
    TRACE_INFO("Correction de la perte du bloc '{}', d'index {} dans son segment.", condensat, index);
    // Checked before any download: in a segment of 5 blocks the last valid index is 4, and 5 is
    // refused.
    if (index >= blocs.size())
        throw ErreurEntree({.titre = "L'index du bloc à corriger dépasse le nombre de blocs du segment.",
                            .publiques = Json{{"index", index}, {"nb_blocs", blocs.size()}}});

    // One certificate serves both the downloads and the later store calls, so its absence stops
    // the correction before any network traffic.
    const auto certificat = certificatAutorite();
    // Each result holds either the block's bytes or the exception that prevented its download, so
    // one unreachable target does not end the whole call.
    auto telecharges = telechargerBlocs(blocs, certificat);
    // Results are matched to blocks by position alone, so a different count would make every index
    // below unreliable.
    if (telecharges.size() != blocs.size())
        throw ErreurTraitement({.titre = "Le téléchargement a retourné un nombre de bloc différent de ce qui était attendu",
                                .privees = Json{{"nb_retourné", telecharges.size()}, {"nombre_attendu", blocs.size()}}});
    std::vector<std::optional<Octets>> recus;
    recus.reserve(telecharges.size());
    // Failed downloads become empty slots instead of being dropped: if block 1 of 3 fails, recus
    // holds bytes, nothing, bytes, and block 2 keeps its index for the reconstruction.
    for (std::size_t i = 0; i < telecharges.size(); ++i) {
        if (auto* octets = std::get_if<Octets>(&telecharges[i])) {
            recus.emplace_back(std::move(*octets));
            continue;
        }
        try {
            // An exception_ptr cannot be inspected directly; rethrowing it here is how its message
            // reaches the trace.
            std::rethrow_exception(std::get<std::exception_ptr>(telecharges[i]));
        } catch (const std::exception& e) {
            TRACE_AVERTISSEMENT("Bloc {} du segment indisponible pour la correction : {}", i, e.what());
        }
        recus.emplace_back(std::nullopt);
    }
    const auto encodage = reconstructionBloc(recus, segment);
    // The index that names the lost block in the segment also selects it in the rebuilt encoding.
    const auto bloc = encodage.bloc(index);

    // Candidates are tried in the order received and the first success ends the method. A failure
    // is traced and the next candidate is tried.
    for (const auto& candidate : ordre.at("cibles_autorisees")) {
        const auto idCible = candidate.at("id").get<std::string>();
        TRACE_INFO("Tentative de stockage du bloc corrigé '{}' sur la cible '{}'.", condensat, idCible);
        try {
            // The same authorisation serves every candidate. The receiving store service compares
            // digest and size with that token's claims, so a block rebuilt wrongly is refused
            // there and counts as a failed attempt.
            const auto reponse = std::get<Json>(appelSecurise(
                urlCible(candidate.at("adresse").get<std::string>(), candidate.at("port_stockage")),
                AccesServeurStockage::stockerBloc, TypeReponse::dictionnaire,
                {.bloc = bloc,
                 .jetonSecurite = ordre.at("autorisation").get<std::string>(),
                 .certAC = certificat,
                 .nomCertDest = idCible}));
            // Reading the proof inside the try means that an answer without one also counts as a
            // failure and moves on to the next candidate.
            const auto preuve = reponse.at("preuve").get<std::string>();
            // The proof is a signed token: it stays out of the traces.
            TRACE_INFO("Succès du stockage du bloc corrigé '{}' sur la cible '{}'.", condensat, idCible);
            return resultat(Json{{"preuve_stockage", preuve}});
        } catch (const Probleme& e) {
            TRACE_AVERTISSEMENT("Échec du stockage du bloc corrigé '{}' sur la cible '{}' : {}", condensat, idCible,
                                e.versLog());
        } catch (const std::exception& e) {
            TRACE_AVERTISSEMENT("Échec du stockage du bloc corrigé '{}' sur la cible '{}' : {}", condensat, idCible,
                                e.what());
        }
    }
    // Reached when every candidate has failed or when the list was empty; the individual causes
    // are in the traces.
    throw ErreurTraitement({.titre = "Échec du stockage sur toutes les cibles candidates."});
}

}  // namespace olvex
