/*
 * Answers a linked agent's requests for its configuration rules and for its account's backups.
 * Both services turn the token's performer into an agent record through assertAgentConnu, then
 * pass what that record holds to reglesFusionnees or listeVolumes and return the result unchanged.
 */
#include "services_sc.hpp"

#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "reseau/routes.hpp"
#include "regles_sc.hpp"
#include "volumes_sc.hpp"

namespace olvex::sc {

AgentSC assertAgentConnu(MagasinSC& ioMagasin, const std::string& iIdAgent) {
    // Only a token signed with the key linking gave leads here: the linking has completed.
    auto oAgent = ioMagasin.agentAppelant(iIdAgent);
    if (!oAgent)
        throw ErreurSecurite({.titre = "Agent inconnu du serveur central",
                              .privees = Json{{"agent", iIdAgent}},
                              .specialisation = CodeErreur::authIdentifiantInvalide});
    // Moved out explicitly because the local is an optional and the return type is the record
    // inside it.
    return std::move(*oAgent);
}

// Requires the storage target role, so a linking code, which has the user role, does not open this
// service.
ServiceConfigurationClients::ServiceConfigurationClients(ServeurGenerique& ioServeur, MagasinSC& ioMagasin)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurCentral::configurationClients)), "POST", true, ioServeur,
                           std::nullopt, {TexteJeton(Role::cibleStockage)}, std::monostate{}),
      mMagasin(ioMagasin) {}

ResultatService ServiceConfigurationClients::_executer(const Json&, const std::string& iPerformateur,
                                                       const std::string&, const Json&, const Configuration&) {
    const auto agent = assertAgentConnu(mMagasin, iPerformateur);
    // Takes the agent's identifier as well as its account, so two agents of one account can
    // receive different rules.
    return reglesFusionnees(mMagasin, agent.compte, agent.id);
}

ServiceListerVolumes::ServiceListerVolumes(ServeurGenerique& ioServeur, MagasinSC& ioMagasin)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurCentral::listerVolumes)), "POST", true, ioServeur,
                           std::nullopt, {TexteJeton(Role::cibleStockage)}, std::monostate{}),
      mMagasin(ioMagasin) {}

ResultatService ServiceListerVolumes::_executer(const Json&, const std::string& iPerformateur, const std::string&,
                                                const Json&, const Configuration&) {
    const auto agent = assertAgentConnu(mMagasin, iPerformateur);
    // Only the account is passed: its agents all ask for the same list.
    return listeVolumes(mMagasin, agent.compte);
}

}  // namespace olvex::sc
