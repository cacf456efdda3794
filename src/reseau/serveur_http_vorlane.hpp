#pragma once
// The HTTP application of a server: its routes, the hooks run before every request and the
// answer to the errors the HTTP layer produces itself.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commun/reponse_http.hpp"
#include "reseau/serveur_requete.hpp"

namespace olvex {

class ServeurHTTPVorlane {
public:
    // A route's handler; it finds its request through `requeteCourante`.
    using Gestionnaire = std::function<ReponseHttp()>;
    using Crochet = std::function<void(RequeteEntrante&)>;

    // Routes and hooks are set up before the listener starts and never change afterwards.
    void ajouterRoute(const std::string& iChemin, const std::string& iMethode, Gestionnaire iGestionnaire);
    // A route for every path that begins with the prefix, tried when no exact route matches.
    void ajouterRoutePrefixe(const std::string& iPrefixe, const std::string& iMethode, Gestionnaire iGestionnaire);
    void avantRequete(Crochet iCrochet);

    // Serves one request on the calling thread; never throws.
    ReponseHttp traiter(RequeteEntrante& ioRequete) const;

    // The problem document answering an error status of the HTTP layer: the layer's text is
    // public only for 404.
    static ReponseHttp reponseErreur(int iStatus, std::string_view iTexteErreur);

private:
    std::map<std::string, std::map<std::string, Gestionnaire>, std::less<>> mRoutes;
    std::vector<std::pair<std::string, std::map<std::string, Gestionnaire>>> mRoutesPrefixe;
    std::vector<Crochet> mCrochets;
};

}  // namespace olvex
