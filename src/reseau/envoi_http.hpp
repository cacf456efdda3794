#pragma once
// Sending POST requests with the retry policy: one at a time (`envoyer`), or one per URL all at
// once (`envoyerParLot`, the blocks of a segment to their storage targets).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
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
    // The private authority's certificate (PEM text): then the only trust anchor.
    std::optional<std::string> certAC;
    // The name the server's certificate must carry instead of the URL's host.
    std::optional<std::string> nomCertDest;
};

// One POST to the URL; the raw answer whatever its status. Failures of the transport raise
// EchecTransport; those before any byte was sent are retried first. The fields' borrowed bytes
// must live until the call returns (until the answer is read, with `flux`).
ReponseClient envoyer(std::string_view iUrl, ChampsRequete iContenu = {}, const OptionsEnvoi& iOptions = {});

// Wakes the thread that waits on one or more batches each time one of their answers is ready or
// one of their attempts fails, so that it can act on the first answers without polling.
class AvisLots {
public:
    void notifier();
    // Returns at the first notice since the previous return, or at the deadline.
    void attendre(std::chrono::steady_clock::time_point iEcheance);

private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mNotifie = false;
};

struct OptionsLot {
    // One per URL, or none; an empty token sends no Authorization header.
    std::vector<std::string> jetonsSecurite;
    int nEssais = 5;
    double delaiAttente = 0.1;
    double echeance = 10.0;
    std::optional<std::string> certAC;
    // One per URL when an authority is given.
    std::vector<std::string> nomsCertDest;
    std::shared_ptr<AvisLots> avis;
};

// What is known of one transfer of a batch while it runs.
struct ObservationTransfert {
    // Attempts that failed so far (each retried one counts).
    int echecs = 0;
    // The start of the current attempt.
    std::chrono::steady_clock::time_point debut;
    // The last time the server sent something or took bytes of the request, in this attempt.
    std::optional<std::chrono::steady_clock::time_point> derniereVie;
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
    // Whether the answer of that index is in (`get` returns at once).
    bool pret(std::size_t iIndex) const;
    ObservationTransfert observer(std::size_t iIndex) const;
    // Gives the transfer up, retries included: its answer, if not in yet, becomes a failure.
    // Dropping the batch gives up every transfer still running.
    void abandonner(std::size_t iIndex);

    // Shared by the object and the thread that drives the transfers.
    struct Etat;

private:
    friend LotEnvoi envoyerParLot(std::vector<std::string>, std::vector<ChampsRequete>, const OptionsLot&);
    LotEnvoi() = default;

    // One state and one driving thread per group of destinations; the threads are kept from
    // one batch to the next.
    std::vector<std::shared_ptr<Etat>> mEtats;
    // Per URL: its group and its rank in that group.
    std::vector<std::pair<std::size_t, std::size_t>> mPlaces;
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
