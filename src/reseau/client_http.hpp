#pragma once
// One authenticated call to a service of the system: a multipart POST carrying a bearer token,
// the answer's status and kind checked, every failure turned into an error of the error model.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commun/codec.hpp"
#include "crypto/jeton.hpp"
#include "crypto/octets.hpp"
#include "reseau/reponse_client.hpp"
#include "reseau/routes.hpp"
#include "reseau/sentinelle_http.hpp"
#include "reseau/transfert_http.hpp"

namespace olvex {

struct ParametresAppel {
    // Used only to build a token when none is given.
    std::optional<TexteJeton> expediteur;
    std::optional<std::string> signature;  // PEM private key
    std::optional<TexteJeton> role;
    std::optional<DestinataireJeton> destinataire;

    // Sent as the field "Requete" (even when empty).
    std::optional<Json> requete;
    // Sent as the field "Bloc" unless empty; borrowed for the duration of the call.
    std::optional<VueOctets> bloc;
    std::optional<std::string> jetonSecurite;
    std::size_t limiteTaille = kLimiteTailleReponse;
    ChampsRequete autresChamps;
    // PEM of the private authority: then the only trust anchor.
    std::optional<std::string> certAC;
    // No token at all.
    bool pasDeJeton = false;

    // Transport options, reported in the diagnostic record when given.
    std::optional<double> echeance;
    std::optional<int> nEssais;
    std::optional<double> delaiAttente;
    std::optional<std::string> nomCertDest;
    std::optional<Json> json;
};

// Nothing (`vide`), the body's bytes (`binaire`), the decoded body (`dictionnaire`) or the
// answer with its body unread (`brut`).
using ResultatAppel = std::variant<std::monostate, Octets, Json, ReponseClient>;

// Calls the service at `iHote` (scheme, host, port, no trailing slash) + the service's path.
ResultatAppel appelSecurise(std::string_view iHote, const CheminService& iService, TypeReponse iTypeReponse,
                            const ParametresAppel& iParametres = {});

}  // namespace olvex
