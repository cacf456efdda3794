#include "commandes_agent_sc.hpp"

#include <iostream>

#include "commun/codec.hpp"
#include "commun/probleme.hpp"
#include "crypto/serialisation.hpp"
#include "reseau/routes.hpp"
#include "client_administration_sc.hpp"
#include "methodes_administration_sc.hpp"

namespace olvex::sc {
namespace {

namespace fs = std::filesystem;
using A = AccesServeurStockage;

// Time an agent has for one answer (the exploration of a version fetches and decrypts its map).
constexpr double kDelaiAppelAgent = 300.0;

struct ReponseAgent {
    Json resultat;
    std::vector<Octets> blobs;
};

// One method of the agent's WebSocket services, through the server.
ReponseAgent appelerAgent(const fs::path& iDossier, const std::string& iAgent, std::string_view iMethode,
                          const Json& iParams) {
    const auto reponse = appelerAdministration(
        iDossier, kMethodeAppelerCible,
        Json{{"cible", iAgent}, {"methode", iMethode}, {"params", iParams}, {"delai", kDelaiAppelAgent}},
        kDelaiAppelAgent + 10);
    ReponseAgent oReponse{.resultat = reponse.at("resultat")};
    for (const auto& blob : reponse.at("blobs"))
        oReponse.blobs.push_back(SerializationBase64::TxtVersBinaire(blob.get<std::string>()));
    return oReponse;
}

ReponseAgent appelerAgent(const fs::path& iDossier, const std::string& iAgent, A iMethode, const Json& iParams) {
    return appelerAgent(iDossier, iAgent, valeur(iMethode), iParams);
}

void afficherJson(const Json& iDocument) { std::cout << Codec::encoder_humain(iDocument) << std::endl; }

std::string texte(const Json& iValeur) { return iValeur.is_string() ? iValeur.get<std::string>() : Codec::encoder(iValeur); }

// "cle : valeur" lines of a mapping, in its order.
void afficherChamps(const Json& iDocument) {
    for (const auto& [cle, valeur] : iDocument.items()) std::cout << cle << " : " << texte(valeur) << '\n';
    std::cout.flush();
}

}  // namespace

struct CommandesAgent::Arguments {
    std::string agent;
    bool json = false;
    bool clePub = false;
    std::string methode;
    std::string params;
};

CommandesAgent::CommandesAgent(CLI::App& ioApp) : mArgs(std::make_unique<Arguments>()) {
    mCommande = ioApp.add_subcommand("agent", "Ordres à un agent connecté, passés par le serveur central lancé.");
    mCommande->require_subcommand(1);
    auto& a = *mArgs;
    const auto action = [&](const std::string& iNom, const std::string& iAide, std::function<void(const fs::path&)> iExecuter) {
        auto* sous = mCommande->add_subcommand(iNom, iAide);
        sous->add_option("agent", a.agent, "Identifiant de l'agent.")->required();
        sous->add_flag("--json", a.json, "Sortie JSON.");
        mActions.emplace_back(sous, std::move(iExecuter));
        return sous;
    };
    action("infos", "Informations de l'agent : version, clés, espace partagé.", [&a](const fs::path& iDossier) {
        const auto infos =
            appelerAgent(iDossier, a.agent, A::wsInfosPartage, Json{{"envoyer_cle_pub", a.clePub}}).resultat;
        if (a.json) return afficherJson(infos);
        afficherChamps(infos);
    })->add_flag("--cle-pub", a.clePub, "Demande aussi la clé publique du trousseau de l'utilisateur.");

    auto* appeler = action(
        "appeler", "Appelle une méthode quelconque de l'agent (défi de stockage, correction de bloc…) et affiche sa "
                   "réponse JSON.",
        [&a](const fs::path& iDossier) {
            Json params;
            try {
                if (!a.params.empty()) params = Codec::decoder(a.params);
            } catch (const std::exception&) {
                ErreurEntree erreur({.titre = "L'argument n'est pas un document JSON",
                                     .publiques = Json{{"argument", "params"}},
                                     .specialisation = CodeErreur::argumentInvalide});
                erreur.definirCause(std::current_exception());
                throw erreur;
            }
            const auto reponse = appelerAgent(iDossier, a.agent, a.methode, params);
            Json blobs = Json::array();
            for (const auto& b : reponse.blobs) blobs.push_back(SerializationBase64::binaireVersTxt(b));
            afficherJson(Json{{"resultat", reponse.resultat}, {"blobs", std::move(blobs)}});
        });
    appeler->add_option("methode", a.methode, "Méthode, par exemple ws.jrpc.challengeStockage.")->required();
    appeler->add_option("params", a.params, "Paramètres JSON.");
}

CommandesAgent::~CommandesAgent() = default;

bool CommandesAgent::choisie() const { return mCommande->parsed(); }

void CommandesAgent::executer(const fs::path& iDossier) const {
    for (const auto& [sous, executer] : mActions)
        if (sous->parsed()) return executer(iDossier);
}

}  // namespace olvex::sc
