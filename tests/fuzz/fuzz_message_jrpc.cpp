// libFuzzer target: a WebSocket message as its frames' payloads, decoded and classified as a
// JSON-RPC envelope, then written back.
//
// The input holds the payloads separated by 0xFF bytes (a byte UTF-8 never uses, so the JSON part
// is cut where the fuzzer means it; blobs may lose such bytes, which changes nothing here).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "commun/probleme.hpp"
#include "reseau/jrpc_message.hpp"
#include "reseau/types_ws.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* iDonnees, std::size_t iTaille) {
    std::vector<olvex::Octets> parties(1);
    for (std::size_t i = 0; i < iTaille; ++i) {
        if (iDonnees[i] == 0xFF)
            parties.emplace_back();
        else
            parties.back().push_back(static_cast<std::byte>(iDonnees[i]));
    }
    try {
        olvex::MessageWs message = olvex::decoderParties(std::move(parties));
        olvex::classifierMessage(message.json, "fuzz");
        static_cast<void>(olvex::encoderParties(message.json, std::move(message.blobs)));
    } catch (const olvex::ErreurTraitementJrpc& e) {
        // The error object answered to the peer must always be writable.
        static_cast<void>(e.versRepJRPC());
    } catch (const olvex::Probleme&) {
        // Refusing bad input with an error of the error model is the expected outcome.
    }
    return 0;
}
