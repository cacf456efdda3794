#include "liaison/plateforme_windows.hpp"

#include <thread>

#include "commun/dossiers_plateforme.hpp"
#include "commun/texte.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>

#include <system_error>

#include "liaison/utf16.hpp"
#endif

namespace olvex {
namespace {

#if defined(_WIN32)
std::wstring large(std::string_view iTexte) {
    const auto texte = versUtf16(iTexte);
    return std::wstring(texte.begin(), texte.end());
}

class PlateformeSysteme : public PlateformeWindows {
public:
    std::string_view systeme() const override { return kSystemeCourant; }

    int executerShell(const std::string& iExecutable, const std::string& iParametres, bool iElevation) override {
        const auto executable = large(iExecutable);
        const auto parametres = large(iParametres);
        SHELLEXECUTEINFOW infos{};
        infos.cbSize = sizeof infos;
        infos.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NO_CONSOLE;
        infos.lpVerb = iElevation ? L"runas" : L"open";
        infos.lpFile = executable.c_str();
        infos.lpParameters = parametres.c_str();
        infos.nShow = SW_HIDE;
        if (!ShellExecuteExW(&infos)) throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
        WaitForSingleObject(infos.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(infos.hProcess, &code);
        CloseHandle(infos.hProcess);
        return static_cast<int>(code);
    }

    ExecutionProcessus lancerSansConsole(const std::vector<std::string>& iCommande) override {
        SECURITY_ATTRIBUTES heritage{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE lecture = nullptr;
        HANDLE ecriture = nullptr;
        if (!CreatePipe(&lecture, &ecriture, &heritage, 0))
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
        SetHandleInformation(lecture, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW demarrage{};
        demarrage.cb = sizeof demarrage;
        demarrage.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
        demarrage.wShowWindow = SW_HIDE;
        demarrage.hStdOutput = ecriture;
        demarrage.hStdError = ecriture;
        demarrage.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        auto ligne = large(ligneCommandeWindows(iCommande));
        const auto executable = large(iCommande.front());
        PROCESS_INFORMATION processus{};
        const BOOL lance = CreateProcessW(executable.c_str(), ligne.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                          nullptr, nullptr, &demarrage, &processus);
        const DWORD erreur = GetLastError();
        CloseHandle(ecriture);
        if (!lance) {
            CloseHandle(lecture);
            throw std::system_error(static_cast<int>(erreur), std::system_category());
        }
        ExecutionProcessus oExecution;
        char tampon[4096];
        DWORD lus = 0;
        while (ReadFile(lecture, tampon, sizeof tampon, &lus, nullptr) && lus > 0) oExecution.sorties.append(tampon, lus);
        CloseHandle(lecture);
        WaitForSingleObject(processus.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(processus.hProcess, &code);
        CloseHandle(processus.hThread);
        CloseHandle(processus.hProcess);
        oExecution.code = static_cast<int>(code);
        return oExecution;
    }

    void lancerRaccourci(const std::filesystem::path& iRaccourci) override {
        const auto resultat = ShellExecuteW(nullptr, L"open", iRaccourci.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        if (reinterpret_cast<INT_PTR>(resultat) <= 32)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
    }

    void attendre(std::chrono::seconds iDuree) override { std::this_thread::sleep_for(iDuree); }
};
#else
// Elsewhere each operation is the platform error: nothing here can stand in for Windows.
class PlateformeSysteme : public PlateformeWindows {
public:
    std::string_view systeme() const override { return kSystemeCourant; }
    int executerShell(const std::string&, const std::string&, bool) override {
        assurePlateforme(kSystemeWindows, "sudo");
        return -1;
    }
    ExecutionProcessus lancerSansConsole(const std::vector<std::string>&) override {
        assurePlateforme(kSystemeWindows, "lancerSansConsole");
        return {};
    }
    void lancerRaccourci(const std::filesystem::path&) override { assurePlateforme(kSystemeWindows, "lancerRaccourci"); }
    void attendre(std::chrono::seconds iDuree) override { std::this_thread::sleep_for(iDuree); }
};
#endif

}  // namespace

PlateformeWindows& plateformeWindowsSysteme() {
    static PlateformeSysteme sPlateforme;
    return sPlateforme;
}

// The rules of the C runtime's reading of a command line: backslashes are literal unless they
// come before a double quote, which they then escape two by two.
std::string citationWindows(std::string_view iArgument) {
    const bool guillemets = iArgument.empty() || iArgument.find_first_of(" \t") != std::string_view::npos;
    std::string oCite = guillemets ? "\"" : "";
    std::size_t barres = 0;
    for (char c : iArgument) {
        if (c == '\\') {
            ++barres;
            continue;
        }
        oCite.append(c == '"' ? barres * 2 + 1 : barres, '\\');
        barres = 0;
        oCite += c;
    }
    oCite.append(guillemets ? barres * 2 : barres, '\\');
    if (guillemets) oCite += '"';
    return oCite;
}

std::string ligneCommandeWindows(const std::vector<std::string>& iArguments) {
    std::vector<std::string> cites;
    cites.reserve(iArguments.size());
    for (const auto& a : iArguments) cites.push_back(citationWindows(a));
    return joindre(cites, " ");
}

int sudo(const std::string& iExecutable, const ParametresSudo& iParametres, bool iElevation,
         PlateformeWindows& ioPlateforme) {
    assurePlateforme(kSystemeWindows, "sudo", ioPlateforme.systeme());
    std::string parametres;
    if (const auto* texte = std::get_if<std::string>(&iParametres))
        parametres = *texte;
    else if (const auto* liste = std::get_if<std::vector<std::string>>(&iParametres))
        parametres = ligneCommandeWindows(*liste);
    return ioPlateforme.executerShell(iExecutable, parametres, iElevation);
}

}  // namespace olvex
