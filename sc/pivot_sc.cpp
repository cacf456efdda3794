#include "pivot_sc.hpp"

#include <future>
#include <set>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "crypto/condensat.hpp"
#include "reseau/client_http.hpp"
#include "reseau/routes.hpp"
#include "reseau/serveur_requete.hpp"
#include "sauvegarde/code_effacement.hpp"
#include "sauvegarde/segment.hpp"
#include "allocation_sc.hpp"
#include "autorisations_sc.hpp"
#include "composition_sc.hpp"
#include "serveur_sc.hpp"
#include "services_sc.hpp"

namespace olvex::sc {
namespace {

const std::vector<TexteJeton> kRolesAgent{TexteJeton(Role::cibleStockage)};

std::string url(std::string iAdresse, std::int64_t iPort) {
    // An IPv6 literal contains colons, which would be confused with the port separator, so it goes
    // in brackets; names and IPv4 addresses pass unchanged.
    if (iAdresse.find(':') != std::string::npos) iAdresse = "[" + iAdresse + "]";
    return "https://" + iAdresse + ":" + std::to_string(iPort);
}

// Over the target's connection to the server; a target that is not connected at that moment
// may still take the block on its HTTPS listener, with the block's storage order.
std::string preuveDeCible(ServeurGenerique& ioServeur, const CibleAllouee& iCible, const AllocationBloc& iBloc,
                          VueOctets iOctets, const std::string& iGroupe, const std::string& iCompte) {
    try {
        // The block is copied into the message, so the caller's view is still intact if the HTTPS
        // attempt below has to send it.
        return ciblesDuServeur(ioServeur)
            .appeler(iCible.id, valeur(AccesServeurStockage::wsStockerBloc),
                     Json{{"groupe_allocation", iGroupe}, {"originateur", iCompte}},
                     {Octets(iOctets.begin(), iOctets.end())}, kDelaiStockageBlocPivot)
            .json.at("preuve")
            .get<std::string>();
    } catch (const DestinataireWSNonConnecte&) {
        // Only a target that is not connected falls through to HTTPS. Other failures leave the
        // function, and stockerSurCible turns them into an empty result.
        TRACE_INFO("La cible {} n'est pas connectée au serveur : le bloc {} lui est envoyé par HTTPS.", iCible.id,
                   iBloc.condensat);
    }
    // The URL holds only an address and a port, so the target's id is passed as the certificate
    // name. One attempt is requested because relayerSegment has its own fallback, the block's
    // other targets.
    const auto reponse = std::get<Json>(
        appelSecurise(url(iCible.adresse, iCible.port), AccesServeurStockage::stockerBloc, TypeReponse::dictionnaire,
                      {.bloc = iOctets,
                       .jetonSecurite = iBloc.autorisation,
                       .certAC = ioServeur.accRegistreSignatures().accCert(PerformateursSM::AC, Role::authoriteStockage),
                       .echeance = kDelaiStockageBlocPivot,
                       .nEssais = 1,
                       .nomCertDest = iCible.id}));
    return reponse.at("preuve").get<std::string>();
}

// Over the target's connection to the server, or from its HTTPS listener with the block's
// fetch order when it is not connected at that moment.
Octets blocDeCible(ServeurGenerique& ioServeur, const Json& iBloc, const std::optional<std::string>& iCertAC) {
    const auto cible = iBloc.at("id_cible").get<std::string>();
    try {
        auto reponse = ciblesDuServeur(ioServeur).appeler(cible, valeur(AccesServeurStockage::wsObtenirBloc),
                                                          Json{{"condensat", iBloc.at("condensat")}}, {},
                                                          kDelaiLectureBlocPivot);
        // Exactly one attachment is required before front() is used, which would be undefined on
        // an empty list.
        if (reponse.blobs.size() != 1)
            throw ErreurTraitement({.titre = "La cible n'a pas renvoyé le bloc demandé",
                                    .publiques = Json{{"cible", cible}, {"pieces_jointes", reponse.blobs.size()}}});
        return std::move(reponse.blobs.front());
    } catch (const DestinataireWSNonConnecte&) {
        TRACE_INFO("La cible {} n'est pas connectée au serveur : le bloc {} lui est demandé par HTTPS.", cible,
                   iBloc["condensat"].get<std::string>());
    }
    // The address, port and fetch order are read only on this path; at() throws if the segment's
    // description lacks one of them.
    return std::get<Octets>(appelSecurise(
        url(iBloc.at("adresse").get<std::string>(), iBloc.at("port_stockage").get<std::int64_t>()),
        AccesServeurStockage::obtenirBloc, TypeReponse::binaire,
        {.jetonSecurite = iBloc.at("autorisation").get<std::string>(),
         .certAC = iCertAC,
         .echeance = kDelaiLectureBlocPivot,
         .nEssais = 1,
         .nomCertDest = cible}));
}

// Stores one block on one target and checks the proof it returns; a failure is logged and
// reported to the caller, which then tries the block's next target.
std::optional<PreuveVerifiee> stockerSurCible(ServeurGenerique& ioServeur, MagasinSC& ioMagasin, const CibleAllouee& iCible,
                                              const AllocationBloc& iBloc, VueOctets iOctets,
                                              const std::string& iGroupe, const std::string& iCompte,
                                              std::string& oPreuve) {
    try {
        oPreuve = preuveDeCible(ioServeur, iCible, iBloc, iOctets, iGroupe, iCompte);
        auto preuve = verifierPreuve(ioServeur, ioMagasin, oPreuve, iCompte);
        if (preuve.cible != iCible.id || preuve.condensat != iBloc.condensat || preuve.taille != iBloc.taille)
            throw ErreurSecurite({.titre = "Le jeton fourni par la cible n'est pas valide",
                                  .details = "La preuve ne correspond pas au bloc envoyé à cette cible.",
                                  .publiques = Json{{"cible", iCible.id}, {"bloc", iBloc.condensat}},
                                  .specialisation = CodeErreur::telPreuveMauvaisCond});
        return preuve;
    } catch (const Probleme& e) {
        TRACE_AVERTISSEMENT("Échec du stockage du bloc {} sur la cible {} : {}", iBloc.condensat, iCible.id,
                            e.versJson());
    } catch (const std::exception& e) {
        TRACE_AVERTISSEMENT("Échec du stockage du bloc {} sur la cible {} : {}", iBloc.condensat, iCible.id, e.what());
    }
    return std::nullopt;
}

}  // namespace

std::string relayerSegment(ServeurGenerique& ioServeur, MagasinSC& ioMagasin, const AgentSC& iAgent,
                           const Json& iRequete, VueOctets iSegment) {
    assertSourceAppelant(iRequete.at("source"), iAgent.id);
    const int k = iRequete.at("nombreBlocs").get<int>();
    const int m = k + iRequete.at("parite").get<int>();
    if (m > CodeEffacement::kMaxBlocs || iSegment.empty())
        throw ErreurEntree({.titre = "Segment impossible à répartir",
                            .details = "Le segment doit être non vide et tenir en 256 blocs au plus.",
                            .publiques = Json{{"nombreBlocs", k}, {"parite", m - k}, {"taille", iSegment.size()}},
                            .specialisation = CodeErreur::argumentInvalide});
    const auto encodage = encoder(k, m, Octets(iSegment.begin(), iSegment.end()));
    std::vector<BlocDemande> demandes;
    for (int i = 0; i < m; ++i)
        demandes.push_back({.condensat = CondensatDonnees.condensatTxt(encodage.bloc(static_cast<std::size_t>(i))),
                            .taille = static_cast<std::int64_t>(encodage.tailleBloc)});
    const auto allocation = allouerBlocs(ioServeur, ioMagasin, iAgent.compte, iAgent.id, demandes);

    // Primary targets at once, then the alternatives of failed blocks one after the other,
    // never twice the same target for one segment.
    std::vector<std::string> preuves(static_cast<std::size_t>(m));
    std::vector<std::optional<PreuveVerifiee>> verifiees(static_cast<std::size_t>(m));
    {
        std::vector<std::future<std::optional<PreuveVerifiee>>> envois;
        for (std::size_t i = 0; i < allocation.blocs.size(); ++i)
            envois.push_back(std::async(std::launch::async, [&, i] {
                return stockerSurCible(ioServeur, ioMagasin, allocation.blocs[i].cibles.front(), allocation.blocs[i],
                                       encodage.bloc(i), allocation.groupe, iAgent.compte, preuves[i]);
            }));
        for (std::size_t i = 0; i < envois.size(); ++i) verifiees[i] = envois[i].get();
    }
    std::set<std::string> utilisees;
    for (const auto& bloc : allocation.blocs) utilisees.insert(bloc.cibles.front().id);
    for (std::size_t i = 0; i < allocation.blocs.size(); ++i) {
        const auto& bloc = allocation.blocs[i];
        for (std::size_t j = 1; !verifiees[i] && j < bloc.cibles.size(); ++j) {
            if (utilisees.count(bloc.cibles[j].id)) continue;
            verifiees[i] = stockerSurCible(ioServeur, ioMagasin, bloc.cibles[j], bloc, encodage.bloc(i), allocation.groupe,
                                           iAgent.compte, preuves[i]);
            if (verifiees[i]) utilisees.insert(bloc.cibles[j].id);
        }
        if (!verifiees[i])
            throw ErreurTraitement({.titre = "Épuisement des cibles de stockage affectées au bloc " + bloc.condensat + ".",
                                    .publiques = Json{{"bloc", bloc.condensat}, {"rang", i}},
                                    .specialisation = CodeErreur::allocationEchecStockage});
    }

    const auto oId = uuidAleatoire();
    auto& base = ioMagasin.base();
    base.enTransaction([&] {
        base.executeEtCharge(
            "INSERT INTO sc_segment (id, compte, source, condensat, taille, format_parite, format_chiffrement, "
            "format_compression, quantite_parite, horodatage) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {oId, iAgent.compte, iAgent.id, iRequete.at("condensat_initial").get<std::string>(),
             static_cast<std::int64_t>(iSegment.size()), std::string(Segment::kFormatParite),
             iRequete.at("format_chiffrement").get<std::string>(),
             iRequete.value("format_compression", Json()).is_string()
                 ? ValeurSQL(iRequete["format_compression"].get<std::string>())
                 : ValeurSQL(nullptr),
             static_cast<std::int64_t>(m - k), dateIsoMillisecondes()});
        for (std::size_t i = 0; i < verifiees.size(); ++i)
            base.executeEtCharge(
                "INSERT INTO sc_bloc (id_segment, rang, condensat, taille, id_cible, preuve) VALUES (?, ?, ?, ?, ?, ?)",
                {oId, static_cast<std::int64_t>(i), verifiees[i]->condensat, verifiees[i]->taille,
                 verifiees[i]->cible, preuves[i]});
    });
    std::vector<std::string> condensats;
    for (const auto& demande : demandes) condensats.push_back(demande.condensat);
    solderAllocations(ioMagasin, iAgent.compte, condensats);
    TRACE_INFO("Segment {} relayé pour l'agent {} en {} blocs.", oId, iAgent.id, m);
    return oId;
}

// Fetches blocks one by one in rank order until k valid ones are held, then decodes. A lost or
// altered block is replaced by the next rank, so up to m - k bad blocks are tolerated.
Octets reconstituerSegment(ServeurGenerique& ioServeur, MagasinSC& ioMagasin, const std::string& iCompte,
                           const std::string& iIdSegment) {
    const auto segment = decrireSegment(ioServeur, ioMagasin, iCompte, iIdSegment);
    const auto& blocs = segment.at("blocs");
    const int m = static_cast<int>(blocs.size());
    // The total comes from the number of described blocks: 6 blocks with a parity of 2 give k = 4.
    const int k = m - static_cast<int>(segment.at("quantite_parite").get<std::int64_t>());
    const auto certAC = ioServeur.accRegistreSignatures().accCert(PerformateursSM::AC, Role::authoriteStockage);
    std::vector<Octets> recus;
    // Runs parallel to recus: entry n is the rank of the n-th block received.
    std::vector<int> indexes;
    // Data blocks come first: when all of them answer, decoding costs nothing.
    for (int i = 0; i < m && static_cast<int>(recus.size()) < k; ++i) {
        const auto& bloc = blocs[static_cast<std::size_t>(i)];
        try {
            auto octets = blocDeCible(ioServeur, bloc, certAC);
            // The decoder can make up for missing blocks, but an altered one taken as good would
            // corrupt the result. A mismatch is therefore treated like a loss.
            if (CondensatDonnees.condensatTxt(octets) != bloc.at("condensat").get<std::string>() ||
                static_cast<std::int64_t>(octets.size()) != bloc.at("taille").get<std::int64_t>()) {
                TRACE_AVERTISSEMENT("Le bloc {} reçu de la cible {} est altéré.", bloc["condensat"].get<std::string>(),
                                    bloc["id_cible"].get<std::string>());
                continue;
            }
            recus.push_back(std::move(octets));
            // The rank is kept, not the position in recus. With k = 4, m = 6 and block 1 lost, the
            // ranks are 0, 2, 3 and 4.
            indexes.push_back(i);
        } catch (const Probleme& e) {
            TRACE_AVERTISSEMENT("La récupération du bloc {} depuis la cible {} est un échec : {}",
                                bloc["condensat"].get<std::string>(), bloc["id_cible"].get<std::string>(), e.versJson());
        }
    }
    if (static_cast<int>(recus.size()) < k)
        throw ErreurTraitement({.titre = "Pas assez de blocs récupérés pour reconstituer le segment",
                                .publiques = Json{{"id_segment", iIdSegment}},
                                .privees = Json{{"numeros", indexes}, {"parite", m - k}, {"codants", k}},
                                .specialisation = CodeErreur::restaurationPasAssezDeBlocs});
    std::vector<BlocIndexe> indexes_blocs;
    for (std::size_t i = 0; i < recus.size(); ++i) indexes_blocs.push_back({.index = indexes[i], .octets = recus[i]});
    const auto taille = segment.at("taille").get<std::int64_t>();
    // Blocks have equal size, so the k data blocks may hold more than the segment. For 10 bytes in
    // 4 blocks of 3, the padding is 12 - 10 = 2 bytes, which the decoder must drop.
    const auto rembourrage = static_cast<std::int64_t>(k) * static_cast<std::int64_t>(recus.front().size()) - taille;
    return decoder(k, m, indexes_blocs, static_cast<std::size_t>(rembourrage));
}

ServicePivotEnvoiSegment::ServicePivotEnvoiSegment(ServeurGenerique& ioServeur, MagasinSC& ioMagasin)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurCentral::pivotEnvoiSegment)), "POST", true, ioServeur,
                           std::string("schema_req_pivot_envoi_segment.json"), kRolesAgent,
                           std::string("schema_rep_pivot_envoi_segment.json")),
      mMagasin(ioMagasin) {}

// The JSON request carries the parameters and the request's binary payload carries the segment.
// The account and agent come from the caller's identity, not from the request.
ResultatService ServicePivotEnvoiSegment::_executer(const Json& iRequete, const std::string& iPerformateur,
                                                    const std::string&, const Json&, const Configuration&) {
    const auto agent = assertAgentConnu(mMagasin, iPerformateur);
    return Json{{"id_segment",
                 relayerSegment(mServeur, mMagasin, agent, iRequete, mServeur.assertChargeBinaire("Segment"))}};
}

ServiceWsPivotEnvoiSegment::ServiceWsPivotEnvoiSegment(ServeurGenerique& ioServeur, MagasinSC& ioMagasin)
    : InterfaceServiceWebSocket(ioServeur, std::string(valeur(AccesServeurCentral::wsPivotEnvoiSegment)),
                                std::string("schema_req_ws_pivot_envoi_segment.json"), kRolesAgent,
                                std::string("schema_rep_ws_pivot_envoi_segment.json")),
      mMagasin(ioMagasin) {}

MessageWs ServiceWsPivotEnvoiSegment::executer(MessageWs iParams, const std::string& iPerformateur, const std::string&) {
    const auto agent = assertAgentConnu(mMagasin, iPerformateur);
    // The segment travels as the only attachment: with none, front() below would be undefined, and
    // with several the extra ones would be ignored silently.
    if (iParams.blobs.size() != 1)
        throw ErreurEntree({.titre = "Le segment doit être la seule pièce jointe de la requête",
                            .publiques = Json{{"pieces_jointes", iParams.blobs.size()}},
                            .specialisation = CodeErreur::argumentInvalide});
    return {.json = Json{{"id_segment", relayerSegment(mServeur, mMagasin, agent, iParams.json, iParams.blobs.front())}}};
}

// No response schema is given, since the answer is the segment's raw bytes and not JSON.
ServicePivotRecupSegment::ServicePivotRecupSegment(ServeurGenerique& ioServeur, MagasinSC& ioMagasin)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurCentral::pivotRecupSegment)), "POST", true, ioServeur,
                           std::string("schema_req_pivot_recup_segment.json"), kRolesAgent, std::monostate{}),
      mMagasin(ioMagasin) {}

ResultatService ServicePivotRecupSegment::_executer(const Json& iRequete, const std::string& iPerformateur,
                                                    const std::string&, const Json&, const Configuration&) {
    const auto agent = assertAgentConnu(mMagasin, iPerformateur);
    // A segment is named either directly by id_seg, which wins if present, or by a binary and a
    // segment number. In the second case both fields are required, as at() throws when one is
    // missing.
    const auto idSegment = iRequete.contains("id_seg")
                               ? iRequete["id_seg"].get<std::string>()
                               : segmentDuBinaire(mMagasin, agent.compte, iRequete.at("id_binaire").get<std::string>(),
                                                  iRequete.at("numero_seg").get<std::int64_t>());
    // The agent's own account is passed on, so the segment is looked up under that account
    // whichever way it was named.
    return reconstituerSegment(mServeur, mMagasin, agent.compte, idSegment);
}

}  // namespace olvex::sc
