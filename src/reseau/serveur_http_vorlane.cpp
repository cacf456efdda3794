/*
 * Answers an HTTP request by running the hooks, then looking up its path and its method in the
 * tables filled beforehand. The handler found takes no argument: the request reaches it as the
 * calling thread's current one. A path or method without a match, or a standard exception from a
 * hook or handler, ends in a problem response built and logged in one place.
 */
#include "reseau/serveur_http_vorlane.hpp"

#include <algorithm>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace olvex {

void ServeurHTTPVorlane::ajouterRoute(const std::string& iChemin, const std::string& iMethode,
                                      Gestionnaire iGestionnaire) {
    mRoutes[iChemin][iMethode] = std::move(iGestionnaire);
}

// Prefixes keep their order of registration and the first match wins: with "/a" added before
// "/a/b", the routes of "/a" answer for "/a/b/c".
void ServeurHTTPVorlane::ajouterRoutePrefixe(const std::string& iPrefixe, const std::string& iMethode,
                                             Gestionnaire iGestionnaire) {
    auto entree = std::find_if(mRoutesPrefixe.begin(), mRoutesPrefixe.end(),
                               [&](const auto& e) { return e.first == iPrefixe; });
    if (entree == mRoutesPrefixe.end()) entree = mRoutesPrefixe.insert(mRoutesPrefixe.end(), {iPrefixe, {}});
    entree->second[iMethode] = std::move(iGestionnaire);
}

void ServeurHTTPVorlane::avantRequete(Crochet iCrochet) { mCrochets.push_back(std::move(iCrochet)); }

ReponseHttp ServeurHTTPVorlane::traiter(RequeteEntrante& ioRequete) const {
    // Opened outside the try block, so the request is still the current one while the catch
    // handler builds its answer.
    PorteeRequete portee(ioRequete);
    try {
        for (const auto& crochet : mCrochets) crochet(ioRequete);
        const std::map<std::string, Gestionnaire>* methodes = nullptr;
        // An exact path wins even when it lacks the method: the answer is then 405 and no prefix
        // is tried.
        if (const auto route = mRoutes.find(ioRequete.accChemin()); route != mRoutes.end()) methodes = &route->second;
        for (const auto& [prefixe, routes] : mRoutesPrefixe)
            if (methodes == nullptr && ioRequete.accChemin().starts_with(prefixe)) methodes = &routes;
        if (methodes == nullptr)
            return reponseErreur(404, "404 Not Found: The requested URL was not found on the server.");
        const auto methode = methodes->find(ioRequete.accMethode());
        if (methode == methodes->end())
            return reponseErreur(405, "405 Method Not Allowed: The method is not allowed for the requested URL.");
        return methode->second();
    } catch (const std::exception& e) {
        return reponseErreur(500, std::string("500 Internal Server Error: ") + e.what());
    }
}

ReponseHttp ServeurHTTPVorlane::reponseErreur(int iStatus, std::string_view iTexteErreur) {
    const Json details{{"corps_erreur", iTexteErreur}};
    // A 405 or a 500 has its text in the private details and empty public ones; a 404 has the
    // reverse.
    const bool publique = iStatus == 404;
    const ErreurServeur erreur({.titre = "Erreur détectée au niveau serveur",
                                .publiques = publique ? details : Json::object(),
                                .privees = publique ? Json::object() : details,
                                .specialisation = CodeErreur::cadreErreurServeur},
                               iStatus);
    TRACE_ERREUR("{}", erreur.versJson());
    return erreur.versReponse();
}

}  // namespace olvex
