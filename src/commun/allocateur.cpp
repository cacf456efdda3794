#include "commun/allocateur.hpp"

#include <malloc.h>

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
}

}  // namespace olvex
