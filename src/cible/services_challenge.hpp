#pragma once
// The central server's supervision services: the storage challenge (fetch blocks from other
// targets and say whether each is intact) and the one-time registration of the user's master
// public key, answered by a rotation challenge kept in the state database.
#include <mutex>
#include <string_view>

#include "cible/service_ws_cible.hpp"

namespace olvex {

enum class ResultatChallenge { succes, blocCompromis, autreErreur };
std::string_view valeur(ResultatChallenge iResultat);

// The version written in both challenge documents.
inline constexpr std::string_view kVersionChallengeRotation = "7.10.0";

class ServiceChallengeStockage : public ServiceWsCible {
public:
    explicit ServiceChallengeStockage(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;
};

class ServiceWSRotationCle : public ServiceWsCible {
public:
    explicit ServiceWSRotationCle(ServeurStockage& ioServeur);
    MessageWs executer(MessageWs iParams, const std::string& iPerformateur, const std::string& iRole) override;

private:
    // Reads and writes of one registration happen together.
    std::mutex mSectionCritique;
};

// The public challenge document already stored, or a new challenge for that master public key
// (export form), whose secret and public documents are stored in that order.
std::string genererEtEnregistrerChallenge(BaseEtat& ioBase, std::string_view iClePubMaster);

}  // namespace olvex
