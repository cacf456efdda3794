#pragma once
// An HTTP answer whose body may still be on the wire: status and headers are in, the body is
// pulled by its reader, straight into the reader's buffer. The connection closes with the object.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "commun/reponse_http.hpp"
#include "reseau/transfert_http.hpp"

namespace olvex {

class ReponseClient {
public:
    // Sends the request and returns once the answer's headers are in (with `iFlux`) or once
    // the whole body is in (at most kLimiteTailleReponse bytes). A failure of the transport
    // raises EchecTransport.
    static ReponseClient ouvrir(RequeteHttp iRequete, bool iFlux = true);

    ReponseClient(ReponseClient&&) noexcept;
    ReponseClient& operator=(ReponseClient&&) noexcept;
    ~ReponseClient();

    int accStatus() const;
    const EntetesHttp& accEntetes() const;
    // The first header of that name, whatever its case; empty when absent.
    std::string entete(std::string_view iNom) const;

    // Fills the buffer with body bytes; fewer only when the body ends (0 once all is read). A
    // failure of the transport raises EchecTransport.
    std::size_t lire(std::span<std::byte> oTampon);
    // The rest of the body; more than `iLimite` bytes raise the body-limit error.
    std::string lireReste(std::size_t iLimite = kLimiteTailleReponse);
    ReponseHttp versReponseHttp(std::size_t iLimite = kLimiteTailleReponse);

    // The request's body will not be read again: borrowed field bytes may go.
    void libererRequete();

private:
    struct Echange;
    explicit ReponseClient(std::unique_ptr<Echange> iEchange);

    std::unique_ptr<Echange> mEchange;
};

}  // namespace olvex
