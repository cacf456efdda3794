#pragma once
// Sending POST requests with the retry policy: one at a time (`envoyer`), or one per URL all at
// once (`envoyerParLot`, the blocks of a segment to their storage targets).
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commun/codec.hpp"
#include "commun/reponse_http.hpp"
#include "reseau/reponse_client.hpp"
#include "reseau/transfert_http.hpp"

namespace olvex {

struct OptionsEnvoi {
    std::optional<std::string> jetonSecurite;
    int nEssais = 5;
    double delaiAttente = 0.1;
    // Seconds allowed for the connection set-up and for each wait for data.
    double echeance = 60.0;
    // A JSON body, for services that do not take multipart (ignored when there are fields).
    std::optional<Json> json;
    // When true, the answer is returned as soon as its headers are in.
    bool flux = false;
    // The private authority's certificate file: then the only trust anchor.
    std::optional<std::filesystem::path> cheminCertAC;
    // The name the server's certificate must carry instead of the URL's host.
    std::optional<std::string> nomCertDest;
};

// One POST to the URL; the raw answer whatever its status. Failures of the transport raise
// EchecTransport; those before any byte was sent are retried first. The fields' borrowed bytes
// must live until the call returns (until the answer is read, with `flux`).
ReponseClient envoyer(std::string_view iUrl, ChampsRequete iContenu = {}, const OptionsEnvoi& iOptions = {});

struct OptionsLot {
    // One per URL, or none; an empty token sends no Authorization header.
    std::vector<std::string> jetonsSecurite;
    int nEssais = 5;
    double delaiAttente = 0.1;
    double echeance = 10.0;
    std::optional<std::filesystem::path> cheminCertAC;
    // One per URL when an authority is given.
    std::vector<std::string> nomsCertDest;
};

// The pending answers of a batch, in the order of its URLs. Each is complete (body read, at most
// kLimiteTailleReponse bytes); `get` raises the transfer's failure (EchecTransport, or the
// body-limit error). The fields' borrowed bytes must outlive the object.
class LotEnvoi {
public:
    ~LotEnvoi();
    LotEnvoi(LotEnvoi&&) noexcept = default;
    LotEnvoi& operator=(LotEnvoi&&) = delete;
    LotEnvoi(const LotEnvoi&) = delete;

    std::size_t size() const { return mResultats.size(); }
    std::future<ReponseHttp>& operator[](std::size_t iIndex) { return mResultats.at(iIndex); }

    // Shared by the object and the thread that drives the transfers.
    struct Etat;

private:
    friend LotEnvoi envoyerParLot(std::vector<std::string>, std::vector<ChampsRequete>, const OptionsLot&);
    LotEnvoi() = default;

    // One state and one driving thread per group of destinations; the threads are kept from
    // one batch to the next.
    std::vector<std::shared_ptr<Etat>> mEtats;
    std::vector<std::future<ReponseHttp>> mResultats;
    std::vector<std::future<void>> mConducteurs;
};

// Starts one POST per URL at once, URL i with field set i (no body when empty). The transfers
// are shared among up to one thread per core (eight at most), each with its own multi handle, so
// that encrypting a batch is not bound to a single core. Inconsistent counts raise ErreurFatale
// before anything is sent.
LotEnvoi envoyerParLot(std::vector<std::string> iUrls, std::vector<ChampsRequete> iContenus,
                       const OptionsLot& iOptions = {});

}  // namespace olvex
