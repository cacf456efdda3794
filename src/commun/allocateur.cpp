#include "commun/allocateur.hpp"

#include <malloc.h>

#include <algorithm>

#include "commun/coeurs.hpp"

namespace olvex {
namespace {
// The largest threshold the allocator accepts: above every block and most segments.
constexpr int kSeuilMmap = 32 * 1024 * 1024;
// Free memory kept at the top of a heap: room for a few segments in flight.
constexpr int kSeuilRestitution = 128 * 1024 * 1024;
}  // namespace

void reglerAllocateur() {
    // A refusal only leaves the allocator's defaults: slower, never wrong.
    mallopt(M_MMAP_THRESHOLD, kSeuilMmap);
    mallopt(M_TRIM_THRESHOLD, kSeuilRestitution);
    // One heap per core, not eight: a server's dozens of threads would otherwise each warm a heap
    // of their own for the few blocks they handle, faulting in fresh pages for each.
    mallopt(M_ARENA_MAX, static_cast<int>(std::max<std::size_t>(2, coeursDisponibles())));
}

}  // namespace olvex
