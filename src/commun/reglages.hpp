#pragma once
// Deployment settings: the values an operator of the service chooses, kept in one place.
#include <string_view>

namespace olvex::reglages {

// The central server's host is <kPremierLabelSC><phase suffix>.<kDomaineSC>, port kPortSC.
inline constexpr std::string_view kPremierLabelSC = "sc";
inline constexpr std::string_view kDomaineSC = "vorlane-cloud.com";
inline constexpr int kPortSC = 8443;

inline constexpr std::string_view kEmailSupport = "support@vorlane-cloud.com";
// Where the error-monitoring hooks would report; monitoring is switched off.
inline constexpr std::string_view kPointSurveillance = "";
// The user web interface's login page (overridden by VORLANE_SITE_UT_URL).
inline constexpr std::string_view kSiteUtilisateur = "https://app.vorlane-cloud.com/connexion";

}  // namespace olvex::reglages
