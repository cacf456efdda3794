#pragma once
// The small template language of the keyring pages: "{{ name }}" is replaced by the value of that
// name, HTML-escaped. Substituted values are never read again as template text.
#include <map>
#include <string>
#include <string_view>

namespace olvex {

// A placeholder without value, or "{{" without its "}}", is a fault of the template:
// `ErreurTraitement` naming the placeholder, never the values.
std::string rendrePatron(std::string_view iPatron, const std::map<std::string, std::string, std::less<>>& iValeurs);

}  // namespace olvex
