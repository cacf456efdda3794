#pragma once
// What the server tests share: a state database with the callers' keys, a program root with
// test grammars, a test authority and its server certificate, tokens, and a raw TLS client for
// byte-exact requests.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commun/base_etat.hpp"
#include "crypto/certificats.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/jeton.hpp"
#include "crypto/registre_signatures.hpp"
#include "outils/outils_test.hpp"
#include "reseau/serveur_generique.hpp"

namespace olvex::test_serveur {

inline constexpr std::string_view kNomServeur = "cible-test";
inline constexpr std::string_view kClient = "agent-1";

struct EnvironnementServeur {
    EnvironnementServeur() {
        test::initialiserDossiers();
        base = std::make_unique<BaseEtat>(dossier / "vorlane.sqlite");
        RegistreSignatures registre(*base);
        for (Role role : {Role::cibleStockage, Role::utilisateur})
            registre.enregisterCoupleSignature(kClient, role, std::nullopt, cleClient.publique);
        std::filesystem::create_directories(racine / "Grammaires");
        certAC = Certificats::racine(cleAC.privee, 2);
        certServeur = Certificats::feuilleCible(cleTls.publique, kNomServeur, cleAC.privee, 2, certAC);
        test::ecrireFichier(fichierAC, certAC);
    }

    void ecrireGrammaire(const std::string& iNom, const std::string& iTexte) const {
        test::ecrireFichier(racine / "Grammaires" / iNom, iTexte);
    }

    // A token of the client for the resource, with extra or replaced claims (the builder's own
    // "vers" included).
    std::string jeton(const std::string& iRessource, const Json& iSupplementaires = Json{{"vers", "1.0.0"}},
                      Role iRole = Role::cibleStockage, std::string_view iDestinataire = kNomServeur,
                      const std::string* iCle = nullptr) const {
        return construireJeton(iCle ? *iCle : cleClient.privee, kClient, iRole, TexteJeton(iDestinataire),
                               {TexteJeton(iRessource)}, kValiditeJetonDefaut, iSupplementaires, kDefautAlgoEnc,
                               true);
    }

    static Json configuration(Json iAjouts = Json::object()) {
        Json oConfig = defautsPConf();
        oConfig["nbMaxThreads"] = 4;
        for (auto& [cle, valeur] : iAjouts.items()) oConfig[cle] = valeur;
        return oConfig;
    }

    test::DossierTemp dossier{"olvex-serveur"};
    std::unique_ptr<BaseEtat> base;
    std::filesystem::path racine = dossier / "racine";
    CoupleCles cleClient = genererCleAsymetrique();
    CoupleCles cleAC = genererCleAsymetrique();
    CoupleCles cleTls = genererCleAsymetrique();
    std::string certAC;
    std::string certServeur;
    std::filesystem::path fichierAC = dossier / "ac.pem";
};

struct ReponseBrute {
    int status = 0;
    std::string typeContenu;
    std::string corps;
    std::string continuation;  // the interim answer, when one was awaited
    unsigned version = 0;      // HTTP's, 11 for 1.1
};

// Sends exactly these bytes over TLS (trusting the authority, expecting the server's name) and
// reads one answer. With a body apart, the head is sent first and the body only after a
// "100 Continue" (the answer is read at once when the server does not send one).
inline ReponseBrute echangeBrut(std::uint16_t iPort, const std::string& iCertAC, const std::string& iTete,
                                const std::optional<std::string>& iCorpsApresContinuation = std::nullopt,
                                std::string_view iNomAttendu = kNomServeur) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    asio::io_context ioc;
    asio::ssl::context contexte(asio::ssl::context::tls_client);
    contexte.add_certificate_authority(asio::buffer(iCertAC));
    contexte.set_verify_mode(asio::ssl::verify_peer);
    contexte.set_verify_callback(asio::ssl::host_name_verification(std::string(iNomAttendu)));
    asio::ssl::stream<asio::ip::tcp::socket> flux(ioc, contexte);
    flux.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), iPort});
    flux.handshake(asio::ssl::stream_base::client);

    boost::system::error_code ignore;
    asio::write(flux, asio::buffer(iTete), ignore);
    boost::beast::flat_buffer tampon;
    ReponseBrute oReponse;
    if (iCorpsApresContinuation) {
        http::response_parser<http::empty_body> interim;
        http::read_header(flux, tampon, interim);
        if (interim.get().result_int() == 100) {
            oReponse.continuation = "100";
            asio::write(flux, asio::buffer(*iCorpsApresContinuation), ignore);
        } else {
            http::response_parser<http::string_body> finale(std::move(interim));
            http::read(flux, tampon, finale);
            const auto& message = finale.get();
            return {static_cast<int>(message.result_int()), std::string(message[http::field::content_type]),
                    message.body(), "", message.version()};
        }
    }
    http::response<http::string_body> message;
    http::read(flux, tampon, message);
    oReponse.status = static_cast<int>(message.result_int());
    oReponse.typeContenu = std::string(message[http::field::content_type]);
    oReponse.corps = message.body();
    oReponse.version = message.version();
    return oReponse;
}

// A request head "POST <path>" with a bearer token and these extra header lines.
inline std::string tete(std::string_view iChemin, std::string_view iJeton, std::size_t iLongueurCorps,
                        const std::string& iAutres = "") {
    return "POST " + std::string(iChemin) + " HTTP/1.1\r\nHost: cible-test\r\nAuthorization: Bearer " +
           std::string(iJeton) + "\r\nContent-Length: " + std::to_string(iLongueurCorps) + "\r\n" + iAutres + "\r\n";
}

}  // namespace olvex::test_serveur
