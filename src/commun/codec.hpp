#pragma once
// The JSON text codec every document of the system goes through.
//
// Documents keep their members in insertion order (`Json` is ordered), as the peers that read
// them do; the human form sorts keys itself.
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace olvex {

using Json = nlohmann::ordered_json;
using DictJson = Json;  // a JSON object with text keys

// An object that can describe itself as a mapping is written as that mapping.
template <typename T>
concept ProtocolConvDict = requires(const T& t) {
    { t.versDict() } -> std::convertible_to<Json>;
};

class Codec {
public:
    static constexpr std::string_view kEncodingJson = "utf-8";

    // Compact text with ", " and ": " separators; non-ASCII kept unless `iAscii`.
    static std::string encoder(const Json& iValeur, bool iAscii = false);
    // Four-space indentation, keys sorted, non-ASCII kept.
    static std::string encoder_humain(const Json& iValeur);
    // Text or bytes in UTF-8, UTF-16 or UTF-32 (detected as RFC 8259 allows).
    static Json decoder(std::string_view iTexte);
    static Json decoder(std::span<const std::byte> iOctets);
};

// "&", "<", ">", '"' and "'" as character references: text safe in HTML and XML, inside elements
// and quoted attribute values.
std::string echapperBalisage(std::string_view iTexte);

}  // namespace olvex

// The general encoder: values JSON has no form for. Paths become their text (nlohmann does it),
// objects that offer `versDict` become that mapping.
namespace nlohmann {
template <olvex::ProtocolConvDict T>
struct adl_serializer<T> {
    static void to_json(olvex::Json& oJson, const T& iValeur) { oJson = iValeur.versDict(); }
};
}  // namespace nlohmann
