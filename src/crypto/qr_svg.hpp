#pragma once
// QR codes of keyring texts, drawn as SVG so that the HTML export can embed them.
#include <string>
#include <string_view>

namespace olvex {

inline constexpr int kTailleModuleQr = 10;   // pixels per module
inline constexpr int kMargeQr = 4;           // quiet zone, in modules

// The QR code of the text's bytes (error correction H, smallest version that fits) as an SVG
// document: a white square and one black path. A text too long for a QR code is an
// `ErreurTraitement`; the text itself is never part of the error.
std::string qrCodeSvg(std::string_view iTexte);

}  // namespace olvex
