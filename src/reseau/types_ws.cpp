/*
 * Converts between the frame payloads of a WebSocket message and its JSON part with blobs. Both
 * directions move the blobs rather than copy them, and a payload list written by encoderParties
 * reads back through decoderParties with the same blobs.
 */
#include "reseau/types_ws.hpp"

#include <iterator>

#include "commun/probleme.hpp"

namespace olvex {

MessageWs decoderParties(std::vector<Octets> iParties) {
    if (iParties.empty())
        throw ErreurEntree({.titre = "Message websocket vide",
                            .details = "Un message websocket doit comporter au moins une partie JSON.",
                            .specialisation = CodeErreur::wsReqEntranteMalFormee});
    // One empty part at most is dropped: JSON, blob, empty gives one blob, while JSON, empty,
    // empty keeps one empty blob. A lone empty part stays and goes to the decoder.
    if (iParties.size() > 1 && iParties.back().empty()) iParties.pop_back();
    MessageWs oMessage;
    try {
        oMessage.json = Codec::decoder(VueOctets(iParties.front()));
    } catch (const std::exception& e) {  // parse errors and invalid UTF-16/32 texts
        ErreurEntree erreur({.titre = "Message websocket illisible",
                             .details = "La première partie d'un message websocket doit être un document JSON.",
                             .privees = Json{{"erreur_json", e.what()}},
                             .specialisation = CodeErreur::wsReqEntranteMalFormee});
        erreur.definirCause(e);
        throw erreur;
    }
    oMessage.blobs.assign(std::make_move_iterator(iParties.begin() + 1), std::make_move_iterator(iParties.end()));
    return oMessage;
}

std::vector<Octets> encoderParties(const Json& iJson, std::vector<Octets> iBlobs) {
    const std::string texte = Codec::encoder(iJson);
    std::vector<Octets> oParties;
    oParties.reserve(iBlobs.size() + 2);
    const auto octets = vueOctets(texte);
    oParties.emplace_back(octets.begin(), octets.end());
    if (iBlobs.empty()) return oParties;
    for (auto& blob : iBlobs) oParties.push_back(std::move(blob));
    // The closing part is added even when the last blob is empty, so decoding removes this one and
    // not the blob.
    oParties.emplace_back();
    return oParties;
}

}  // namespace olvex
