#pragma once
// The block services the central server drives over the WebSocket: store, fetch, verify and
// delete blocks, and rebuild a segment's lost block to store it on another target.
#include "cible/service_ws_cible.hpp"

namespace olvex {

// Error texts of a delete answer are cut to this length.
inline constexpr std::size_t kLongueurMaxExpSuppression = 1024;

class ServiceWSStockerBloc : public ServiceWsCible {
public:
    explicit ServiceWSStockerBloc(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;
};

class ServiceWSObtenirBloc : public ServiceWsCible {
public:
    explicit ServiceWSObtenirBloc(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;
};

class ServiceWSVerifierBloc : public ServiceWsCible {
public:
    explicit ServiceWSVerifierBloc(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;
};

class ServiceWSSupprimerBlocs : public ServiceWsCible {
public:
    explicit ServiceWSSupprimerBlocs(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;
};

class ServiceCorrigerPerteBloc : public ServiceWsCible {
public:
    explicit ServiceCorrigerPerteBloc(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;
};

}  // namespace olvex
