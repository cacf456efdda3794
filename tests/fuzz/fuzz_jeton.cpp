// libFuzzer target: a received token, cut into its JWS sections, then verified as a server does
// (ES256 signature with the key of the seeds' signer, audience, expiry, role, resources,
// delegate) and read through the unsigned view. Every refusal must be an ErreurSecurite (the
// unsigned reading: ErreurValidationJeton); an accepted token must be the one its sections say, in
// their only encoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commun/probleme.hpp"
#include "crypto/jeton.hpp"
#include "crypto/jeton_jws.hpp"
#include "crypto/jeton_verification.hpp"
#include "outils_fuzz.hpp"

using olvex::fuzz::exiger;

namespace {

// The public half of the key that signed the seeds (tests/fuzz/graines/generer.py).
constexpr std::string_view kClePublique =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEWkept2H+zMPWJSn7/2Mge5lirqGS\n"
    "s6/zs8YphEM611tUSFJmDOnbUAULht1TIV4bN8FXyIVUQCy/YFxKx70vLw==\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view kDestinataire = "cible-fuzz";
constexpr std::string_view kDelegue = "agent-fuzz";

const std::vector<olvex::TexteJeton> kRoles{"Authorite_Stockage", "Cible_Stockage"};
const std::vector<olvex::TexteJeton> kRessources{"/stockage/bloc"};

// Each section must be the one encoding of its bytes.
void verifierSectionsCanoniques(std::string_view iJeton) {
    std::size_t debut = 0;
    for (int i = 0; i < 3; ++i) {
        const auto fin = iJeton.find('.', debut);
        const auto section = iJeton.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut);
        exiger(olvex::encoderBase64Url(olvex::decoderBase64Url(section)) == section);
        debut = fin + 1;
    }
}

void verifierAcceptation(std::string_view iJeton, const olvex::Json& iRevendications) {
    verifierSectionsCanoniques(iJeton);
    exiger(iRevendications == olvex::decodageSansVerification(iJeton));
    const auto& role = iRevendications.at("role");
    exiger(role == "Authorite_Stockage" || role == "Cible_Stockage");
    const auto& aud = iRevendications.at("aud");
    exiger(aud == kDestinataire ||
           (aud.is_array() && std::find(aud.begin(), aud.end(), olvex::Json(kDestinataire)) != aud.end()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    olvex::fuzz::taireTraces();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* iDonnees, std::size_t iTaille) {
    const auto jeton = olvex::fuzz::texte(iDonnees, iTaille);

    try {
        static_cast<void>(olvex::decodageSansVerification(jeton));
    } catch (const olvex::ErreurValidationJeton&) {
    }

    // One signed check per input (each costs an ECDSA verification): the delegate form runs the
    // whole check of the plain one first.
    try {
        const auto revendications = olvex::verifierJetonDelegue(
            jeton, kDestinataire, nullptr, kRoles, kRessources, olvex::kDefautAlgosVerif, kClePublique,
            olvex::OptionsVerifJeton{.verifierDateEmission = true}, kDelegue);
        verifierAcceptation(jeton, revendications);
        exiger(revendications.at("prn") == kDelegue);
    } catch (const olvex::ErreurSecurite&) {
    }

    // The unsigned view a caller reads without any check: no key, nothing required.
    try {
        static_cast<void>(olvex::verifierJetonVorlane(
            jeton, kDestinataire, nullptr, kRoles, {}, olvex::kDefautAlgosVerif, std::nullopt,
            olvex::OptionsVerifJeton{.verifierSignature = false, .verifierDestinataire = false, .verifierExpiration = false}));
    } catch (const olvex::ErreurSecurite&) {
    }
    return 0;
}
