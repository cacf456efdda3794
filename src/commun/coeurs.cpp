#include "commun/coeurs.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace olvex {

std::size_t coeursDisponibles() {
    cpu_set_t ensemble;
    CPU_ZERO(&ensemble);
    if (sched_getaffinity(0, sizeof ensemble, &ensemble) == 0)
        return static_cast<std::size_t>(std::max(1, CPU_COUNT(&ensemble)));
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace olvex
