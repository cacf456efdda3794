/*
 * Builds the JSON sent to the central server for three exchanges and checks the shape of the
 * answers it goes on to read. A registration becomes a JSON body plus optional extra fields, and
 * its answer is returned as received. The two segment functions deal with segments that no version
 * references: one fetches their list, the other submits descriptions in batches and keeps those
 * granted. Nothing is remembered between calls, and failures leave as exceptions.
 */
#include "sauvegarde/envoi_metadonnees.hpp"

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "reseau/client_http.hpp"

namespace olvex {
namespace {

constexpr double kEcheanceEnregistrement = 600.0;
// Segments per reservation request: about 1 KiB of proofs each.
constexpr std::size_t kSegmentsParReservation = 200;

// Keeps the order of the binaries; an empty vector gives an empty JSON array, not null.
Json versModelesSC(const std::vector<MetaBinaire>& iBinaires) {
    Json oListe = Json::array();
    for (const auto& binaire : iBinaires) oListe.push_back(binaire.versModeleSC());
    return oListe;
}

}  // namespace

// An empty operation identifier is sent as JSON null, so the key is present either way. The last
// version number goes out unchanged, -1 included.
Json EnvoiMetadonnees::requete(const DemandeEnregistrement& iDemande, const std::string& iIdAgent) {
    return Json{{"source", iIdAgent},
                {"nom_volume", iDemande.nomVolume},
                {"mode_sauvegarde", valeur(iDemande.mode)},
                {"principaux", versModelesSC(iDemande.principaux)},
                {"compagnons", versModelesSC(iDemande.compagnons)},
                {"erreurs_partielles", iDemande.erreursPartielles},
                {"id_op", iDemande.idOperation.empty() ? Json(nullptr) : Json(iDemande.idOperation)},
                {"num_dernier_instantane", iDemande.numDernierInstantane}};
}

Json EnvoiMetadonnees::executer(const DemandeEnregistrement& iDemande, const std::string& iServeurCentral,
                                const std::string& iJetonSc, const std::string& iIdAgent) {
    Trace trace("Envoi des métadonnées au serveur");
    Json corps = requete(iDemande, iIdAgent);
    // The body is built before this check so that the error can carry it in its private details.
    // The base companion counts as soon as the optional is set, even if it holds no bytes.
    if (!iDemande.compagnons.empty() && iDemande.compagnonBase)
        throw ErreurTraitement(
            {.titre = "Impossible d'avoir en même temps un compagnon en base et un compagnon binaire.",
             .privees = Json{{"req", corps}}});
    // Each extra field is added only when its optional is set. The statistics travel as encoded
    // JSON text, the base companion as its raw bytes.
    ChampsRequete champs;
    if (iDemande.statistiques) champs.push_back({"statistiques_sav", Codec::encoder(*iDemande.statistiques)});
    if (iDemande.compagnonBase) champs.push_back({"compagnon_base", VueOctets(*iDemande.compagnonBase)});
    return std::get<Json>(appelSecurise(iServeurCentral, AccesServeurCentral::enregisterMetadonnees,
                                        TypeReponse::dictionnaire,
                                        {.requete = std::move(corps),
                                         .jetonSecurite = iJetonSc,
                                         .autresChamps = std::move(champs),
                                         .echeance = kEcheanceEnregistrement}));
}

Json listerSegmentsLibres(const std::string& iServeurCentral, const std::string& iJetonSc, const std::string& iIdAgent) {
    Json oSegments = std::get<Json>(appelSecurise(iServeurCentral, AccesServeurCentral::listerSegmentsLibres,
                                                  TypeReponse::dictionnaire,
                                                  {.requete = Json{{"source", iIdAgent}}, .jetonSecurite = iJetonSc}));
    // The answer is only known to be JSON at this point; checking for an array here lets the
    // caller iterate over it directly. An empty array is a valid answer.
    if (!oSegments.is_array())
        throw ErreurAppelExterne({.titre = "La liste des segments libres reçue est invalide",
                                  .details = "Le serveur central n'a pas répondu par une liste.",
                                  .specialisation = CodeErreur::httpReponseJsonAttendue},
                                 std::nullopt, std::nullopt);
    return oSegments;
}

// Sends the descriptions in consecutive batches: 450 of them make requests of 200, 200 and 50. An
// empty input sends nothing and returns an empty set. An exception in any batch ends the whole
// call without a partial result.
std::set<std::string> reserverSegmentsLibres(const std::string& iServeurCentral, const std::string& iJetonSc,
                                             const std::string& iIdAgent, const std::vector<Json>& iSegments) {
    std::set<std::string> oReserves;
    for (std::size_t debut = 0; debut < iSegments.size(); debut += kSegmentsParReservation) {
        const auto fin = std::min(iSegments.size(), debut + kSegmentsParReservation);
        Json lot = Json::array();
        for (std::size_t i = debut; i < fin; ++i) lot.push_back(iSegments[i]);
        const Json reponse = std::get<Json>(appelSecurise(iServeurCentral, AccesServeurCentral::reserverSegmentsLibres,
                                                          TypeReponse::dictionnaire,
                                                          {.requete = Json{{"source", iIdAgent}, {"segments", lot}},
                                                           .jetonSecurite = iJetonSc}));
        // An answer that is not an object, or has no "reserves", becomes null here and so falls
        // into the same error as a malformed list below.
        const Json reserves = reponse.is_object() ? reponse.value("reserves", Json()) : Json();
        // Answers are matched to segments by position alone, so the sizes must be equal before
        // reserves[i] can be read as the verdict on lot[i].
        if (!reserves.is_array() || reserves.size() != lot.size())
            throw ErreurAppelExterne({.titre = "La réservation des segments reçue est invalide",
                                      .details = "Le serveur central n'a pas répondu pour chaque segment.",
                                      .specialisation = CodeErreur::httpReponseJsonAttendue},
                                     std::nullopt, std::nullopt);
        // Only a JSON true reserves a segment; false or null leaves it out. The encoded text is
        // the key, so a caller must encode a description the same way to find it.
        for (std::size_t i = 0; i < lot.size(); ++i)
            if (reserves[i] == true) oReserves.insert(Codec::encoder(lot[i]));
    }
    // The first figure counts distinct texts, the second every entry submitted: a description
    // given twice and granted counts once against two.
    TRACE_INFO("Segments d'un essai précédent réservés auprès du serveur central : {}/{}.", oReserves.size(),
               iSegments.size());
    return oReserves;
}

}  // namespace olvex
