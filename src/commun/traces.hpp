#pragma once
// Trace records. Every record carries its origin (file, function, line) and the current
// correlation identifier; the levels are DEBUG, PERF (15), INFO, WARNING, ERROR and FATAL.
//
// spdlog has a fixed ladder of levels; the system's levels are mapped onto it and the
// level names are written by the record formatter.
#include <spdlog/spdlog.h>

namespace olvex::traces {

inline constexpr auto kDebug = spdlog::level::trace;
inline constexpr auto kPerf = spdlog::level::debug;
inline constexpr auto kInfo = spdlog::level::info;
inline constexpr auto kAvertissement = spdlog::level::warn;
inline constexpr auto kErreur = spdlog::level::err;
inline constexpr auto kFatal = spdlog::level::critical;

// The system's name of a level ("DEBUG", "PERF", "INFO", "WARNING", "ERROR", "FATAL").
const char* nomNiveau(spdlog::level::level_enum iNiveau);

}  // namespace olvex::traces

#define OLVEX_TRACE(niveau, ...) SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), niveau, __VA_ARGS__)
#define TRACE_DEBUG(...) OLVEX_TRACE(::olvex::traces::kDebug, __VA_ARGS__)
#define TRACE_PERF(...) OLVEX_TRACE(::olvex::traces::kPerf, __VA_ARGS__)
#define TRACE_INFO(...) OLVEX_TRACE(::olvex::traces::kInfo, __VA_ARGS__)
#define TRACE_AVERTISSEMENT(...) OLVEX_TRACE(::olvex::traces::kAvertissement, __VA_ARGS__)
#define TRACE_ERREUR(...) OLVEX_TRACE(::olvex::traces::kErreur, __VA_ARGS__)
#define TRACE_FATAL(...) OLVEX_TRACE(::olvex::traces::kFatal, __VA_ARGS__)
