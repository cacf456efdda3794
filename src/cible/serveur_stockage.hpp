#pragma once
// The storage target's server: the block store once sharing is on, its HTTPS listener, the
// WebSocket client that carries the central server's orders, the periodic refresh of the central
// configuration, and the start and stop sequences of the `cible` sub-command.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cible/planificateur.hpp"
#include "cible/serveur_avec_stockage.hpp"
#include "reseau/websocket_client.hpp"
#include "reseau/websocket_service.hpp"

namespace olvex {

class ServeurStockage;

using FabriqueServiceWs = std::function<std::shared_ptr<InterfaceServiceWebSocket>(ServeurStockage&)>;

template <typename Service>
FabriqueServiceWs fabriqueWs() {
    return [](ServeurStockage& ioServeur) { return std::make_shared<Service>(ioServeur); };
}

// The name of the configuration refresh job.
inline constexpr std::string_view kTacheRafConf = "TacheRafConf";
// Written beside the state database once the target serves, removed when it stops: where it
// listens, for launchers.
inline constexpr std::string_view kFichierEcoute = "cible.json";

class ServeurStockage : public ServeurAvecStockage {
public:
    // The configuration must hold "idCible", "urlWS", "versionMinimale", the WebSocket settings and
    // the server limits; the signing key pair of ("idCible", "Cible_Stockage") must be registered.
    ServeurStockage(std::vector<FabriqueService> iServicesHttp, std::vector<FabriqueServiceWs> iServicesWs,
                    std::filesystem::path iRacineProgramme, Configuration iConfig, BaseEtat& ioBaseEtat);
    ~ServeurStockage() override;

    // Starts, serves until shutdown is requested, then stops in order. A start failure stops what
    // had been started and is raised.
    void lancer();
    // Builds the store, opens the listener when an address is set, schedules the refresh.
    void _lancerPartage();
    // What is announced to peers; absent while no listener runs.
    std::optional<std::string> _obtenirAdressePublique() const;
    std::optional<std::uint16_t> _obtenirPortPublic() const;

    std::vector<RegistreGrammairesOpt::EntreeGrammaire> genNomsGrammaires() const override;
    const RegistreServicesWs& accServicesWs() const { return mServicesWs; }
    ClientWebsocket& accClientWebsocket() { return *mClient; }
    Planificateur& accPlanificateur() { return mPlanificateur; }

    // Fetches the central configuration, puts it in place over the local one, applies its storage
    // limit and reschedules the refresh.
    void _miseAJourConfiguration();
    // Changes settings the target owns (persisted values, share parameters, its quota) in its
    // local configuration; the central values stay laid over them.
    void modifierConfigLocale(const std::function<void(Configuration&)>& iModification);
    // The limit the store enforces from now on, whichever layer of the configuration set it.
    void appliquerLimite(std::int64_t iLimite);
    // Writes the listening file and its trace line.
    void publierEcoute(bool iWsConnecte) const;

private:
    void migrationBase061400();
    void _configurationHotePort();
    // Every step runs whatever the previous ones did; the first failure is returned.
    std::exception_ptr sequenceExtinction();

    std::vector<FabriqueService> mFabriquesHttp;
    RegistreServicesWs mServicesWs;
    Planificateur mPlanificateur;
    std::unique_ptr<ClientWebsocket> mClient;

    mutable std::mutex mMutexAdresse;
    std::optional<std::string> mHoteEcoute;
    std::optional<std::uint16_t> mPortEcoute;
    std::optional<std::string> mAdresseExterne;
    std::optional<std::uint16_t> mPortExterne;
    std::mutex mMutexPartage;
    bool mPartageLance = false;
    // What the target runs with is always the local configuration with the latest central values
    // over it: an entry the server stops setting gets its local value back.
    std::mutex mMutexConfigLocale;
    Configuration mConfigLocale;
    Json mValeursCentrales = Json::object();
};

// The block store of this configuration ("categorie_stockage", "stockage", "limiteUtilisateur"),
// pasteurising with the keyring of the state database, created and stored when there is none.
// The sender key pair must be given with its private half.
std::shared_ptr<BasePersistance> initialiserPartage(const Configuration& iConfig, BaseEtat& ioBase,
                                                    const CodecBoxNaCl* iCleExpediteur);

// {"adresse", "port_stockage", "espace_libre", "espace_utilise", "espace_prealloue"}; "espace_libre"
// is the room the store accepts (`calculerEspaceAccepte`), not the volume's: a server that
// allocates by it never sends a block the limit refuses.
Json genererInfosPartage(const std::optional<std::string>& iAdresse, std::optional<std::uint16_t> iPort,
                         BasePersistance& ioStockage);

}  // namespace olvex
