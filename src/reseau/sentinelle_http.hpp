#pragma once
// What a caller expects back from a service, and how every failure of an outgoing call becomes an
// error of the error model: transport failures, error statuses, problem documents sent by the
// servers of the system, and answers of the wrong kind.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "commun/codec.hpp"
#include "commun/reponse_http.hpp"
#include "reseau/reponse_client.hpp"
#include "reseau/transfert_http.hpp"

namespace olvex {

inline constexpr int kCodeOk = 200;
inline constexpr std::string_view kTypeProbleme = "application/problem+json";

enum class TypeReponse {
    binaire,       // "application/octet-stream": the body as bytes
    dictionnaire,  // "application/json": the body decoded (a mapping, or a list)
    vide,          // "application/x-empty": nothing
    brut,          // not checked: the answer itself, body unread
};

std::string_view valeur(TypeReponse iType);
// The exact Content-Type the answer must carry; none for `brut`.
std::optional<std::string_view> typeContenuRequis(TypeReponse iType);

// "… merci de le signaler à '<support>'.": the details of failures that the user may retry.
std::string detailsCommunsAppel();

// The answer's headers as a mapping (repeated names joined by ", "), texts made valid UTF-8.
Json entetesVersJson(const EntetesHttp& iEntetes);

// An answer whose status is 400 or more and that carries no problem document.
class StatutHttpErreur : public std::runtime_error {
public:
    explicit StatutHttpErreur(ReponseHttp iReponse);
    const ReponseHttp& accReponse() const { return mReponse; }

private:
    ReponseHttp mReponse;
};

// Guards the sending of a call and the check of its status: transport failures (EchecTransport)
// and error statuses (StatutHttpErreur) become ErreurAppelExterne, with the diagnostic record as
// public details and the failure as cause; every other error goes through unchanged. The record
// is read when a failure happens, so that what was added to it meanwhile is reported.
class SentinelleHTTP {
public:
    SentinelleHTTP(const Json& iRegistre, std::string iDetailsCommuns)
        : mRegistre(iRegistre), mDetails(std::move(iDetailsCommuns)) {}

    template <typename F>
    decltype(auto) executer(F&& iAppel) const {
        try {
            return std::forward<F>(iAppel)();
        } catch (const EchecTransport&) {
            traduire(std::current_exception());
        } catch (const StatutHttpErreur&) {
            traduire(std::current_exception());
        }
    }

private:
    [[noreturn]] void traduire(const std::exception_ptr& iEchec) const;

    const Json& mRegistre;
    std::string mDetails;
};

// Raises the error that a server's problem document describes (ErreurAppelExterne keeping the
// answer and, when known, the remote code).
[[noreturn]] void gererRFC7807(const ReponseHttp& iReponse, const Json& iRegistre, std::string_view iDetails);

// A status other than 200 with a problem document raises that problem; a status of 400 or more
// otherwise raises StatutHttpErreur (for SentinelleHTTP). Other statuses pass.
void verifierStatutReponse(const ReponseHttp& iReponse, const Json& iRegistre, std::string_view iDetails);
// The same on a streamed answer; its body is read only when the status is not 200.
void verifierStatutReponse(ReponseClient& ioReponse, const Json& iRegistre, std::string_view iDetails,
                           std::size_t iLimiteCorps = kLimiteTailleReponse);

// The answer's Content-Type must be exactly the one the expected kind requires (a missing one
// never is): ErreurAppelExterne otherwise.
void assertTypeReponse(const ReponseHttp& iReponse, TypeReponse iType, const Json& iRegistre);
void assertTypeReponse(const ReponseClient& iReponse, TypeReponse iType, const Json& iRegistre);

}  // namespace olvex
