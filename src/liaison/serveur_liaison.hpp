#pragma once
// The small HTTP server that the agent runs on the loopback interface for the local web pages
// (linking, master-key recovery): the web application's files and the services the pages call.
//
// Its callers carry no token. What keeps other web pages and other hosts out: it listens on the
// loopback interface only; every request must name this server's own host and port in "Host"
// (a DNS-rebinding name does not); a request other than GET whose "Origin" is present must come
// from this server's own origin; and every service call must send back, in the header
// "X-Olvex-Secret", the random secret of the address the program opened (in its fragment, so
// that it never reaches a server or a trace).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reseau/routes.hpp"
#include "reseau/serveur_generique.hpp"
#include "reseau/service_http.hpp"

namespace olvex {

inline constexpr std::string_view kUrlStatique = "/console-vorlane";
inline constexpr std::string_view kNomServeurLiaison = "serveur_liaison";
inline constexpr std::string_view kEnteteSecret = "X-Olvex-Secret";
// What the listener binds, whatever name the pages use: the loopback interface only.
inline constexpr std::string_view kAdresseEcouteLiaison = "127.0.0.1";

// "127.0.0.1" on Windows, "localhost" elsewhere.
std::string determinerHote();

// A configuration for a linking server built without a command line: the server parameters at
// their defaults, `guiLiaison` and `cheminWebGui` at theirs.
Json configurationServeurLiaisonDefaut();

class ServeurLiaison : public ServeurGenerique {
public:
    ServeurLiaison(Configuration iConfig, BaseEtat& ioBase, const std::vector<FabriqueService>& iServices,
                   std::optional<Json> iAutoConf);
    ~ServeurLiaison() override;

    const std::optional<Json>& accAutoConf() const { return mAutoConf; }
    // The auto-configuration's linking code, or empty.
    std::string codeAutoConf() const;
    const std::filesystem::path& accDossierWebApp() const { return mDossierWebApp; }

    // The page of the web application at that route, with the secret in its fragment.
    std::string adressePage(std::string_view iRoute, std::uint16_t iPort) const;

    // Listens on the given port (any free one for 0), opens the route in the browser when
    // `guiLiaison` is on, waits for shutdown and stops.
    void lancer(std::uint16_t iPort = 0, std::string_view iRoute = "index.html");

    // The file of the web application below the static prefix, or its "index.html" for a path
    // that names no file; never throws.
    ReponseHttp servirWebAppLiaison(std::string_view iChemin) const;

    // The checks of the current request: its "Host", its "Origin" when it changes state, and
    // the secret when asked. Raises ErreurSecurite.
    void verifierRequeteLocale(bool iSecretRequis) const;

    // The service of that type, or none.
    template <typename Service>
    Service* service() const {
        for (const auto& s : accServicesHTTP())
            if (auto* trouve = dynamic_cast<Service*>(s.get())) return trouve;
        return nullptr;
    }

private:
    void arreterEtTracer();
    ReponseHttp servirFichier(const std::filesystem::path& iChemin) const;

    std::optional<Json> mAutoConf;
    std::filesystem::path mDossierWebApp;
    std::string mSecret;
    // "host:port" once listening; read-only while requests are served.
    std::string mHoteAttendu;
};

// The base of the services of the linking server: no token and no client version, the local
// request checks instead.
class ServiceLocalLiaison : public InterfaceServiceHTTP {
public:
    ServiceLocalLiaison(ServeurGenerique& ioServeur, AccesServeurLiaison iRoute, std::optional<std::string> iGrammaireRequete,
                        GrammaireReponse iGrammaireReponse);

protected:
    Json _verificationSecurite() const override;
    ServeurLiaison& serveurLiaison() const { return static_cast<ServeurLiaison&>(mServeur); }
};

}  // namespace olvex
