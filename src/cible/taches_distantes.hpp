#pragma once
// The long operations the central server starts on the agent: a backup, a restore and an
// access scan, each a task of the server's manager, and the service that reports on them.
#include <filesystem>
#include <string>

#include "cible/gestionnaire_taches.hpp"
#include "cible/service_ws_cible.hpp"
#include "commun/configuration.hpp"
#include "sauvegarde/controleur_tar.hpp"

namespace olvex {

class ClientWebsocket;

// The backup command's body with the received parameters; stopping it stops its tar controller.
class TacheTeleversement : public Tache {
public:
    TacheTeleversement(Configuration iConfig, BaseEtat& ioBase, ClientWebsocket* ioWs);
    // Raises the stop error when a stop was already asked for.
    void definirPropagationStop(ControleurTar& ioControleur);

protected:
    std::variant<Json, ResultatTache> _exec() override;
    void propagerStop() override;

private:
    Configuration mConfig;
    BaseEtat& mBase;
    ClientWebsocket* mWs;
    ControleurTar* mControleur = nullptr;
};

// The restore command's body with the received parameters.
class TacheRestauration : public Tache {
public:
    TacheRestauration(Configuration iConfig, BaseEtat& ioBase);

protected:
    std::variant<Json, ResultatTache> _exec() override;

private:
    Configuration mConfig;
    BaseEtat& mBase;
};

// The access scan of a folder; its result is the statistics' answer form.
class TacheScan : public Tache {
public:
    TacheScan(std::filesystem::path iRacine, std::vector<std::string> iNomsExclus,
              std::vector<std::string> iExtensionsExclues);

protected:
    std::variant<Json, ResultatTache> _exec() override;

private:
    std::filesystem::path mRacine;
    std::vector<std::string> mNomsExclus;
    std::vector<std::string> mExtensionsExclues;
};

// The configuration a remote backup or restore runs with: the catalogue's defaults, the
// received parameters converted to their types over them.
Configuration configurationTeleversementDistant(const Json& iParametres);
Configuration configurationRestaurationDistante(const Json& iParametres);

class ServiceWSLancerTeleversement : public ServiceWsCible {
public:
    explicit ServiceWSLancerTeleversement(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;
};

class ServiceWSLancerRestauration : public ServiceWsCible {
public:
    explicit ServiceWSLancerRestauration(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;
};

class ServiceWsLancerScanAccesArborescence : public ServiceWsCible {
public:
    explicit ServiceWsLancerScanAccesArborescence(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;
};

class ServiceWSResultatTache : public ServiceWsCible {
public:
    explicit ServiceWSResultatTache(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;
};

// The manager of the target's server.
GestionnaireTaches& gestionnaireDe(ServeurStockage& ioServeur);

}  // namespace olvex
