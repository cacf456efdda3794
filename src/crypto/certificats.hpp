#pragma once
// Certificates of the service's private authority and of storage targets.
#include <openssl/types.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "commun/role.hpp"

namespace olvex {

struct SupprimeurX509 {
    void operator()(X509* iCert) const;
};
using CertX509 = std::unique_ptr<X509, SupprimeurX509>;

class Certificats {
public:
    static constexpr std::string_view nomOrg = "Vorlane-Cloud";
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> nomCA{{
        {"C", "FR"},
        {"O", nomOrg},
        {"OU", PerformateursSM::AC},
    }};

    // Self-signed authority certificate (PEM) valid `iJours` days.
    static std::string racine(std::string_view iClePriveeAC, int iJours);
    // A storage target's certificate for its public key; `iNomSujet` (the target's identifier)
    // becomes its OU and its only DNS name. The authority certificate must belong to the key.
    static std::string feuilleCible(std::string_view iClePubliqueSujet, std::string_view iNomSujet,
                                    std::string_view iClePriveeAC, int iJours, std::string_view iCertAC);
    // The subject's public key (PEM SubjectPublicKeyInfo) of a PEM certificate.
    static std::string clePubliqueSujet(std::string_view iCertPem);
    // Issuer, validity (from one day back), random serial and subject key; nothing signed yet.
    static CertX509 certBuilder(const EVP_PKEY& iCle, int iJours);
};

}  // namespace olvex
