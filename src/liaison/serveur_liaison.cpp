/*
 * Runs the loopback HTTP server behind the agent's local pages and decides which requests it
 * accepts. Construction draws a random secret, which adressePage places in the fragment of the
 * page's address; lancer then fixes the expected "host:port", listens, opens the page if
 * configured and blocks until shutdown. Web application files are served after the host check
 * alone, because a browser loading a page cannot yet send the secret, whereas services derived
 * from ServiceLocalLiaison demand it. Whether the wait ends normally or by an exception, lancer
 * stops the HTTP server and then the work pool.
 */
#include "liaison/serveur_liaison.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "commun/dossiers.hpp"
#include "commun/dossiers_fichiers.hpp"
#include "commun/dossiers_plateforme.hpp"
#include "commun/probleme.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"
#include "liaison/navigateur.hpp"
#include "reseau/serveur_requete.hpp"
#include "reseau/reseau_utilitaires.hpp"

namespace olvex {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kOctetsSecret = 32;

std::string nouveauSecret() {
    unsigned char octets[kOctetsSecret];
    randombytes_buf(octets, sizeof octets);
    // Two digits per byte plus the closing NUL that sodium_bin2hex writes: 65 characters for 32
    // bytes. Hex digits need no escaping in an address fragment or a header.
    char hex[2 * kOctetsSecret + 1];
    sodium_bin2hex(hex, sizeof hex, octets, sizeof octets);
    sodium_memzero(octets, sizeof octets);
    return hex;
}

// The extension is lowered first, so "LOGO.SVG" gives "image/svg+xml". Responses are sent with
// "nosniff", so a new kind of script or style file must be added to this table or the browser will
// not apply it.
std::string typeContenu(const fs::path& iChemin) {
    static const std::map<std::string, std::string, std::less<>> kTypes{
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
        {".svg", "image/svg+xml"},             {".png", "image/png"},
        {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"}};
    const auto it = kTypes.find(enMinuscules(iChemin.extension().string()));
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// The length goes in explicitly because a view need not end with a NUL, and comes back separately
// because "%00" decodes to a NUL inside the text. curl takes a length of 0 to mean strlen, so an
// empty view must still point at a NUL-terminated string, as the caller's does.
std::string decoderPourcent(std::string_view iTexte) {
    int taille = 0;
    std::unique_ptr<char, decltype(&curl_free)> decode(
        curl_easy_unescape(nullptr, iTexte.data(), static_cast<int>(iTexte.size()), &taille), curl_free);
    if (!decode) throw std::bad_alloc();
    return std::string(decode.get(), static_cast<std::size_t>(taille));
}

}  // namespace

std::string determinerHote() { return estWindows() ? "127.0.0.1" : "localhost"; }

Json configurationServeurLiaisonDefaut() {
    Json oConfig = defautsPConf();
    // A parameter added to this list must have a default, since it is dereferenced here.
    for (auto p : {P::guiLiaison, P::cheminWebGui}) oConfig[std::string(nom(p))] = *parametre(p).defaut;
    return oConfig;
}

// The folder is read through accConfig() because iConfig has already been moved into the base. It
// is made absolute once, so a later change of working directory does not move it.
ServeurLiaison::ServeurLiaison(Configuration iConfig, BaseEtat& ioBase, const std::vector<FabriqueService>& iServices,
                               std::optional<Json> iAutoConf)
    : ServeurGenerique(std::string(kNomServeurLiaison), Role::serveur_liaison, true, cheminVersRacine() / "Lier_Agent",
                       "0.0.0", std::move(iConfig), ioBase),
      mAutoConf(std::move(iAutoConf)),
      mDossierWebApp(fs::absolute(fs::path(accConfig()->texte(P::cheminWebGui)))),
      mSecret(nouveauSecret()) {
    // Called from this body and not from the base's constructor: ServiceLocalLiaison checks its
    // server with a dynamic_cast to ServeurLiaison, which succeeds only once this class's own
    // construction is under way.
    _initialiserServeurHttp(iServices);
    const std::string prefixe = std::string(kUrlStatique) + "/";
    // The prefix ends with a slash, so "/console-vorlane/css/a.css" leaves the relative path
    // "css/a.css". It is captured by copy because the route outlives this constructor.
    ajouterRoutePrefixe(prefixe, "GET", [this, prefixe] {
        auto* requete = requeteCourante();
        const std::string chemin = requete->accChemin().substr(prefixe.size());
        return monitorAppel("Application web " + chemin, [&] { return servirWebAppLiaison(chemin); });
    });
    chargerGrammaires();
}

// sodium_memzero is used because a plain fill just before destruction may be optimised away.
ServeurLiaison::~ServeurLiaison() { sodium_memzero(mSecret.data(), mSecret.size()); }

std::string ServeurLiaison::codeAutoConf() const {
    if (!mAutoConf) return {};
    const auto meta = mAutoConf->find("meta");
    // The object test must come before value(), which raises on any other JSON type.
    if (meta == mAutoConf->end() || !meta->is_object()) return {};
    return meta->value("jeton", std::string());
}

std::string ServeurLiaison::adressePage(std::string_view iRoute, std::uint16_t iPort) const {
    return "http://" + determinerHote() + ":" + std::to_string(iPort) + std::string(kUrlStatique) + "/" +
           std::string(iRoute) + "#secret=" + mSecret;
}

void ServeurLiaison::lancer(std::uint16_t iPort, std::string_view iRoute) {
    const std::string hote = determinerHote();
    const std::uint16_t port = iPort != 0 ? iPort : trouverPortSurInterface(kAdresseEcouteLiaison);
    // Set before listening starts, because requests are compared with it as soon as they arrive,
    // and it is not locked.
    mHoteAttendu = hote + ":" + std::to_string(port);
    TRACE_INFO("Démarrage du serveur de liaison sur {}:{}.", hote, port);
    try {
        lancerServeurHttp(std::string(kAdresseEcouteLiaison), port);
        if (accConfig()->vrai(P::guiLiaison)) {
            // Leaves the listener a moment to come up before the browser asks for the page.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            ouvrirNavigateur(adressePage(iRoute, port));
        }
        attendreExtinction();
    } catch (...) {
        TRACE_INFO("Le Serveur de liaison rend la main.");
        arreterEtTracer();
        throw;
    }
    TRACE_INFO("Le Serveur de liaison rend la main.");
    arreterEtTracer();
}

// The HTTP server stops first, so that no new request reaches a work pool that is already shut
// down.
void ServeurLiaison::arreterEtTracer() {
    TRACE_INFO("Extinction du client HTTP -- en cours");
    arreterServeurHTTP();
    TRACE_INFO("Extinction du client HTTP -- terminée");
    TRACE_INFO("Extinction du threadpool");
    arreterPoolTravail();
    TRACE_INFO("Procedure d'extinction : terminée.");
}

// Works on the current request, so it must be called while one is being served; otherwise it
// raises at once.
void ServeurLiaison::verifierRequeteLocale(bool iSecretRequis) const {
    const auto* requete = requeteCourante();
    if (requete == nullptr)
        throw ErreurSecurite({.titre = "Requête locale refusée.", .details = "Aucune requête n'est en cours."});
    const auto hote = requete->entete("Host");
    if (!hote || mHoteAttendu.empty() || *hote != mHoteAttendu)
        throw ErreurSecurite({.titre = "Requête locale refusée.",
                              .details = "La requête ne s'adresse pas à ce serveur local.",
                              .privees = Json{{"hote", hote ? std::string(*hote) : std::string()},
                                              {"hote_attendu", mHoteAttendu}},
                              .specialisation = CodeErreur::authDestinataireInvalide});
    // A missing "Origin" passes, as clients other than browsers may send none; a service call
    // still has to show the secret. The literal "null" that browsers send for opaque origins is
    // refused.
    if (requete->accMethode() != "GET" && requete->accMethode() != "HEAD")
        if (const auto origine = requete->entete("Origin"); origine && *origine != "http://" + mHoteAttendu)
            throw ErreurSecurite({.titre = "Requête locale refusée.",
                                  .details = "La requête vient d'une autre page que celle de ce serveur local.",
                                  .privees = Json{{"origine", std::string(*origine)}},
                                  .specialisation = CodeErreur::authIdentifiantInvalide});
    if (!iSecretRequis) return;
    const auto secret = requete->entete(kEnteteSecret);
    if (!secret || secret->empty())
        throw ErreurSecurite({.titre = "Requête locale refusée.",
                              .details = "Le secret de la page locale est absent.",
                              .specialisation = CodeErreur::authJetonManquant});
    // sodium_memcmp compares in constant time but needs two buffers of equal length, so the sizes
    // are compared first.
    if (secret->size() != mSecret.size() || sodium_memcmp(secret->data(), mSecret.data(), mSecret.size()) != 0)
        throw ErreurSecurite({.titre = "Requête locale refusée.",
                              .details = "Le secret de la page locale est invalide.",
                              .specialisation = CodeErreur::authJetonInvalide});
}

ReponseHttp ServeurLiaison::servirFichier(const fs::path& iChemin) const {
    std::ifstream flux(iChemin, std::ios::binary);
    std::string contenu((std::istreambuf_iterator<char>(flux)), std::istreambuf_iterator<char>());
    // A file that cannot be opened sets failbit without eofbit and raises here; an empty file
    // passes and gives an empty body.
    if (!flux && !flux.eof())
        throw ErreurTraitement({.titre = "Lecture impossible d'un fichier de l'application web.",
                                .privees = Json{{"chemin", iChemin.generic_string()}}});
    // The policy limits pages to this server's own files, plus "data:" and "blob:" images. Inline
    // scripts and styles are blocked, so the web application must keep them in separate files.
    return ReponseHttp{.status = 200,
                       .entetes = {{"Content-type", typeContenu(iChemin)},
                                   {"Cache-Control", "no-store"},
                                   {"X-Content-Type-Options", "nosniff"},
                                   {"Referrer-Policy", "no-referrer"},
                                   {"Content-Security-Policy",
                                    "default-src 'self'; img-src 'self' data: blob:; base-uri 'none'; "
                                    "form-action 'none'; frame-ancestors 'none'"}},
                       .corps = std::move(contenu)};
}

ReponseHttp ServeurLiaison::servirWebAppLiaison(std::string_view iChemin) const {
    try {
        verifierRequeteLocale(false);
        // Decoded before the path check, so that "%2e%2e/" is judged as "../" and not as an
        // ordinary name.
        const std::string chemin = decoderPourcent(iChemin);
        std::error_code erreur;
        if (!chemin.empty()) {
            const fs::path fichier = assertConcatenationSure(mDossierWebApp, chemin);
            // The error_code form makes a missing path a plain false instead of an exception. A
            // page route such as "restauration-master" names no file and so receives "index.html".
            if (fs::is_regular_file(fichier, erreur)) return servirFichier(fichier);
        }
        return servirFichier(mDossierWebApp / "index.html");
    } catch (const Probleme& e) {
        TRACE_ERREUR("Échec du service de l'application web {} : {}", std::string(iChemin), e.versJson());
        return e.versReponse();
    } catch (const std::exception& e) {
        TRACE_ERREUR("Exception non prévue durant l'execution du service de l'application web : {}", e.what());
        ErreurServeur erreur({.titre = "Exception non prévue durant l'execution du service"});
        erreur.definirCause(e);
        return erreur.versReponse();
    }
}

// Services are fixed to POST, so the "Origin" check applies to them all. The dynamic_cast below is
// what makes the unchecked static_cast in serveurLiaison() valid.
ServiceLocalLiaison::ServiceLocalLiaison(ServeurGenerique& ioServeur, AccesServeurLiaison iRoute,
                                         std::optional<std::string> iGrammaireRequete,
                                         GrammaireReponse iGrammaireReponse)
    : InterfaceServiceHTTP(std::string(valeur(iRoute)), "POST", false, ioServeur, std::move(iGrammaireRequete), {},
                           std::move(iGrammaireReponse)) {
    if (dynamic_cast<ServeurLiaison*>(&ioServeur) == nullptr)
        throw ErreurTraitement({.titre = "Service du serveur de liaison hors de son serveur.",
                                .privees = Json{{"service", nomService()}}});
}

Json ServiceLocalLiaison::_verificationSecurite() const {
    serveurLiaison().verifierRequeteLocale(true);
    // Issuer and role are null because the secret proves where the call comes from, not who makes
    // it.
    return Json{{"iss", nullptr}, {"role", nullptr}};
}

}  // namespace olvex
