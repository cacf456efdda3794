// The multipart/form-data reader on arbitrary content types and bodies. Input: the content type
// up to the first line feed, then the body. Beyond not crashing, every accepted body must give
// parts that lie inside it, within the limits, with unique names, and that read back the same
// once written out again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commun/probleme.hpp"
#include "reseau/multipart.hpp"

namespace {

void exiger(bool iCondition) {
    if (!iCondition) __builtin_trap();
}

std::string quoter(std::string_view iTexte) {
    std::string oTexte = "\"";
    for (char c : iTexte) {
        if (c == '"' || c == '\\') oTexte.push_back('\\');
        oTexte.push_back(c);
    }
    return oTexte + "\"";
}

// The parts written out again; nothing when a rewritten header section would exceed the limit.
std::optional<std::string> reecrire(const std::vector<olvex::PartieMultipart>& iParties, std::string_view iFrontiere) {
    std::string oCorps;
    for (const auto& partie : iParties) {
        std::string entetes = "Content-Disposition: form-data; name=" + quoter(partie.nom);
        if (partie.nomFichier) entetes += "; filename=" + quoter(*partie.nomFichier);
        if (partie.typeContenu) entetes += "\r\nContent-Type: " + *partie.typeContenu;
        entetes += "\r\n\r\n";
        if (entetes.size() > olvex::kTailleMaxEntetesPartie) return std::nullopt;
        oCorps += "--" + std::string(iFrontiere) + "\r\n" + entetes + std::string(partie.contenu) + "\r\n";
    }
    return oCorps + "--" + std::string(iFrontiere) + "--";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* iDonnees, std::size_t iTaille) {
    const std::string_view entree(reinterpret_cast<const char*>(iDonnees), iTaille);
    const auto saut = entree.find('\n');
    const auto type = saut == std::string_view::npos ? std::string_view() : entree.substr(0, saut);
    const auto corps = saut == std::string_view::npos ? entree : entree.substr(saut + 1);
    std::string frontiere;
    std::vector<olvex::PartieMultipart> parties;
    try {
        frontiere = olvex::frontiereMultipart(type).value_or("frontiere");
        parties = olvex::analyserMultipart(corps, frontiere);
    } catch (const olvex::ErreurEntree&) {
        // Refusing is a valid outcome; anything else escaping is a fault.
        return 0;
    }
    exiger(parties.size() <= olvex::kMaxPartiesMultipart);
    for (std::size_t i = 0; i < parties.size(); ++i) {
        const auto& contenu = parties[i].contenu;
        exiger(contenu.data() >= corps.data() && contenu.data() + contenu.size() <= corps.data() + corps.size());
        for (std::size_t j = 0; j < i; ++j) exiger(parties[j].nom != parties[i].nom);
    }

    const auto copie = reecrire(parties, frontiere);
    if (!copie) return 0;
    try {
        const auto relues = olvex::analyserMultipart(*copie, frontiere);
        exiger(relues.size() == parties.size());
        for (std::size_t i = 0; i < parties.size(); ++i) {
            exiger(relues[i].nom == parties[i].nom);
            exiger(relues[i].nomFichier == parties[i].nomFichier);
            exiger(relues[i].typeContenu == parties[i].typeContenu);
            exiger(relues[i].contenu == parties[i].contenu);
        }
    } catch (const olvex::ErreurEntree&) {
        exiger(false);
    }
    return 0;
}
