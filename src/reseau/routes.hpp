/*
 * Maps each member of four enums to the text its peers know it by, at compile time. Each enum has
 * a table holding its pairs in member order, and static assertions stop the build when an entry is
 * out of place. tableRoutes picks the table from the type of its argument, so that valeur can
 * index it with the member's number. CheminService accepts a member or free text and keeps an
 * owned string. ressourcesJeton turns such services, or an array of members, into a token's
 * resource list. A new member means changing the enum, its table and the table's size together.
 */
#pragma once
// The names of every remote operation. A value beginning with "/" is an HTTP path, appended by
// clients to a server's base URL and registered by servers; one beginning with "ws.jrpc." is a
// JSON-RPC method of the WebSocket channel. The same values are the resources listed by security
// tokens. They are shared with the central server and with other agents, so they are kept
// exactly as the peers spell them, the central paths under "/metadonnes/" included.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/jeton_modele.hpp"

namespace olvex {

// Services of the central server.
enum class AccesServeurCentral {
    // A member's number is its position, counted from 0, and serves as the index into
    // kRoutesServeurCentral; no member may be given another value. The text cannot be deduced from
    // the name: miseAJour is "/livraisons/maj", enregisterMetadonnees is
    // "/metadonnees/instantane", and decouverteClientsWS is an HTTP path despite its ending.
    enregisterMetadonnees,
    inscrireAgent,
    inscrireCibleCloud,
    desactiverAppareil,
    retirerAppareil,
    activerCible,
    lierAgent,
    emettreJetonLiaison,
    verifierAutoconf,
    inscrireUtilisateur,
    definirQuotas,
    authUtilisateur,
    obtenirCible,
    obtenirCompositionInstantane,
    obtenirCompagnonBase,
    obtenirStatistiquesVolume,
    listerVolumes,
    supprVolume,
    reequilibrerVolume,
    listerAgents,
    detailsAppareil,
    desactiverUtilisateur,
    activerUtilisateur,
    listerSegmentsLibres,
    reserverSegmentsLibres,
    detaillerQuota,
    activerPartage,
    miseAJour,
    decouverteServices,
    configurationClients,
    scrubStockage,
    pivotEnvoiSegment,
    wsPivotEnvoiSegment,
    pivotRecupSegment,
    wsPivotRecupSegment,
    decouverteClientsWS,
    creerRegleConfiguration,
    supprRegleConfiguration,
    lancerCommandeCible,
    resultatCommandeCible,
    listerTachesCible,
    planifierOperation,
    modifierOperation,
    declencherOperation,
    desactiverOperation,
    activerOperation,
    listerOperations,
    supprOperation,
    listerUtilisateurs,
    enregistrerCleUt,
    enregistrerCleMaster,
    majMetaChiffrementBinaire,
    obtenirClesPubliques,
    listerFonctionalites,
    recoCopies,
    dumpProf,
    scModifierParamsPartage,
    modifierIdentifiantsCloud,
    obtenirStatistiquesSC,
    envoiRapportEtatSC,
};

// Services of a storage target: HTTPS paths and the JSON-RPC methods it answers.
enum class AccesServeurStockage {
    // The value in the table decides the channel, not the name: challengeStockage and
    // corrigerPerteBloc are JSON-RPC methods although they lack the ws prefix. Storing and
    // fetching a block exist on both channels under separate texts, so a token that lists
    // obtenirBloc does not thereby list wsObtenirBloc.
    obtenirBloc,
    stockerBloc,
    listerBlocs,
    id,
    challengeStockage,
    corrigerPerteBloc,
    wsStockerBloc,
    wsObtenirBloc,
    wsSupprimerBlocs,
    wsLancerRestauration,
    wsLancerTeleversement,
    wsResultatTache,
    wsExplorerDossier,
    wsActiverPartage,
    wsExplorerInstantane,
    wsLancerScanAccesArborescence,
    wsInfosPartage,
    wsMaj,
    wsModParamsPartage,
    wsObtenirLogs,
    wsRotationCle,
    wsVerifierBloc,
};

// Services of the local linking and key-recovery server (loopback only).
enum class AccesServeurLiaison {
    lierAgent,
    declencherActionAgent,
    etapesRequises,
    fournirCleMaster,
    serviceEcheanceServeur,
};

// Account services of the platform's orchestrator; the agent calls none of them.
enum class AccesOrchestrateurSolvence {
    authClient,
    reinitMdpClient,
    envoiLienReinitMdpClient,
    accesPortailClient,
};

// One row of a table. The member stands beside its text so that tableDansLOrdre can check its
// position; valeur goes by the index and does not compare it. The view refers to a string literal
// in the tables below, which lives as long as the program, so nothing is owned here.
template <typename E>
struct EntreeRoute {
    E membre;
    std::string_view valeur;
};

// Tables in member order: a member's value is found by its index.
inline constexpr std::array<EntreeRoute<AccesServeurCentral>, 60> kRoutesServeurCentral{{
    {AccesServeurCentral::enregisterMetadonnees, "/metadonnees/instantane"},
    {AccesServeurCentral::inscrireAgent, "/metadonnees/inscrireAgent"},
    {AccesServeurCentral::inscrireCibleCloud, "/metadonnees/inscrireCibleCloud"},
    {AccesServeurCentral::desactiverAppareil, "/metadonnes/desactiverAppareil"},
    {AccesServeurCentral::retirerAppareil, "/metadonnes/retirerAppareil"},
    {AccesServeurCentral::activerCible, "/metadonnes/activerCible"},
    {AccesServeurCentral::lierAgent, "/metadonnees/lierAgent"},
    {AccesServeurCentral::emettreJetonLiaison, "/metadonnees/emettreJetonLiaison"},
    {AccesServeurCentral::verifierAutoconf, "/metadonnees/verifierAutoconf"},
    {AccesServeurCentral::inscrireUtilisateur, "/metadonnees/inscrireUtilisateur"},
    {AccesServeurCentral::definirQuotas, "/metadonnees/definirQuotas"},
    {AccesServeurCentral::authUtilisateur, "/metadonnees/authUtilisateur"},
    {AccesServeurCentral::obtenirCible, "/metadonnees/obtenirCible"},
    {AccesServeurCentral::obtenirCompositionInstantane, "/metadonnees/obtenirCompositionInstantane"},
    {AccesServeurCentral::obtenirCompagnonBase, "/metadonnees/obtenirCompagnonBase"},
    {AccesServeurCentral::obtenirStatistiquesVolume, "/metadonnees/obtenirStatistiquesVolume"},
    {AccesServeurCentral::listerVolumes, "/metadonnees/listerVolumes"},
    {AccesServeurCentral::supprVolume, "/metadonnees/supprVolume"},
    {AccesServeurCentral::reequilibrerVolume, "/metadonnees/reequilibrerVolume"},
    {AccesServeurCentral::listerAgents, "/metadonnes/listerAgents"},
    {AccesServeurCentral::detailsAppareil, "/metadonnes/detailsAppareil"},
    {AccesServeurCentral::desactiverUtilisateur, "/metadonnees/desactiverUtilisateur"},
    {AccesServeurCentral::activerUtilisateur, "/metadonnees/activerUtilisateur"},
    {AccesServeurCentral::listerSegmentsLibres, "/metadonnes/listerSegLibres"},
    {AccesServeurCentral::reserverSegmentsLibres, "/metadonnees/reserverSegmentsLibres"},
    {AccesServeurCentral::detaillerQuota, "/metadonnees/quota"},
    {AccesServeurCentral::activerPartage, "/metadonnees/activerPartage"},
    {AccesServeurCentral::miseAJour, "/livraisons/maj"},
    {AccesServeurCentral::decouverteServices, "/services/decouverte"},
    {AccesServeurCentral::configurationClients, "/clients/configuration"},
    {AccesServeurCentral::scrubStockage, "/administration/scrubStockage"},
    {AccesServeurCentral::pivotEnvoiSegment, "/pivot/envoiSegment"},
    {AccesServeurCentral::wsPivotEnvoiSegment, "ws.jrpc.pivot.envoiSegment"},
    {AccesServeurCentral::pivotRecupSegment, "/pivot/recupSegment"},
    {AccesServeurCentral::wsPivotRecupSegment, "ws.jrpc.pivot.recupSegment"},
    {AccesServeurCentral::decouverteClientsWS, "/administration/decouverteClientWS"},
    {AccesServeurCentral::creerRegleConfiguration, "/administration/creerRegleConfig"},
    {AccesServeurCentral::supprRegleConfiguration, "/administration/supprRegleConfig"},
    {AccesServeurCentral::lancerCommandeCible, "/cible/lancerCommande"},
    {AccesServeurCentral::resultatCommandeCible, "/cible/resultatCommande"},
    {AccesServeurCentral::listerTachesCible, "/cible/listerTaches"},
    {AccesServeurCentral::planifierOperation, "/planification/planOperation"},
    {AccesServeurCentral::modifierOperation, "/planification/modifierOperation"},
    {AccesServeurCentral::declencherOperation, "/planification/declencherOperation"},
    {AccesServeurCentral::desactiverOperation, "/planification/desactiverOperation"},
    {AccesServeurCentral::activerOperation, "/planification/activerOperation"},
    {AccesServeurCentral::listerOperations, "/planification/listerOperations"},
    {AccesServeurCentral::supprOperation, "/planification/supprOperation"},
    {AccesServeurCentral::listerUtilisateurs, "/metadonnees/listerUtilisateurs"},
    {AccesServeurCentral::enregistrerCleUt, "/metadonnees/enregistrerCleUt"},
    {AccesServeurCentral::enregistrerCleMaster, "/metadonnees/enregistrerCleMaster"},
    {AccesServeurCentral::majMetaChiffrementBinaire, "/metadonnees/majMetaChiffrementCleMaster"},
    {AccesServeurCentral::obtenirClesPubliques, "/metadonnees/obtenirClesPubliques"},
    {AccesServeurCentral::listerFonctionalites, "/sc/listerFonctionalites"},
    {AccesServeurCentral::recoCopies, "/metadonnees/recoCopies"},
    {AccesServeurCentral::dumpProf, "/sc/dumpProf"},
    {AccesServeurCentral::scModifierParamsPartage, "/metadonnes/modifierParamsPartage"},
    {AccesServeurCentral::modifierIdentifiantsCloud, "/metadonnees/cibles/cloud/modifierIdentifiants"},
    {AccesServeurCentral::obtenirStatistiquesSC, "/sc/stats"},
    {AccesServeurCentral::envoiRapportEtatSC, "/sc/envoiRapportEtat"},
}};

// The size must equal the number of members. One entry too many does not compile. With one
// missing, the last slot is zero-filled: its member number is 0 while its index is 21, and the
// assertion below fails.
inline constexpr std::array<EntreeRoute<AccesServeurStockage>, 22> kRoutesServeurStockage{{
    {AccesServeurStockage::obtenirBloc, "/stockage/obtenirBloc"},
    {AccesServeurStockage::stockerBloc, "/stockage/stockerBloc"},
    {AccesServeurStockage::listerBlocs, "/stockage/listerBlocs"},
    {AccesServeurStockage::id, "/stockage/id"},
    {AccesServeurStockage::challengeStockage, "ws.jrpc.challengeStockage"},
    {AccesServeurStockage::corrigerPerteBloc, "ws.jrpc.corrigerPerteBloc"},
    {AccesServeurStockage::wsStockerBloc, "ws.jrpc.stockerBloc"},
    {AccesServeurStockage::wsObtenirBloc, "ws.jrpc.obtenirBloc"},
    {AccesServeurStockage::wsSupprimerBlocs, "ws.jrpc.supprimerBlocs"},
    {AccesServeurStockage::wsLancerRestauration, "ws.jrpc.lancerRestauration"},
    {AccesServeurStockage::wsLancerTeleversement, "ws.jrpc.lancerTeleversement"},
    {AccesServeurStockage::wsResultatTache, "ws.jrpc.resultatTache"},
    {AccesServeurStockage::wsExplorerDossier, "ws.jrpc.explorerDossier"},
    {AccesServeurStockage::wsActiverPartage, "ws.jrpc.activerPartage"},
    {AccesServeurStockage::wsExplorerInstantane, "ws.jrpc.explorerInstantane"},
    {AccesServeurStockage::wsLancerScanAccesArborescence, "ws.jrpc.lancerScanAccesArborescence"},
    {AccesServeurStockage::wsInfosPartage, "ws.jrpc.infosPartage"},
    {AccesServeurStockage::wsMaj, "ws.jrpc.miseAJour"},
    {AccesServeurStockage::wsModParamsPartage, "ws.jrpc.modifierParamsPartage"},
    {AccesServeurStockage::wsObtenirLogs, "ws.jrpc.obtenirLogs"},
    {AccesServeurStockage::wsRotationCle, "ws.jrpc.rotationCle"},
    {AccesServeurStockage::wsVerifierBloc, "ws.jrpc.verifierBloc"},
}};

// The paths have three different prefixes, so a caller must take the whole text from the table and
// cannot build it from a common root and the member's name.
inline constexpr std::array<EntreeRoute<AccesServeurLiaison>, 5> kRoutesServeurLiaison{{
    {AccesServeurLiaison::lierAgent, "/serveur_liaison/lier_agent"},
    {AccesServeurLiaison::declencherActionAgent, "/serveur_liaison/declencher_action_agent"},
    {AccesServeurLiaison::etapesRequises, "/serveur_liaison/etapes_requises"},
    {AccesServeurLiaison::fournirCleMaster, "/serveur_cle_master/fournir_cle_master"},
    {AccesServeurLiaison::serviceEcheanceServeur, "/serveur_local/echeance_serveur"},
}};

inline constexpr std::array<EntreeRoute<AccesOrchestrateurSolvence>, 4> kRoutesOrchestrateurSolvence{{
    {AccesOrchestrateurSolvence::authClient, "/auth/client"},
    {AccesOrchestrateurSolvence::reinitMdpClient, "/client/reinit-mdp"},
    {AccesOrchestrateurSolvence::envoiLienReinitMdpClient, "/client/lien-reinit-mdp"},
    {AccesOrchestrateurSolvence::accesPortailClient, "/client/portail"},
}};
namespace detail {
// Compares each entry's member number with its index. If entries 3 and 4 were swapped, index 3
// would hold the member numbered 4 and the result would be false. A duplicate or a gap fails in
// the same way, because the numbers have to run 0, 1, 2 and so on. The table alone is examined, so
// a member appended to an enum needs its entry in the same change.
template <typename E, std::size_t N>
constexpr bool tableDansLOrdre(const std::array<EntreeRoute<E>, N>& iTable) {
    for (std::size_t i = 0; i < N; ++i)
        if (static_cast<std::size_t>(iTable[i].membre) != i) return false;
    return true;
}
}  // namespace detail

// valeur indexes the tables without comparing members, so its answers rest on these assertions. A
// further table needs its own line here.
static_assert(detail::tableDansLOrdre(kRoutesServeurCentral));
static_assert(detail::tableDansLOrdre(kRoutesServeurStockage));
static_assert(detail::tableDansLOrdre(kRoutesServeurLiaison));
static_assert(detail::tableDansLOrdre(kRoutesOrchestrateurSolvence));

// The argument's value is not used: its type alone selects the overload, and so the table. The
// returned span stays valid for the whole program, since the tables are inline constants. A new
// route enum joins the rest of this code by getting an overload of its own beside these.
constexpr std::span<const EntreeRoute<AccesServeurCentral>> tableRoutes(AccesServeurCentral) {
    return kRoutesServeurCentral;
}
constexpr std::span<const EntreeRoute<AccesServeurStockage>> tableRoutes(AccesServeurStockage) {
    return kRoutesServeurStockage;
}
constexpr std::span<const EntreeRoute<AccesServeurLiaison>> tableRoutes(AccesServeurLiaison) {
    return kRoutesServeurLiaison;
}
constexpr std::span<const EntreeRoute<AccesOrchestrateurSolvence>> tableRoutes(AccesOrchestrateurSolvence) {
    return kRoutesOrchestrateurSolvence;
}

// Satisfied by a type for which a tableRoutes overload can be called. It keeps valeur and the
// member constructor of CheminService out of overload resolution for strings and unrelated enums,
// so that a plain path goes to the text constructors.
template <typename E>
concept MembreRoute = requires(E iMembre) { tableRoutes(iMembre); };

// Works in constant expressions as well as at run time. For wsMaj, the eighteenth member of its
// enum, the index is 17 and the result "ws.jrpc.miseAJour". The index is not checked against the
// table's size, so iMembre must be a declared member and not a number cast to the enum.
template <MembreRoute E>
constexpr std::string_view valeur(E iMembre) {
    return tableRoutes(iMembre)[static_cast<std::size_t>(iMembre)].valeur;
}

// The resources granted by a restore token, in this order.
inline constexpr std::array<AccesServeurCentral, 4> K_LISTE_RESSOURCES_RESTAURATION{
    AccesServeurCentral::obtenirCompositionInstantane,
    AccesServeurCentral::obtenirCompagnonBase,
    AccesServeurCentral::pivotRecupSegment,
    AccesServeurCentral::listerVolumes,
};

// A service named by a route member or by a plain path.
class CheminService {
public:
    // The constructors are implicit on purpose of use: a function taking a CheminService can be
    // called with a member or a path directly. A member's text is copied from its table.
    template <MembreRoute E>
    CheminService(E iMembre) : mTexte(valeur(iMembre)) {}
    // Free text is kept as it comes, without being looked up in the tables, so a misspelt path is
    // not noticed here. The characters are copied, and the caller's view may end after the call.
    CheminService(std::string_view iChemin) : mTexte(iChemin) {}
    // This overload and the one for std::string let both types convert implicitly. Through the
    // string_view constructor alone they would need two user-defined conversions in a row, which
    // the language does not allow. The pointer must not be null, as std::string is built from it.
    CheminService(const char* iChemin) : mTexte(iChemin) {}
    CheminService(const std::string& iChemin) : mTexte(iChemin) {}

    // The reference lasts as long as this object; do not keep it from a temporary CheminService.
    const std::string& texte() const { return mTexte; }
    // Lets a service stand where a token resource is expected, which is how the list form of
    // ressourcesJeton fills its vector.
    operator TexteJeton() const { return TexteJeton(mTexte); }

private:
    std::string mTexte;
};

// A token's resource list from members or paths.
inline std::vector<TexteJeton> ressourcesJeton(std::initializer_list<CheminService> iServices) {
    return {iServices.begin(), iServices.end()};
}
// The form for a fixed array such as K_LISTE_RESSOURCES_RESTAURATION. It reads each text straight
// from the table, without building a CheminService, and keeps the array's order: that constant
// gives the composition path first and "/metadonnees/listerVolumes" last.
template <MembreRoute E, std::size_t N>
std::vector<TexteJeton> ressourcesJeton(const std::array<E, N>& iMembres) {
    std::vector<TexteJeton> oRessources;
    oRessources.reserve(N);
    for (E membre : iMembres) oRessources.emplace_back(valeur(membre));
    return oRessources;
}

}  // namespace olvex
