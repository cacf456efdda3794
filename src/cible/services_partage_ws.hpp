#pragma once
// The services through which the central server manages the agent as a whole: turn sharing on,
// change the shared quota, read the agent's state, browse its folders and fetch its logs.
#include <cstdint>
#include <filesystem>

#include "cible/plateforme_exploration.hpp"
#include "cible/service_ws_cible.hpp"

namespace olvex {

inline constexpr std::size_t kLongueurMaxNom = 256;
inline constexpr std::size_t kLimiteRetourDossiers = 2000;
inline constexpr std::size_t kLimiteRetourFichiers = 500;
// The most log bytes one answer carries, all files together.
inline constexpr std::int64_t kQuotaMaxLogs = 20971520;
// The current log file and its rotated copies ".1" to ".10".
inline constexpr int kNombreFichiersLogs = 11;

class ServiceWSActiverPartage : public ServiceWsCible {
public:
    explicit ServiceWSActiverPartage(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;
};

class ServiceWSModifierParamsPartage : public ServiceWsCible {
public:
    explicit ServiceWSModifierParamsPartage(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;
};

class ServiceWSInfosPartage : public ServiceWsCible {
public:
    explicit ServiceWSInfosPartage(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;
};

class ServiceWSExplorerDossier : public ServiceWsCible {
public:
    explicit ServiceWSExplorerDossier(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;
};

class ServiceWSObtenirLogs : public ServiceWsCible {
public:
    explicit ServiceWSObtenirLogs(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;
};

// The listing of a folder: {"racine", "dossiers", "debut_plage_dossiers", "nb_dossiers",
// "fichiers", "debut_plage_fichiers", "nb_fichiers"}; an empty text lists the home folder.
Json explorerDossier(const std::string& iRacine);
// The same with the given system's rules: on Windows, the home folder's listing starts with the
// drives ("X:/ (Lecteur)") and junctions are never listed.
Json explorerDossier(const std::string& iRacine, const PlateformeExploration& iPlateforme);

// The first bytes of the log file and of its rotated copies, at most `iTailleMax` in all.
std::vector<Octets> lireLogs(const std::filesystem::path& iFichierLog, std::int64_t iTailleMax);

}  // namespace olvex
