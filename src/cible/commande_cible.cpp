/*
 * Runs a storage target from its command line: it lists the HTTP and WebSocket services to serve,
 * declares the technical options, then assembles the final configuration and hands it to a server.
 * The command works on its own copy of the configuration, completed in turn by the server limits
 * and by the parameters loaded from the state base. Console redirection and the monitoring context
 * are both set up before the server is built, so they cover its whole life.
 */
#include "cible/commande_cible.hpp"

#include <iostream>

#include "cible/services_blocs_http.hpp"
#include "cible/services_blocs_ws.hpp"
#include "cible/services_challenge.hpp"
#include "cible/service_explorer_instantane.hpp"
#include "cible/services_partage_ws.hpp"
#include "cible/taches_distantes.hpp"
#include "commun/dossiers.hpp"
#include "commun/environnement.hpp"
#include "commun/surveillance.hpp"
#include "commun/traces.hpp"
#include "commun/traces_flux.hpp"

namespace olvex {
namespace {

// Standard output and error written to the log for the scope, then given back.
class RedirectionConsole {
public:
    RedirectionConsole() : mSortie(traces::kInfo), mErreur(traces::kErreur) {
        // `rdbuf` returns the buffer it replaces, and the destructor needs that pointer to undo
        // the redirection.
        mAncienneSortie = std::cout.rdbuf(&mSortie);
        mAncienneErreur = std::cerr.rdbuf(&mErreur);
    }
    // The old buffers go back before the two members are destroyed; otherwise `std::cout` and
    // `std::cerr` would keep pointing at dead objects.
    ~RedirectionConsole() {
        std::cout.rdbuf(mAncienneSortie);
        std::cerr.rdbuf(mAncienneErreur);
    }
    RedirectionConsole(const RedirectionConsole&) = delete;
    RedirectionConsole& operator=(const RedirectionConsole&) = delete;

private:
    FluxVersTraceur mSortie;
    FluxVersTraceur mErreur;
    std::streambuf* mAncienneSortie = nullptr;
    std::streambuf* mAncienneErreur = nullptr;
};

}  // namespace

std::vector<ServeurGenerique::FabriqueService> servicesHttpCible() {
    return {ServeurGenerique::fabrique<ServiceStockerBloc>(), ServeurGenerique::fabrique<ServiceObtenirBloc>(),
            ServeurGenerique::fabrique<ServiceListerBlocs>(), ServeurGenerique::fabrique<ServiceID>()};
}

std::vector<FabriqueServiceWs> servicesWsCible(const OperationMaj& iMaj) {
    std::vector<FabriqueServiceWs> oServices{fabriqueWs<ServiceChallengeStockage>(),   fabriqueWs<ServiceCorrigerPerteBloc>(),
            fabriqueWs<ServiceWSObtenirBloc>(),       fabriqueWs<ServiceWSStockerBloc>(),
            fabriqueWs<ServiceWSVerifierBloc>(),      fabriqueWs<ServiceWSExplorerDossier>(),
            fabriqueWs<ServiceWSActiverPartage>(),    fabriqueWs<ServiceWSInfosPartage>(),
            fabriqueWs<ServiceWSModifierParamsPartage>(), fabriqueWs<ServiceWSObtenirLogs>(),
            fabriqueWs<ServiceWSSupprimerBlocs>(),    fabriqueWs<ServiceWSRotationCle>(),
            fabriqueWs<ServiceWSLancerTeleversement>(), fabriqueWs<ServiceWSLancerRestauration>(),
            fabriqueWs<ServiceWsLancerScanAccesArborescence>(), fabriqueWs<ServiceWSResultatTache>(),
            fabriqueWs<ServiceWSExplorerInstantane>()};
    // An empty operation leaves the update service out of the list. The lambda copies `iMaj`,
    // since the factory is called after this function's reference may have ended.
    if (iMaj)
        oServices.push_back([iMaj](ServeurStockage& ioServeur) { return std::make_shared<ServiceWsMaj>(ioServeur, iMaj); });
    return oServices;
}

void CommandeCible::declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat&) {
    auto* techniques = ioSousParseur.add_option_group(
        "Paramètres techniques", "Configuration technique du serveur de stockage destinée aux utilisateurs experts.");
    for (auto p : {P::rafraichissement, P::redirectionTraces, P::versionMinimale, P::delaiRecoWsErreur,
                   P::delaiRecoWsNormal, P::tailleMaxWsCl, P::compressionWS, P::fileMaxWsCl, P::rafConf})
        ioConfiguration.ajouterParamEnum(*techniques, p);
    mOptionsPConf.declarer(*techniques);
}

void CommandeCible::executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase,
                                               bool iRedirectionTraces) {
    // Everything below changes this copy, so neither the limits nor the loaded parameters reach
    // the caller's configuration.
    Configuration configuration = ioConfiguration;
    mOptionsPConf.appliquer(configuration);
    for (const auto* ensemble : {&kParametresSC, &kParametresUtilisateur, &kParametresAgent})
        configuration.chargerListeParam(ioBase, *ensemble);
    TRACE_INFO("Configuration : {}", Codec::encoder(configuration.versTrace()));
    // Copied out now because `configuration` is moved into the server further down and must not be
    // read after that.
    const auto idCible = configuration.texte(P::idCible);
    if (iRedirectionTraces) Controle::changerFichierSortie("CibleStockage_" + idCible, Dossiers::traces());
    // Declared outside the `if` so that an active redirection lasts until the function returns,
    // the server's run included.
    std::optional<RedirectionConsole> redirection;
    if (configuration.vrai(P::redirectionTraces)) redirection.emplace();

    const surveillance::Contexte contexte(
        configuration.texte(P::compte), Json{{"id_cible", idCible}, {"cmd", std::string(COMMANDE())}});
    // The server is a local of this lambda: it is built, run and destroyed inside the monitoring
    // context.
    contexte.executer([&] {
        ServeurStockage serveur(servicesHttpCible(), servicesWsCible(mMaj), cheminVersRacine() / "Cible_Stockage",
                                std::move(configuration), ioBase);
        serveur.lancer();
    });
}

}  // namespace olvex
