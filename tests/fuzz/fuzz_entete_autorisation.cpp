// libFuzzer target: the "Authorization" header parser faces every request a server receives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commun/probleme.hpp"
#include "reseau/entete_autorisation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* iDonnees, std::size_t iTaille) {
    const std::string_view entete(reinterpret_cast<const char*>(iDonnees), iTaille);
    try {
        const std::string jeton = olvex::parserEnteteAuthorisation(entete);
        // A token is a non-empty word taken from a header within the limit.
        if (jeton.empty() || entete.size() > olvex::kLimiteEntete || entete.find(jeton) == std::string_view::npos ||
            jeton.find_first_of(" \t\r\n\v\f") != std::string::npos)
            __builtin_trap();
    } catch (const olvex::ErreurSecurite&) {
        // Refusing the header is a correct outcome.
    }
    return 0;
}
