#include "liaison/liaison_agent.hpp"

#include <unistd.h>

#include <regex>

#include "cible/activation_partage.hpp"
#include "cible/serveur_stockage.hpp"
#include "commun/dossiers.hpp"
#include "commun/dossiers_plateforme.hpp"
#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"
#include "crypto/jeton.hpp"
#include "crypto/registre_signatures.hpp"
#include "liaison/integration_demarrage.hpp"
#include "liaison/service_systemd.hpp"
#include "reseau/client_http.hpp"
#include "reseau/configuration_centrale.hpp"
#include "reseau/routes.hpp"
#include "reseau/serveur_generique.hpp"

namespace olvex {
namespace {

// A missing claim, one of another type and an empty one all end in the same input error, whose
// public data carries the claim's key.
std::string revendication(const Json& iRevendications, std::string_view iCle) {
    const auto it = iRevendications.find(iCle);
    // The type test must precede `get_ref`, which throws the JSON library's own error on a value
    // that is not a string.
    if (it == iRevendications.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        throw ErreurEntree({.titre = "Code de liaison invalide",
                            .details = "Le code de liaison ne contient pas toutes les informations nécessaires.",
                            .publiques = Json{{"revendication", iCle}},
                            .specialisation = CodeErreur::argumentInvalide});
    return it->get<std::string>();
}

// Unlike `revendication`, this accepts an empty string, and a bad field is reported as a failed
// external call, with its key in the private data.
std::string texteReponse(const Json& iReponse, std::string_view iCle) {
    const auto it = iReponse.find(iCle);
    if (it == iReponse.end() || !it->is_string())
        throw ErreurAppelExterne({.titre = "Réponse de liaison invalide",
                                  .details = "Le serveur central a répondu sans un champ attendu.",
                                  .privees = Json{{"champ", iCle}},
                                  .specialisation = CodeErreur::httpReponseJsonAttendue},
                                 std::nullopt, std::nullopt);
    return it->get<std::string>();
}

std::string nomOrdinateur() {
    // The buffer starts zeroed and its last byte is never offered to `gethostname`, so a name cut
    // at 255 characters is still terminated.
    char nom[256] = {};
    if (::gethostname(nom, sizeof nom - 1) != 0) return "poste";
    return nom;
}

}  // namespace

std::string urlWebsocketDepuis(std::string_view iUrlSC) {
    const auto separateur = iUrlSC.find("://");
    const auto reste = separateur == std::string_view::npos ? iUrlSC : iUrlSC.substr(separateur + 3);
    return "wss://" + removesuffix(reste, "/") + "/ws";
}

Json traitementLiaisonAgent(const DemandeLiaison& iDemande, Configuration& ioConfig, BaseEtat& ioBase, Canal& ioCanal) {
    ioCanal.msg("La configuration de votre Appareil est en cours.");
    if (estWindows())
        ioCanal.msg("Windows vous demandera de valider certaines étapes à l'aide d'une Pop-up. Veuillez autoriser ces "
                    "actions pour permettre le bon fonctionnement du logiciel.");

    const auto revendications = decodageSansVerification(iDemande.code);
    const auto idAgent = revendication(revendications, CleJetons::delegue);
    // The identifier names files and is written into the relay script: it comes from outside.
    if (!std::regex_match(idAgent, std::regex("[A-Za-z0-9][A-Za-z0-9_.-]{0,127}")))
        throw ErreurEntree({.titre = "Code de liaison invalide",
                            .details = "L'identifiant d'agent du code de liaison n'est pas valide.",
                            .specialisation = CodeErreur::argumentInvalide});
    const auto proprietaire = revendication(revendications, CleJetons::performateur);
    const auto urlSC = revendication(revendications, CleJetons::urlIlot);
    if (iDemande.redirectionTraces) Controle::changerFichierSortie("Liaison_Agent_" + idAgent, Dossiers::traces(), false);
    TRACE_INFO("Liaison de l'agent {} au compte {} auprès de {}.", idAgent, proprietaire, urlSC);

    auto [trousseau, html] = iDemande.fluxWeb
                                 ? gererTrousseauWebgui(proprietaire, iDemande.requeteTrousseau)
                                 : TrousseauWebgui{gererTrousseauCli(*iDemande.choixTrousseau, proprietaire, ioBase), std::nullopt};

    const ParametresAppel appelCode{.requete = std::nullopt, .jetonSecurite = iDemande.code, .echeance = kDelaiAppelLiaison};
    auto appelCle = appelCode;
    appelCle.requete = Json{{"cle", trousseau.nacl().clePubSerSimple()}};
    monitorAppel("Enregistrement de la clé utilisateur", [&] {
        appelSecurise(urlSC, AccesServeurCentral::enregistrerCleUt, TypeReponse::vide, appelCle);
    });
    trousseau.enregistrerDansBase(ioBase);
    ioCanal.progresAbsolu(10, 100);

    const auto reponse = std::get<Json>(monitorAppel("Liaison de l'agent", [&] {
        return appelSecurise(urlSC, AccesServeurCentral::lierAgent, TypeReponse::dictionnaire, appelCode);
    }));
    const auto clePubMaster = texteReponse(reponse, "cle_pub_master");
    if (!iDemande.clePubMasterAttendue.empty() && iDemande.clePubMasterAttendue != clePubMaster)
        throw ErreurSecurite({.titre = "La clé master publique reçue ne correspond pas à celle attendue.",
                              .privees = Json{{"recue", clePubMaster}, {"attendue", iDemande.clePubMasterAttendue}}});
    if (texteReponse(reponse, "id") != idAgent)
        throw ErreurTraitement({.titre = "L'identifiant d'agent reçu ne correspond pas au code de liaison.",
                                .privees = Json{{"recu", reponse["id"]}, {"attendu", idAgent}}});
    ioCanal.progresAbsolu(40, 100);

    RegistreSignatures registre(ioBase);
    registre.enregisterCoupleSignature(idAgent, Role::cibleStockage, texteReponse(reponse, "sig_prv_ag"),
                                       texteReponse(reponse, "sig_pub_ag"));
    registre.enregistrerCert(PerformateursSM::AC, Role::authoriteStockage, texteReponse(reponse, "cert_ac"));
    ioCanal.progresAbsolu(50, 100);

    Configuration::enregistrerValeursParams(
        ioBase, {{P::compte, texteReponse(reponse, "proprietaire")},
                 {P::serveurCentral, urlSC},
                 {P::idSC, texteReponse(reponse, "id_sc")},
                 {P::idCible, idAgent},
                 {P::confCentrale, iDemande.confCentrale ? "on" : "off"},
                 {P::urlWS, urlWebsocketDepuis(urlSC)},
                 {P::nomPoste, texteReponse(reponse, "nom_appareil")},
                 {P::clePubMaster, clePubMaster}});
    for (const auto* ensemble : {&kParametresSC, &kParametresUtilisateur, &kParametresAgent})
        ioConfig.chargerListeParam(ioBase, *ensemble);
    ioConfig.chargerListeParam(ioBase, {P::clePubMaster, P::nomPoste});
    ioCanal.progresAbsolu(60, 100);

    if (estLinux() || estWindows())
        creerScriptRelai(patronScriptRelai(), kNomScriptRelai,
                         {{"empl_instance", idAgent}, {"empl_args_racines_olvex", argsRacinesOlvex(ioConfig.texte(P::profiler))}});
    ioCanal.progresAbsolu(80, 100);

    ioBase.activerFanion(Fanion::activationCompte);
    ioBase.activerFanion(Fanion::agentLie);
    const auto cleExpediteur = genererCleExp(ioBase);

    if (const auto partage = reponse.find("parametres_partage"); partage != reponse.end() && partage->is_object()) {
        enregistrerParametresPartage(*partage, ioConfig.texte(P::idCible), ioConfig, ioBase);
        initialiserPartage(ioConfig, ioBase, &cleExpediteur);
        TRACE_INFO("Partage de stockage activé pour l'agent {}.", idAgent);
    }
    ioCanal.progresAbsolu(90, 100);

    if (iDemande.installerService) {
        if (estWindows())
            creerServiceWindows(cheminScriptRelai(kNomScriptRelai), nomOrdinateur(), std::nullopt, ioCanal);
        else if (estMacOS())
            creerServiceMacOs(idAgent, ioConfig.texte(P::nomPoste));
        else if (estLinux())
            creerServiceSystemd(cheminScriptRelai(kNomScriptRelai), idAgent, ioCanal);
    }

    // The first call signed with the received key completes the linking at the server, which
    // then spends the code: until here a failed attempt can be run again with the same code.
    monitorAppel("Confirmation de la liaison", [&] {
        chargerConfiguration(ioConfig, ioBase, Role::cibleStockage, idAgent, texteReponse(reponse, "sig_prv_ag"));
    });

    if (ioConfig.contient(P::json) && ioConfig.vrai(P::json)) ioCanal.json(Codec::encoder(Json{{"idCible", idAgent}}));
    ioCanal.progresAbsolu(100, 100);
    Json oResultat{{"id", idAgent}, {"cle_pub_master", clePubMaster}};
    if (html) oResultat["trousseau"] = *html;
    return oResultat;
}

}  // namespace olvex
