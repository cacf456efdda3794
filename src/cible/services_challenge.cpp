/*
 * Answers two supervision requests of the central server. The storage challenge downloads the
 * listed blocks from their targets and reports one verdict for each. The key rotation service
 * registers a master public key once and returns a challenge document built for it. That challenge
 * is a random key whose public half is encrypted to the master key; its secret and public
 * documents sit in the state database, and a repeated request gets the stored public document
 * back.
 */
#include "cible/services_challenge.hpp"

#include "cible/telechargement_blocs.hpp"
#include "commun/traces.hpp"
#include "crypto/codec_box_nacl.hpp"
#include "crypto/serialisation.hpp"
#include "crypto/trousseau.hpp"

namespace olvex {

std::string_view valeur(ResultatChallenge iResultat) {
    switch (iResultat) {
        case ResultatChallenge::succes: return "succes";
        case ResultatChallenge::blocCompromis: return "blocCompromis";
        case ResultatChallenge::autreErreur: return "autreErreur";
    }
    // Reached only by a value outside the enumeration, which is reported as an undetermined error.
    return "autreErreur";
}

ServiceChallengeStockage::ServiceChallengeStockage(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::challengeStockage,
                     std::string("schema_req_ws_challenge_stockage.json"),
                     std::string("schema_rep_ws_challenge_stockage.json")) {}

// The answer is an array with one text per block, in request order. With three blocks, the second
// corrupted and the third unreachable, it is "succes", "blocCompromis", "autreErreur".
MessageWs ServiceChallengeStockage::executer(MessageWs iParams, const std::string&, const std::string&) {
    const auto& blocs = iParams.json.at("blocs");
    TRACE_INFO("ChallengeStockage : téléchargement des blocs.");
    const auto telecharges = telechargerBlocs(blocs, certificatAutorite());
    // Verdicts carry no block identifier, so they make sense only if there is exactly one result
    // per requested block.
    if (telecharges.size() != blocs.size())
        throw ErreurTraitement({.titre = "Le téléchargement a renvoyé un nombre de blocs inattendu",
                                .publiques = Json{{"nb_attendu", blocs.size()}, {"nb_renv", telecharges.size()}},
                                .specialisation = CodeErreur::challengeStockageErrGen});
    Json oResultats = Json::array();
    for (std::size_t n = 0; n < telecharges.size(); ++n) {
        auto issue = ResultatChallenge::succes;
        if (const auto* erreur = std::get_if<std::exception_ptr>(&telecharges[n])) {
            // Corruption is kept apart from other failures, so a target that is merely unreachable
            // is not reported as holding a damaged block.
            if (echecBlocCompromis(*erreur)) {
                TRACE_INFO("Détection d'une corruption sur le bloc {} du challenge.", n);
                issue = ResultatChallenge::blocCompromis;
            } else {
                issue = ResultatChallenge::autreErreur;
            }
        }
        oResultats.push_back(valeur(issue));
    }
    return MessageWs{std::move(oResultats), {}};
}

ServiceWSRotationCle::ServiceWSRotationCle(ServeurStockage& ioServeur)
    : ServiceWsCible(ioServeur, AccesServeurStockage::wsRotationCle, std::string("schema_req_ws_rotation_cle.json"),
                     std::string("schema_rep_ws_rotation_cle.json")) {}

// The first call registers the key, a repeat with the same key gets the same challenge, and a
// different key is refused.
MessageWs ServiceWSRotationCle::executer(MessageWs iParams, const std::string&, const std::string&) {
    const auto nouvelle = iParams.json.at("nouvelle_cle_pub").get<std::string>();
    auto& base = mServeurStockage.accBaseEtat();
    // The mutex is taken before the database connection and both are held until the return; code
    // that needs the two must keep this order or risk a deadlock.
    std::lock_guard section(mSectionCritique);
    // The database lock too: another process sharing the file sees the registration whole.
    auto connexion = base.connexion();
    const auto enregistree = base.lireCV(EntreesCV::clePubMaster);
    if (enregistree && *enregistree != nouvelle)
        throw ErreurTraitement({.titre = "La rotation d'une clé master existante n'est pas autorisée.",
                                .privees = Json{{"cle_pub_master_enregistree", *enregistree},
                                                {"nouvelle_cle_pub", nouvelle}},
                                .specialisation = CodeErreur::chiffrementCleMasterRotationNonAutorisee});
    // The challenge is made before the key is registered, so a failure while building it, such as
    // a missing sender key, does not leave a registered key without a challenge.
    auto challenge = genererEtEnregistrerChallenge(base, nouvelle);
    if (!enregistree) base.enregistrerCV(EntreesCV::clePubMaster, nouvelle);
    return MessageWs{Json{{"challenge", std::move(challenge)}}, {}};
}

// An existing challenge is returned without looking at iClePubMaster, so the caller must already
// have checked that key. The caller also holds the locks, because the lookup and the two writes
// are separate steps.
std::string genererEtEnregistrerChallenge(BaseEtat& ioBase, std::string_view iClePubMaster) {
    if (auto existant = ioBase.lireCV(EntreesCV::pubChallengeRotationCleMaster)) {
        TRACE_INFO("On retourne le challenge déjà présent en base.");
        return std::move(*existant);
    }
    Trousseau trousseauChallenge;
    trousseauChallenge.ajouterCleAleatoire();
    const auto clePubChallenge = trousseauChallenge.nacl().clePubExport();

    const auto codecMaster = CodecBoxNaCl::depuisClePubExport(iClePubMaster);
    const auto expediteur = CodecBoxNaCl::chargerSignExpediteurDepuisBase(ioBase);
    // Encryption needs the sender's private key as well as the recipient's public key, so a codec
    // with a public half alone is not enough.
    if (!expediteur || !expediteur->clePrv())
        throw ErreurConfiguration({.titre = "Un codec de signature d'expediteur est nécessaire."});
    const auto chiffre = codecMaster.chiffrer(vueOctets(clePubChallenge), expediteur->clePrv()->vue());
    // The ciphertext is binary and becomes base64 text so that it can sit in a JSON document.
    const auto c = base64AvecRemplissage(chiffre);

    // This document holds the exported challenge keys and stays in the database; only the public
    // one, without them, is returned.
    const Json secret{{"secret_challenge", trousseauChallenge.serialiserExport()},
                      {"pub_challenge", c},
                      {"cle_pub_master", iClePubMaster},
                      {"version", kVersionChallengeRotation}};
    const Json publique{{"challenge", c}, {"version", kVersionChallengeRotation}};
    auto oPublique = Codec::encoder(publique);
    // The public document is what marks a challenge as present, so it is written last. If its
    // write fails, the next call starts over; in the reverse order a challenge could be handed out
    // whose secret was not stored.
    ioBase.enregistrerCV(EntreesCV::secretChallengeRotationCleMaster, Codec::encoder(secret));
    ioBase.enregistrerCV(EntreesCV::pubChallengeRotationCleMaster, oPublique);
    TRACE_INFO("On retourne un nouveau challenge de rotation.");
    return oPublique;
}

}  // namespace olvex
