/*
 * Keeps one current identifier per thread, replaced when a scope opens and put back when it
 * closes.
 */
#include "commun/correlation_id.hpp"

namespace olvex {
namespace {
thread_local std::string tIdCourant;
}

const std::string& correlationIdCourant() { return tIdCourant; }

ContexteCorrelation::Portee::Portee(const ContexteCorrelation& iContexte)
    : mPrecedent(std::exchange(tIdCourant, iContexte.mId)) {}

// Nested scopes must close in reverse order, since each restores what it found.
ContexteCorrelation::Portee::~Portee() { tIdCourant = std::move(mPrecedent); }

ContexteCorrelation contexteCorrelationId(std::string iId) { return ContexteCorrelation(std::move(iId)); }

ContexteCorrelation propagerCorrelationId() { return ContexteCorrelation(tIdCourant); }

}  // namespace olvex
