/*
 * Applies received share parameters in a fixed order: they are stored in the state database, read
 * back into the live configuration, used to size the allocator, and followed by the registration
 * of the two credentials. The share flag comes last, so a step that throws leaves this call
 * without raising it.
 */
#include "cible/activation_partage.hpp"

#include <filesystem>
#include <vector>

#include "cible/allocateur.hpp"
#include "commun/param_olvex.hpp"
#include "commun/role.hpp"
#include "commun/texte.hpp"
#include "crypto/registre_signatures.hpp"

namespace olvex {

void enregistrerParametresPartage(const Json& iParametres, const std::string& iIdCible, Configuration& ioConfig,
                                  BaseEtat& ioBase) {
    std::vector<std::string> noms;
    for (const auto p : kParametresCible) noms.emplace_back(nom(p));
    auto parametres = correctionType(reduireDict(iParametres, noms));
    const std::string cleStockage(nom(P::stockage));
    // The presence test runs first, so the text is only read from an entry that exists. An empty
    // folder counts as missing.
    if (!parametres.contains(cleStockage) || parametres[cleStockage].get<std::string>().empty())
        parametres[cleStockage] = *parametre(P::stockage).defaut;
    const std::filesystem::path dossier = parametres[cleStockage].get<std::string>();

    std::vector<std::pair<CleConfig, Json>> valeurs;
    for (const auto& [cle, valeur] : parametres.items()) valeurs.emplace_back(cle, valeur);
    Configuration::enregistrerValeursParams(ioBase, valeurs);
    // Must precede the next steps: the limit and the central server identifier are both read from
    // the reloaded configuration.
    ioConfig.chargerListeParam(ioBase, kParametresCible);
    fonderieAllocateur(dossier / "Allocateur")->fixerAllocation(ioConfig.entier(P::limiteUtilisateur));

    RegistreSignatures registre(ioBase);
    registre.enregistrerCert(iIdCible, Role::cibleStockage, iParametres.at("cert_cible").get<std::string>());
    registre.enregisterCoupleSignature(ioConfig.texte(P::idSC), Role::authoriteStockage, std::nullopt,
                                       iParametres.at("sig_autorite_stockage").get<std::string>());
    ioBase.activerFanion(Fanion::partageCible);
}

}  // namespace olvex
