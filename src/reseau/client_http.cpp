#include "reseau/client_http.hpp"

#include <atomic>
#include <charconv>
#include <fmt/format.h>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "reseau/adresses_serveur.hpp"
#include "reseau/envoi_http.hpp"

namespace olvex {
namespace {

Json texteOuNul(const std::optional<TexteJeton>& iTexte) { return iTexte ? Json(iTexte->texte()) : Json(nullptr); }

Json destinataireJson(const std::optional<DestinataireJeton>& iDestinataire) {
    if (!iDestinataire) return nullptr;
    if (const auto* un = std::get_if<TexteJeton>(&*iDestinataire)) return un->texte();
    return versListeJson(std::get<std::vector<TexteJeton>>(*iDestinataire));
}

// What the call is, for the logs and for the errors it raises: never a token nor a key.
Json registreDiagnostic(std::string_view iHote, const std::string& iChemin, TypeReponse iType,
                        const ParametresAppel& iParametres) {
    // The signature and the block are reduced to a presence flag, and an empty one counts as
    // absent. A supplied token is left out altogether.
    Json oRegistre{
        {"hote", iHote},
        {"service", iChemin},
        {"expediteur", texteOuNul(iParametres.expediteur)},
        {"role", texteOuNul(iParametres.role)},
        {"destinataire", destinataireJson(iParametres.destinataire)},
        {"signature_presente", iParametres.signature.has_value() && !iParametres.signature->empty()},
        {"reponse_attendue", valeur(iType)},
        {"requete", iParametres.requete ? *iParametres.requete : Json(nullptr)},
        {"bloc_present", iParametres.bloc.has_value() && !iParametres.bloc->empty()},
    };
    if (iParametres.echeance) oRegistre["iEcheance"] = *iParametres.echeance;
    if (iParametres.nEssais) oRegistre["iNEssais"] = *iParametres.nEssais;
    if (iParametres.delaiAttente) oRegistre["iDelaiAttente"] = *iParametres.delaiAttente;
    if (iParametres.nomCertDest) oRegistre["iNomCertDest"] = *iParametres.nomCertDest;
    if (iParametres.json) oRegistre["iJson"] = *iParametres.json;
    return oRegistre;
}

// `pasDeJeton` wins even over a supplied token. An empty supplied token does not mean "send none":
// it falls through to building one, in which missing parameters are replaced by empty texts and
// the service path is passed as the only entry of the last list.
std::optional<std::string> choisirJeton(const std::string& iChemin, const ParametresAppel& iParametres) {
    if (iParametres.pasDeJeton) return std::nullopt;
    if (iParametres.jetonSecurite && !iParametres.jetonSecurite->empty()) return iParametres.jetonSecurite;
    return construireJeton(iParametres.signature.value_or(""), iParametres.expediteur.value_or(TexteJeton("")),
                           iParametres.role.value_or(TexteJeton("")), iParametres.destinataire,
                           {TexteJeton(iChemin)});
}

// The announced body size, checked against the limit; none when the header is absent.
std::optional<std::size_t> tailleAnnoncee(const ReponseClient& iReponse, std::size_t iLimite, const Json& iRegistre) {
    const std::string texte = iReponse.entete("Content-Length");
    if (texte.empty()) return std::nullopt;
    std::uint64_t taille = 0;
    const auto [fin, erreur] = std::from_chars(texte.data(), texte.data() + texte.size(), taille);
    // The whole text must be consumed: "12a" stops at the "a" and is refused, as are "-1" and a
    // number too large for 64 bits.
    if (erreur != std::errc() || fin != texte.data() + texte.size())
        throw ErreurAppelExterne({.titre = "L'en-tête 'Content-Length' de la réponse n'est pas un entier",
                                  .details = detailsCommunsAppel(),
                                  .publiques = iRegistre,
                                  .specialisation = CodeErreur::httpErreurInattendue},
                                 std::nullopt, std::nullopt);
    // Checked before the caller allocates a buffer of this size. A size equal to the limit passes.
    if (taille > iLimite)
        throw ErreurSecurite({.titre = "La taille de la réponse dépasse la limite",
                              .publiques = Json{{"limite", iLimite}, {"content-length", taille}},
                              .specialisation = CodeErreur::httpContentLengthDepasseLimite});
    return static_cast<std::size_t>(taille);
}

// With an announced size, already compared with the limit by `tailleAnnoncee`, exactly that many
// bytes are read into a buffer allocated once. Without one, the limit is handed to `lireReste`
// instead.
Octets lireCorps(ReponseClient& ioReponse, std::optional<std::size_t> iTaille, std::size_t iLimite) {
    if (!iTaille) {
        const std::string corps = ioReponse.lireReste(iLimite);
        const VueOctets vue = vueOctets(corps);
        return Octets(vue.begin(), vue.end());
    }
    Octets oCorps(*iTaille);
    if (ioReponse.lire(oCorps) < oCorps.size())
        throw EchecTransport(NatureEchec::connexion, false, "la réponse est plus courte que sa taille annoncée");
    return oCorps;
}

// Spreads the calls of a process over a server's front ends.
std::atomic<std::size_t> sTourAdresses{0};

}  // namespace

ResultatAppel appelSecurise(std::string_view iHote, const CheminService& iService, TypeReponse iTypeReponse,
                            const ParametresAppel& iParametres) {
    const std::string& chemin = iService.texte();
    Trace trace(fmt::format("Appel du service {} sur l'hôte\u00a0{}.", chemin, iHote));

    ChampsRequete champs = iParametres.autresChamps;
    if (iParametres.requete) champs.push_back({"Requete", Codec::encoder(*iParametres.requete)});
    if (iParametres.bloc && !iParametres.bloc->empty()) champs.push_back({"Bloc", *iParametres.bloc});
    const auto jeton = choisirJeton(chemin, iParametres);

    Json registre = registreDiagnostic(iHote, chemin, iTypeReponse, iParametres);
    TRACE_DEBUG("Réalisation d'un appel externe avec les paramètres suivants : {}", Codec::encoder(registre));

    const std::string details = detailsCommunsAppel();
    const SentinelleHTTP sentinelle(registre, details);
    ReponseClient reponse = sentinelle.executer([&] {
        OptionsEnvoi options{.jetonSecurite = jeton,
                             .json = iParametres.json,
                             .flux = true,
                             .certAC = iParametres.certAC,
                             .nomCertDest = iParametres.nomCertDest};
        if (iParametres.echeance) options.echeance = *iParametres.echeance;
        if (iParametres.nEssais) options.nEssais = *iParametres.nEssais;
        if (iParametres.delaiAttente) options.delaiAttente = *iParametres.delaiAttente;

        const auto adresses = adressesServeur(iHote);
        const std::size_t depart = adresses.size() > 1 ? sTourAdresses.fetch_add(1) % adresses.size() : 0;
        std::optional<ReponseClient> reponseAdresse;
        for (std::size_t i = 0; !reponseAdresse; ++i) {
            const auto& adresse = adresses[(depart + i) % adresses.size()];
            const bool derniere = i + 1 == adresses.size();
            try {
                reponseAdresse = envoyer(adresse + chemin, derniere ? std::move(champs) : champs, options);
            } catch (const EchecTransport& e) {
                if (derniere || !e.accAvantEnvoi()) throw;
                TRACE_AVERTISSEMENT("Serveur {} injoignable ({}) : appel de {} sur le suivant.", adresse, e.what(), chemin);
            }
        }
        ReponseClient oReponse = std::move(*reponseAdresse);
        // The request is complete once its answer began; its borrowed bytes are not read again.
        oReponse.libererRequete();
        registre["entete_rep"] = entetesVersJson(oReponse.accEntetes());
        verifierStatutReponse(oReponse, registre, details, iParametres.limiteTaille);
        return oReponse;
    });
    TRACE_DEBUG("Réponse reçue suite à l'appel externe suivant : {}", Codec::encoder(registre));

    assertTypeReponse(reponse, iTypeReponse, registre);
    switch (iTypeReponse) {
        case TypeReponse::vide: return std::monostate{};
        case TypeReponse::brut: return reponse;
        case TypeReponse::binaire:
        case TypeReponse::dictionnaire: break;
    }

    const auto taille = tailleAnnoncee(reponse, iParametres.limiteTaille, registre);
    // The body is still on the wire: its failures are the transport's.
    Octets corps = sentinelle.executer([&] { return lireCorps(reponse, taille, iParametres.limiteTaille); });
    if (iTypeReponse == TypeReponse::binaire) return corps;

    Json document;
    try {
        document = Codec::decoder(corps);
    } catch (const std::exception& e) {
        ErreurAppelExterne erreur({.titre = "Une réponse json était attendue",
                                   .details = "La réponse reçu ne contient pas un json valide comme attendu.",
                                   .publiques = registre,
                                   .specialisation = CodeErreur::httpReponseJsonAttendue},
                                  std::nullopt, std::nullopt);
        erreur.definirCause(e);
        throw erreur;
    }
    // The decoded answer may hold tokens (block authorisations): never traced.
    TRACE_INFO("Réception d'une réponse Json.");
    return document;
}

}  // namespace olvex
