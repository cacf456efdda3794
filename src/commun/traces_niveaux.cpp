#include "commun/traces.hpp"

namespace olvex::traces {

const char* nomNiveau(spdlog::level::level_enum iNiveau) {
    switch (iNiveau) {
        case spdlog::level::trace: return "DEBUG";
        case spdlog::level::debug: return "PERF";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "FATAL";
        default: return "NOTSET";
    }
}

}  // namespace olvex::traces
