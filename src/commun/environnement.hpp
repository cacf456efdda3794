#pragma once
// Deployment phase, environment variables, program version and the program root.
#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace olvex {

enum class Phase { prd, stg, dev };

std::string_view valeur(Phase iPhase);
// The phase's suffix for service names: nothing for prd, separator + "stg" / "dev" otherwise.
std::string prefixeSF(Phase iPhase, std::string_view iSeparateur = "");
inline std::string prefixeURI(Phase iPhase, std::string_view iSeparateur = "") {
    return prefixeSF(iPhase, iSeparateur);
}

class Environnement {
public:
    static constexpr const char* kPhase = "VORLANE_PHASE";
    static constexpr const char* kForceSentry = "VORLANE_FORCE_SENTRY";
    static constexpr const char* kLogConf = "VORLANE_LOG_CONF";
    static constexpr const char* kPrefix = "VORLANE_PREFIX";
    static constexpr const char* kTracesD = "VORLANE_TRACES_D";
    static constexpr const char* kCleLivraison = "VORLANE_CLE_LIVRAISON";
    static constexpr const char* kInstance = "VORLANE_INSTANCE";
    static constexpr const char* kSiteUtUrl = "VORLANE_SITE_UT_URL";
    // Trusted certificate authorities of the HTTP and WebSocket clients (a PEM bundle).
    static constexpr const char* kBundleAC = "VORLANE_CA_BUNDLE";
    // Replaces the program root (tests and unusual installations).
    static constexpr const char* kRacine = "OLVEX_RACINE";

    static Phase phaseActive();
    static bool forcerSentry();
    // The variable's value when set (possibly empty).
    static std::optional<std::string> lire(const char* iNom);
};

struct TupleVersion {
    int majeur = 0;
    int mineur = 0;
    int correctif = 0;
    auto operator<=>(const TupleVersion&) const = default;
};

inline constexpr std::string_view kIdVersionZeroCh = "0.0.0";
inline constexpr TupleVersion kIdVersionZero{0, 0, 0};
inline constexpr std::string_view kVersionRegex = R"([0-9]{1,2}\.[0-9]{1,2}\.[0-9]{1,2})";

TupleVersion decoderVersion(std::string_view iTexte);
std::string encoderVersion(const TupleVersion& iVersion);
int versVersionEntiere(const TupleVersion& iVersion);
bool versionValide(std::string_view iTexte);

// The running program's version, read once from the program root.
const std::string& kIdVersionCh();
const TupleVersion& kIdVersion();

// The folder holding the shipped data files.
std::filesystem::path cheminVersRacine();
// True when running as the installed executable.
bool livraisonBinaire();
// Replaces the program root for the rest of the process (tests).
void definirRacine(const std::filesystem::path& iRacine);

}  // namespace olvex
