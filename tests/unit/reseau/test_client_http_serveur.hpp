#pragma once
// Helpers of the HTTP client's tests: HTTP and HTTPS servers on the loopback interface with
// scripted answers and recorded requests, a test certification authority, captured traces.
#include <cstdint>
#include <functional>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace olvex::test {

struct RequeteRecue {
    std::string cible;
    std::map<std::string, std::string> entetes;  // names in lower case
    std::string corps;
};

// What the server does once a request is read: write `brut` as it is, then close the
// connection, or with `silence` keep it open and never write anything more.
struct ReponseServeur {
    std::string brut;
    bool silence = false;
};

struct IdentiteTls {
    std::string certificat;  // PEM
    std::string cle;         // PEM
};

struct OptionsServeur {
    std::optional<IdentiteTls> tls;
    // Accepts connections and then does nothing at all (no TLS handshake, no reading).
    bool muet = false;
    // Serves request after request on one connection, until the client closes it.
    bool persistant = false;
};

class ServeurTest {
public:
    using Gestionnaire = std::function<ReponseServeur(const RequeteRecue&)>;

    explicit ServeurTest(Gestionnaire iGestionnaire, OptionsServeur iOptions = {});
    ~ServeurTest();
    ServeurTest(const ServeurTest&) = delete;
    ServeurTest& operator=(const ServeurTest&) = delete;

    std::uint16_t port() const;
    // "http(s)://127.0.0.1:<port>"
    std::string hote() const;
    int connexions() const;
    std::vector<RequeteRecue> requetes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

// An HTTP/1.1 answer; no Content-Type header when `iTypeContenu` is empty; Content-Length is
// the body's unless `iEntetes` gives one.
std::string reponseHttp(int iStatus, std::string_view iTypeContenu, std::string_view iCorps,
                        std::string_view iEntetes = "", bool iFermer = true);

// A certification authority of the tests and the server certificates it signs.
struct AutoriteTest {
    AutoriteTest();
    // A certificate whose only DNS name is `iNom`, with its key.
    IdentiteTls identite(std::string_view iNom) const;

    std::string certificat;
    std::string cle;
};

struct PartieRecue {
    std::string entetes;  // raw header lines of the part
    std::string contenu;
};
// The parts of a multipart/form-data body, in order, by their name.
std::vector<std::pair<std::string, PartieRecue>> partiesMultipart(const RequeteRecue& iRequete);

}  // namespace olvex::test
