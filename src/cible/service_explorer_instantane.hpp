#pragma once
// The file tree of a backup version, read by the agent itself (it alone holds the keyring that
// opens the map), so that the user can pick what to restore.
#include "cible/service_ws_cible.hpp"

namespace olvex {

// Token for the central server's services the exploration calls, seconds.
inline constexpr std::int64_t kValiditeJetonExploration = 3600;

class ServiceWSExplorerInstantane : public ServiceWsCible {
public:
    explicit ServiceWSExplorerInstantane(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;
};

}  // namespace olvex
