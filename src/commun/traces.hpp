#pragma once
// Trace records. Every record carries its origin (file, function, line), the thread's name and
// the current correlation identifier; the levels are DEBUG, PERF (15), INFO, WARNING, ERROR and
// FATAL.
//
// spdlog has a fixed ladder of levels; the system's levels are mapped onto it and the level
// names are written by the record formatter. One logger lives for the whole process; applying a
// configuration replaces its outputs, never the logger, so that records written meanwhile by
// other threads are safe.
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace olvex::traces {

inline constexpr auto kDebug = spdlog::level::trace;
inline constexpr auto kPerf = spdlog::level::debug;
inline constexpr auto kInfo = spdlog::level::info;
inline constexpr auto kAvertissement = spdlog::level::warn;
inline constexpr auto kErreur = spdlog::level::err;
inline constexpr auto kFatal = spdlog::level::critical;

// The system's name of a level ("DEBUG", "PERF", "INFO", "WARNING", "ERROR", "FATAL").
const char* nomNiveau(spdlog::level::level_enum iNiveau);
// The level named by a configuration: a name ("PERF", "CRITICAL" …) or a number (15).
spdlog::level::level_enum niveauDepuisNom(std::string_view iNom);
spdlog::level::level_enum niveauDepuisNombre(int iNombre);

// The process's logger, used by the TRACE_* macros.
spdlog::logger* traceur();

}  // namespace olvex::traces

#define OLVEX_TRACE(niveau, ...) SPDLOG_LOGGER_CALL(::olvex::traces::traceur(), niveau, __VA_ARGS__)
#define TRACE_DEBUG(...) OLVEX_TRACE(::olvex::traces::kDebug, __VA_ARGS__)
#define TRACE_PERF(...) OLVEX_TRACE(::olvex::traces::kPerf, __VA_ARGS__)
#define TRACE_INFO(...) OLVEX_TRACE(::olvex::traces::kInfo, __VA_ARGS__)
#define TRACE_AVERTISSEMENT(...) OLVEX_TRACE(::olvex::traces::kAvertissement, __VA_ARGS__)
#define TRACE_ERREUR(...) OLVEX_TRACE(::olvex::traces::kErreur, __VA_ARGS__)
#define TRACE_FATAL(...) OLVEX_TRACE(::olvex::traces::kFatal, __VA_ARGS__)

namespace olvex {

// Where the process's traces go. Its state is process-wide and changes only at command
// start-up and server start.
class Controle {
public:
    static constexpr int kCodePerf = 15;
    static constexpr std::string_view kDefautConf = "conf_log_prd.json";
    // Where the trace configurations are read, under the program root.
    static constexpr std::string_view kDossierConfigurations = "Commun/Configurations/Traces";

    // Applies the trace configuration with the log file "<folder>/<instance>.log"; with the
    // flag, errors are also copied to standard error.
    static void initialiseTraces(std::string_view iInstance, const std::filesystem::path& iDossier,
                                 bool iCopieConsole = true);
    // The same with a new log file; requires an earlier `initialiseTraces`.
    static void changerFichierSortie(std::string_view iInstance, const std::filesystem::path& iDossier,
                                     bool iCopieConsole = true);
    // Every current output switches to the server format, which writes the server's current
    // request correlation identifier ("corrId", empty outside a request). Applying a
    // configuration again comes back to the configured formats.
    static void attacherServeur(std::function<std::string()> iCorrIdRequete);
    // Flushes and closes every output; later records are dropped.
    static void fermer();

    static std::filesystem::path nomFichierLogs();
    static std::filesystem::path dossierTraces();
};

// A timed scope: when it ends, normally or by a failure (let through), writes a PERF record
// with the real and process CPU times, whose origin is the code that opened it.
class Trace {
public:
    explicit Trace(std::string iNom, std::source_location iOrigine = std::source_location::current());
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

private:
    std::string mNom;
    std::source_location mOrigine;
    // Process CPU time walks every thread: read only when the timing will be logged.
    bool mMesure;
    std::chrono::steady_clock::time_point mDebutReel;
    double mDebutProcesseur;
};

// Runs the operation inside a `Trace` of that name whose origin is the caller.
template <typename F>
decltype(auto) monitorAppel(std::string iNom, F&& iOperation,
                            std::source_location iOrigine = std::source_location::current()) {
    Trace trace(std::move(iNom), iOrigine);
    return std::forward<F>(iOperation)();
}

}  // namespace olvex
