#pragma once
// A central server behind several front ends is given to the agents as the list of their
// addresses, separated by spaces. HTTPS calls take them in turn and move on to the next one
// while one cannot be reached (nothing of the call sent yet); the WebSocket moves to the next one
// after each failure or loss.
#include <string>
#include <string_view>
#include <vector>

namespace olvex {

// The addresses of the list; a single address is a list of one.
std::vector<std::string> adressesServeur(std::string_view iHote);

}  // namespace olvex
