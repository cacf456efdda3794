#include "liaison/services_liaison.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "commun/affichage.hpp"
#include "commun/dossiers.hpp"
#include "commun/dossiers_plateforme.hpp"
#include "commun/probleme.hpp"
#include "commun/reglages.hpp"
#include "commun/traces.hpp"
#include "crypto/jeton.hpp"
#include "liaison/liaison_agent.hpp"
#include "liaison/navigateur.hpp"
#include "reseau/adresses_serveur.hpp"
#include "reseau/client_http.hpp"

namespace olvex {
namespace {

constexpr std::string_view kPanneauAccesDisque =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

std::string encoderComposante(std::string_view iTexte) {
    std::unique_ptr<char, decltype(&curl_free)> code(
        curl_easy_escape(nullptr, iTexte.data(), static_cast<int>(iTexte.size())), curl_free);
    if (!code) throw std::bad_alloc();
    return code.get();
}

}  // namespace

std::string genererLienInterfaceUt(std::string_view iUrlSC) {
    const char* base = std::getenv(kVariableSiteUtilisateur.data());
    // A server behind several front ends is named by the first.
    return std::string(base != nullptr ? std::string_view(base) : reglages::kSiteUtilisateur) +
           "/?urlIlot=" + encoderComposante(adressesServeur(iUrlSC).front());
}

ServiceEtapesRequises::ServiceEtapesRequises(ServeurGenerique& ioServeur)
    : ServiceLocalLiaison(ioServeur, AccesServeurLiaison::etapesRequises, std::nullopt,
                          std::string("schema_rep_etapes_liaison.json")) {}

ResultatService ServiceEtapesRequises::_executer(const Json&, const std::string&, const std::string&, const Json&,
                                                 const Configuration&) {
    const std::string code = serveurLiaison().codeAutoConf();
    std::optional<Json> cles;
    if (!code.empty()) {
        const auto revendications = decodageSansVerification(code);
        const auto urlSC = revendications.value(std::string(CleJetons::urlIlot), std::string());
        cles = std::get<Json>(appelSecurise(urlSC, AccesServeurCentral::obtenirClesPubliques, TypeReponse::dictionnaire,
                                            {.requete = std::nullopt, .jetonSecurite = code,
                                             .echeance = kDelaiClesPubliques}));
        TRACE_INFO("Clés publiques détectées {}", Codec::encoder(*cles));
    }
    const bool sansCle = cles && cles->contains("cles_ut") && cles->at("cles_ut").empty();
    Json trousseau{{"requise", !sansCle}, {"meta", Json::object()}};
    if (cles) trousseau["meta"]["cles"] = *cles;
    return Json{{"macos_fda", {{"requise", estMacOS()}, {"meta", Json::object()}}},
                {"jeton", {{"requise", code.empty()}, {"meta", {{"jeton_autoconf", code}}}}},
                {"trousseau", std::move(trousseau)}};
}

ServiceLiaison::ServiceLiaison(ServeurGenerique& ioServeur)
    : ServiceLocalLiaison(ioServeur, AccesServeurLiaison::lierAgent, std::string("schema_req_lier_agent_webgui.json"),
                          std::string("schema_rep_lier_agent_webgui.json")) {}

ResultatService ServiceLiaison::_executer(const Json& iRequete, const std::string&, const std::string&, const Json&,
                                          const Configuration& iConfig) {
    std::lock_guard verrou(mMutex);
    const std::string autoconf = serveurLiaison().codeAutoConf();
    const std::string code = !autoconf.empty() ? autoconf : iRequete.value("jeton", std::string());
    if (code.empty())
        throw ErreurTraitement({.titre = "Une jeton ou une autoconf est requis.",
                                .specialisation = CodeErreur::parametreManquant});
    DemandeLiaison demande{.code = code,
                           .confCentrale = true,
                           .installerService = true,
                           .redirectionTraces = true,
                           .fluxWeb = true,
                           .requeteTrousseau = iRequete.contains("trousseau")
                                                   ? std::optional<Json>(iRequete.at("trousseau"))
                                                   : std::nullopt};
    Configuration config = iConfig;
    CanalLog canal;
    auto& base = serveurLiaison().accBaseEtat();
    const Json resultat = traitementLiaisonAgent(demande, config, base, canal);

    config.chargerListeParam(base, {P::nomPoste, P::serveurCentral});
    Json oReponse{{"id_agent", resultat.at("id")},
                  {"cle_pub_master", resultat.at("cle_pub_master")},
                  {"nom_appareil", config.texte(P::nomPoste)},
                  {"url_interface_utilisateur", genererLienInterfaceUt(config.texte(P::serveurCentral))}};
    if (resultat.contains("trousseau")) oReponse["trousseau"] = resultat.at("trousseau");
    serveurLiaison().eteindreServeur();
    return oReponse;
}

ServiceDeclencherActionAgentLiaison::ServiceDeclencherActionAgentLiaison(ServeurGenerique& ioServeur)
    : ServiceLocalLiaison(ioServeur, AccesServeurLiaison::declencherActionAgent,
                          std::string("schema_req_declencher_action_liaison_agent.json"), std::monostate{}) {}

ResultatService ServiceDeclencherActionAgentLiaison::_executer(const Json& iRequete, const std::string&,
                                                               const std::string&, const Json&, const Configuration&) {
    if (iRequete.at("action") != "macos_open_fda")
        throw ErreurTraitement({.titre = "Action non autorisee.",
                                .privees = Json{{"req", iRequete}},
                                .specialisation = CodeErreur::actionNonAutorisee});
    assurePlateforme(kSystemeMacOS, "Liaison Agent");
    // The pane, then the folder of the bundle, so that the user can drag it into the list.
    std::vector<std::string> cibles{std::string(kPanneauAccesDisque)};
    try {
        cibles.push_back(cheminAppBundle().parent_path().string());
    } catch (const std::exception& e) {
        TRACE_AVERTISSEMENT("Dossier de l'application introuvable : {}", e.what());
    }
    for (const auto& cible : cibles) {
        lancerOuverture({"open", cible});
    }
    return std::monostate{};
}

}  // namespace olvex
