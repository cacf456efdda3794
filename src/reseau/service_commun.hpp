#pragma once
// The base of every service, HTTP or WebSocket: its name, the roles it serves and the grammars
// its requests and responses must follow.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "commun/codec.hpp"
#include "commun/configuration.hpp"
#include "commun/reponse_http.hpp"
#include "crypto/jeton_modele.hpp"
#include "crypto/octets.hpp"
#include "reseau/registre_grammaires.hpp"

namespace olvex {

class ServeurGenerique;

// The response grammar: none (no check), a grammar name, or a pair (absent, name) under which
// bytes and prepared responses go unchecked while any other response must follow the name.
struct PaireGrammaire {
    std::optional<std::string> premier;
    std::string nom;
};
using GrammaireReponse = std::variant<std::monostate, std::string, PaireGrammaire>;

// What a service's logic returns: nothing, bytes, a JSON document (mapping or list), or a
// fully prepared HTTP response.
using ResultatService = std::variant<std::monostate, Octets, Json, ReponseHttp>;

class InterfaceServiceCommune {
public:
    InterfaceServiceCommune(ServeurGenerique& ioServeur, std::optional<std::string> iGrammaireRequete,
                            std::vector<TexteJeton> iRolesSupportes, GrammaireReponse iGrammaireReponse);
    virtual ~InterfaceServiceCommune() = default;
    InterfaceServiceCommune(const InterfaceServiceCommune&) = delete;
    InterfaceServiceCommune& operator=(const InterfaceServiceCommune&) = delete;

    virtual std::string nomService() const = 0;

    // The grammar names that are set; a service using further grammars extends the list.
    virtual std::vector<RegistreGrammairesOpt::EntreeGrammaire> accToutesLesGrammaires() const;

    const std::vector<TexteJeton>& accRolesSupportes() const { return mRolesSupportes; }
    const std::optional<std::string>& accGrammaireRequete() const { return mGrammaireRequete; }
    const GrammaireReponse& accGrammaireReponse() const { return mGrammaireReponse; }

protected:
    // The "Requete" part must not exceed `tailleMaxRequete` bytes.
    void _verifierTailleBinaire(std::optional<VueOctets> iRequete, const Configuration& iConfig) const;
    // The validated request, or an empty mapping for a service that takes none.
    Json _verificationGrammaireEntree(const std::optional<Json>& iRequete) const;
    void _verificationGrammaireSortie(const ResultatService& iReponse) const;

    ServeurGenerique& mServeur;

private:
    std::optional<std::string> mGrammaireRequete;
    std::vector<TexteJeton> mRolesSupportes;
    GrammaireReponse mGrammaireReponse;
};

}  // namespace olvex
