#pragma once
// Windows as the start-up integration sees it, for tests on any system: every call is recorded,
// the shell's answers are queued, pauses are counted and never slept.
#include <deque>
#include <functional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "commun/dossiers_fichiers.hpp"
#include "commun/dossiers_plateforme.hpp"
#include "liaison/plateforme_windows.hpp"

namespace olvex::test {

class PlateformeWindowsFactice : public PlateformeWindows {
public:
    struct AppelShell {
        std::string executable;
        std::string parametres;
        bool elevation = false;
        // The task definition the scheduler was handed, read while its file exists.
        std::string xml;
    };
    // A refusal of the shell (the elevation prompt declined), or an exit code.
    struct Refus {};
    using ReponseShell = std::variant<Refus, int>;

    std::string_view systeme() const override { return mSysteme; }

    int executerShell(const std::string& iExecutable, const std::string& iParametres, bool iElevation) override {
        AppelShell appel{iExecutable, iParametres, iElevation, {}};
        if (const auto position = iParametres.find("/XML "); position != std::string::npos)
            appel.xml = verifierEtLire(iParametres.substr(position + 5), "b");
        appelsShell.push_back(std::move(appel));
        if (reponsesShell.empty()) return 0;
        const auto reponse = reponsesShell.front();
        reponsesShell.pop_front();
        if (std::holds_alternative<Refus>(reponse))
            throw std::system_error(std::make_error_code(std::errc::operation_canceled));
        return std::get<int>(reponse);
    }

    ExecutionProcessus lancerSansConsole(const std::vector<std::string>& iCommande) override {
        lancements.push_back(iCommande);
        if (surLancement) return surLancement(iCommande);
        return {.code = 0, .sorties = "fini"};
    }

    void lancerRaccourci(const std::filesystem::path& iRaccourci) override { raccourcisOuverts.push_back(iRaccourci); }
    void attendre(std::chrono::seconds iDuree) override { attentes.push_back(iDuree); }

    std::string mSysteme{kSystemeWindows};
    std::deque<ReponseShell> reponsesShell;
    std::vector<AppelShell> appelsShell;
    std::function<ExecutionProcessus(const std::vector<std::string>&)> surLancement;
    std::vector<std::vector<std::string>> lancements;
    std::vector<std::filesystem::path> raccourcisOuverts;
    std::vector<std::chrono::seconds> attentes;
};

}  // namespace olvex::test
