#include "reseau/adresses_serveur.hpp"

namespace olvex {

std::vector<std::string> adressesServeur(std::string_view iHote) {
    std::vector<std::string> oAdresses;
    std::size_t debut = 0;
    while (debut < iHote.size()) {
        const auto espace = iHote.find_first_of(" \t\n", debut);
        const auto fin = espace == std::string_view::npos ? iHote.size() : espace;
        if (fin > debut) oAdresses.emplace_back(iHote.substr(debut, fin - debut));
        debut = fin + 1;
    }
    if (oAdresses.empty()) oAdresses.emplace_back(iHote);
    return oAdresses;
}

}  // namespace olvex
