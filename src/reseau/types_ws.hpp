#pragma once
// The shapes a WebSocket JSON-RPC message takes once read, and the helpers that move between
// them.
//
// On the wire a message is either one frame holding a JSON object, or one fragmented message
// whose frames are: the JSON object, one frame per blob, an empty final frame. Frame boundaries
// are the blob boundaries.
#include <string>
#include <vector>

#include "commun/codec.hpp"
#include "crypto/octets.hpp"

namespace olvex {

// A decoded message: its JSON part and the blobs that followed it, in order.
struct MessageWs {
    Json json;
    std::vector<Octets> blobs;
};

enum class CodeErreursStdJsonRpc : int {
    ParseError = -32700,
    InvalidRequest = -32600,
    MethodNotFound = -32601,
    InvalidParams = -32602,
    InternalError = -32603,
};
// Token resource of a connection that only sends requests (a command-line run relaying its
// segments): the server serves it but keeps the peer's own connection for calling the peer.
inline constexpr std::string_view kRessourceConnexionAuxiliaire = "websocket_auxiliaire";

// Every failure that is not a protocol error.
inline constexpr int kCodeErreurApplicationJrpc = 1;

inline constexpr int code(CodeErreursStdJsonRpc iCode) { return static_cast<int>(iCode); }

// The JSON mapping of a message.
inline const Json& dictDeMessage(const MessageWs& iMessage) { return iMessage.json; }

// The new mapping in place of the JSON part, the blobs kept.
inline MessageWs substituerDict(Json iNouveau, MessageWs iMessage) {
    iMessage.json = std::move(iNouveau);
    return iMessage;
}

// The message read from the payloads of its frames, in order: the first is the JSON text
// (UTF-8), the others are blobs; a last part that is empty closes a fragmented message and is
// dropped. Text that is not JSON raises ErreurEntree.
MessageWs decoderParties(std::vector<Octets> iParties);

// The payloads of the frames that carry the message, in order: the JSON text alone, or the JSON
// text, the blobs and an empty final part.
std::vector<Octets> encoderParties(const Json& iJson, std::vector<Octets> iBlobs);

}  // namespace olvex
