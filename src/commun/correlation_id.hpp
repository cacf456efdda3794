#pragma once
// The correlation identifier of the current execution context.
//
// Each thread has its own current identifier (empty at first). A new thread does not inherit
// it: code that starts a thread or hands work to a pool captures the caller's context with
// `propagerCorrelationId` and re-establishes it in the thread (`executer` or `Portee`).
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace olvex {

// The calling thread's current correlation identifier.
const std::string& correlationIdCourant();

class ContexteCorrelation {
public:
    explicit ContexteCorrelation(std::string iId) : mId(std::move(iId)) {}

    const std::string& accId() const { return mId; }

    // Makes the context's identifier current until the scope ends, then restores the previous one.
    class Portee {
    public:
        explicit Portee(const ContexteCorrelation& iContexte);
        ~Portee();
        Portee(const Portee&) = delete;
        Portee& operator=(const Portee&) = delete;

    private:
        std::string mPrecedent;
    };

    [[nodiscard]] Portee entrer() const { return Portee(*this); }

    // Runs the function, and everything it calls, with the context's identifier.
    template <typename F>
    decltype(auto) executer(F&& iFonction) const {
        Portee portee(*this);
        return std::forward<F>(iFonction)();
    }

    // The function bound to this context: whoever runs it, it runs with the context's identifier.
    template <typename F>
    auto lier(F iFonction) const {
        return [contexte = *this, fonction = std::move(iFonction)]<typename... A>(A&&... iArgs) mutable -> decltype(auto) {
            Portee portee(contexte);
            return fonction(std::forward<A>(iArgs)...);
        };
    }

private:
    std::string mId;
};

// A copy of the current context with the given identifier.
ContexteCorrelation contexteCorrelationId(std::string iId);
// A copy of the current context, to run work elsewhere with the caller's identifier.
ContexteCorrelation propagerCorrelationId();

}  // namespace olvex
