#pragma once
// Points at which an outside error-monitoring service could receive reports.
//
// Monitoring is switched off: the operations are called where reports would be made and send
// nothing anywhere.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "commun/codec.hpp"

namespace olvex::surveillance {

// Whether monitoring was initialised; it stays false.
bool initialisee();

void init(std::string_view iPointTerminaison);
void capturerMessage(std::string_view iMessage);
void capturerException(const std::exception_ptr& iErreur);

// The scope of a command's work: who runs it (`iId`) and named extra values ("cmd", "id_cible").
class Contexte {
public:
    explicit Contexte(std::string iId, Json iExtras = Json::object())
        : mId(std::move(iId)), mExtras(std::move(iExtras)) {}
    Contexte(const Contexte&) = delete;
    Contexte& operator=(const Contexte&) = delete;

    const std::string& accId() const { return mId; }
    const Json& accExtras() const { return mExtras; }

    template <typename F>
    decltype(auto) executer(F&& iCorps) const {
        return std::forward<F>(iCorps)();
    }

private:
    std::string mId;
    Json mExtras;
};

}  // namespace olvex::surveillance
