#pragma once
// Operating systems: the running one, guards that keep an operation to one system, and the
// values that differ from one system to another.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace olvex {

// The systems' names as the platform reports them.
inline constexpr std::string_view kSystemeWindows = "Windows";
inline constexpr std::string_view kSystemeLinux = "Linux";
inline constexpr std::string_view kSystemeMacOS = "Darwin";

#if defined(_WIN32)
inline constexpr std::string_view kSystemeCourant = kSystemeWindows;
#elif defined(__APPLE__)
inline constexpr std::string_view kSystemeCourant = kSystemeMacOS;
#else
inline constexpr std::string_view kSystemeCourant = kSystemeLinux;
#endif

inline bool estWindows() { return kSystemeCourant == kSystemeWindows; }
inline bool estLinux() { return kSystemeCourant == kSystemeLinux; }
inline bool estMacOS() { return kSystemeCourant == kSystemeMacOS; }

// Raises "Cette fonctionalité n'est pas disponible sur cette plateforme" unless the detected
// system (the running one unless a platform layer reports another) is the required one.
void assurePlateforme(std::string_view iSystemeRequis, std::string_view iFonctionnalite = "",
                      std::string_view iSystemeDetecte = kSystemeCourant);
// Raises "Plateforme non supportée" for a system the program does not know.
[[noreturn]] void leverPlateformeNonSupportee(std::string_view iSysteme);

// An operation that checks, at each call, that it runs on its system.
template <typename F>
class SpecifiquePlateforme {
public:
    SpecifiquePlateforme(std::string iNom, std::string_view iSysteme, F iOperation)
        : mNom(std::move(iNom)), mSysteme(iSysteme), mOperation(std::move(iOperation)) {}

    template <typename... A>
    decltype(auto) operator()(A&&... iArgs) const {
        assurePlateforme(mSysteme, mNom);
        return std::invoke(mOperation, std::forward<A>(iArgs)...);
    }

private:
    std::string mNom;
    std::string_view mSysteme;
    F mOperation;
};

template <typename F>
struct UniquementWindows : SpecifiquePlateforme<F> {
    UniquementWindows(std::string iNom, F iOperation)
        : SpecifiquePlateforme<F>(std::move(iNom), kSystemeWindows, std::move(iOperation)) {}
};
template <typename F>
struct UniquementLinux : SpecifiquePlateforme<F> {
    UniquementLinux(std::string iNom, F iOperation)
        : SpecifiquePlateforme<F>(std::move(iNom), kSystemeLinux, std::move(iOperation)) {}
};
template <typename F>
struct UniquementMacOS : SpecifiquePlateforme<F> {
    UniquementMacOS(std::string iNom, F iOperation)
        : SpecifiquePlateforme<F>(std::move(iNom), kSystemeMacOS, std::move(iOperation)) {}
};
template <typename F>
UniquementWindows(std::string, F) -> UniquementWindows<F>;
template <typename F>
UniquementLinux(std::string, F) -> UniquementLinux<F>;
template <typename F>
UniquementMacOS(std::string, F) -> UniquementMacOS<F>;

// A value per system.
struct DictPlateforme {
    std::string_view pourWindows;
    std::string_view pourLinux;
    std::string_view pourMacOS;
    // Raises "Plateforme non supportée" for any other name.
    std::string_view operator[](std::string_view iSysteme) const;
};

inline constexpr DictPlateforme kDictScriptExtension{".cmd", ".sh", ".sh"};
inline constexpr DictPlateforme kDictExtensionPackageMaj{".exe", ".tar.gz", ".tar.gz"};
inline constexpr DictPlateforme kDictDirectiveExportVar{"set {iNom}={iVal}", "export {iNom}='{iVal}'",
                                                        "export {iNom}='{iVal}'"};

// The relay scripts' extension on the running system.
#if defined(_WIN32)
inline constexpr std::string_view kScriptExtension = ".cmd";
#else
inline constexpr std::string_view kScriptExtension = ".sh";
#endif

// Encoding of the XML files handed to the Windows task scheduler.
inline constexpr std::string_view kEncodageXMLMicrosoft = "UTF-16";

// The script line that sets a variable, with the value quoted so that the shell reads it as
// data only. Names must be identifiers and values may not hold line breaks.
std::string directiveExportVar(std::string_view iNom, std::string_view iValeur,
                               std::string_view iSysteme = kSystemeCourant);

}  // namespace olvex
