#pragma once
// CPU-time profiling of all threads by sampling: SIGPROF fires every 10 ms of process CPU
// time on whichever thread is running, the handler records that thread's call stack, and the
// samples are written as a call graph in the callgrind format (event "Echantillons").
#include <filesystem>

namespace olvex {

class Profileur {
public:
    static constexpr int kFrequenceHz = 100;

    // Only one profile runs at a time in a process.
    static void demarrer();
    static void arreter();
    // The call graph of the samples taken since `demarrer`.
    static void ecrireCallgrind(const std::filesystem::path& iChemin);
    static std::size_t nombreEchantillons();
};

}  // namespace olvex
