#pragma once
// A local grid for end-to-end tests: olvex-sc, storage targets linked with share parameters
// and linked user agents of one account (one by default), started by scripts/grille in a
// temporary folder and stopped with it.
//
//   test::GrilleTest grille(8);
//   auto r = grille.olvex({"lister_volumes", "--json", "on"});   // as the user agent
//   auto cibles = grille.sc({"lister", "cibles", "--json"});     // administration command
//
// With OLVEX_TESTS_MAGASIN=postgresql in the environment (the e2e-pg label), every grid's server
// keeps its records in PostgreSQL: in a database of its own in the running cluster of the folder
// OLVEX_TESTS_CLUSTER_PG names (ctest starts one for the label), else in a cluster of its own.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commun/codec.hpp"
#include "outils/outils_test.hpp"

namespace olvex::test {

class GrilleTest {
public:
    // `iBinaires`: the folder of olvex and olvex-sc the grid runs (the build's by default).
    explicit GrilleTest(int iNbCibles = 8, const std::filesystem::path& iBinaires = binaires(), int iNbAgents = 1)
        : GrilleTest(iNbCibles, 1, iBinaires, iNbAgents) {}
    // `iNbServeurs` server processes on the one store, each agent given their list.
    GrilleTest(int iNbCibles, int iNbServeurs, const std::filesystem::path& iBinaires = binaires(), int iNbAgents = 1)
        : mDossier("olvex-grille") {
        const auto resultat = executer({"/bin/bash", script(), "demarrer", "--detache", "--dossier",
                                        mDossier.chemin().string(), "--cibles", std::to_string(iNbCibles), "--serveurs",
                                        std::to_string(iNbServeurs), "--agents", std::to_string(iNbAgents), "--bin",
                                        iBinaires.string(), "--magasin", magasin(), "--cluster-pg",
                                        magasin() == "postgresql" ? clusterPostgres() : ""});
        if (resultat.statut != 0) {
            arreter();
            throw std::runtime_error("la grille n'a pas démarré : " + resultat.sortie + resultat.erreur +
                                     journaux());
        }
        mDescription = Codec::decoder(lireFichier(mDossier.chemin() / "grille.json"));
    }
    ~GrilleTest() { arreter(); }
    GrilleTest(const GrilleTest&) = delete;
    GrilleTest& operator=(const GrilleTest&) = delete;

    // "sqlite" or "postgresql": the engine of the grids' server store.
    static std::string magasin() {
        const char* choix = std::getenv("OLVEX_TESTS_MAGASIN");
        return choix != nullptr && std::string_view(choix) == "postgresql" ? "postgresql" : "sqlite";
    }

    // The folder of the shared PostgreSQL cluster, empty when there is none.
    static std::string clusterPostgres() {
        const char* dossier = std::getenv("OLVEX_TESTS_CLUSTER_PG");
        return dossier != nullptr ? dossier : "";
    }

    // {"url_sc", "urls_sc", "serveurs": [{"frontal", "url", "ecoute"}], "dossier_sc", "cibles":
    // [prefixes], "agent", "agents": [prefixes], "environnement", "olvex"}; the first of "agents"
    // is "agent".
    const Json& description() const { return mDescription; }
    std::string urlSC() const { return mDescription.at("url_sc").get<std::string>(); }
    std::filesystem::path dossierSC() const { return mDescription.at("dossier_sc").get<std::string>(); }
    std::filesystem::path dossierAgent() const { return mDescription.at("agent").get<std::string>(); }
    std::filesystem::path dossierCible(std::size_t iIndice) const {
        return mDescription.at("cibles").at(iIndice).get<std::string>();
    }
    // VORLANE_PREFIX and VORLANE_CA_BUNDLE of the user agent.
    std::map<std::string, std::string> environnement() const {
        return mDescription.at("environnement").get<std::map<std::string, std::string>>();
    }
    // VORLANE_PREFIX and VORLANE_CA_BUNDLE of user agent `iIndice` (0: the one of `olvex`).
    std::map<std::string, std::string> environnementAgent(std::size_t iIndice) const {
        auto oEnvironnement = environnement();
        oEnvironnement["VORLANE_PREFIX"] = mDescription.at("agents").at(iIndice).get<std::string>();
        return oEnvironnement;
    }
    std::map<std::string, std::string> environnementCible(std::size_t iIndice) const {
        auto oEnvironnement = environnement();
        oEnvironnement["VORLANE_PREFIX"] = dossierCible(iIndice).string();
        return oEnvironnement;
    }

    // Runs olvex as the user agent.
    ResultatProcessus olvex(std::vector<std::string> iArguments, const std::string& iEntree = "") const {
        iArguments.insert(iArguments.begin(), binaireOlvex());
        return executer(iArguments, environnement(), iEntree);
    }
    // Runs an olvex-sc administration command on the grid's server (the named front end's).
    ResultatProcessus sc(std::vector<std::string> iArguments, const std::string& iFrontal = "") const {
        if (!iFrontal.empty()) iArguments.insert(iArguments.begin(), {"--frontal", iFrontal});
        iArguments.insert(iArguments.begin(), {(binaires() / "olvex-sc").string(), "--dossier", dossierSC().string()});
        return executer(iArguments);
    }
    // Stops one server process (SIGTERM, or the signal given) and waits for it to end; 0 is the
    // first one.
    void arreterServeur(std::size_t iIndice, int iSignal = SIGTERM) const {
        const auto ecoute = Codec::decoder(
            lireFichier(mDescription.at("serveurs").at(iIndice).at("ecoute").get<std::string>()));
        const auto pid = static_cast<pid_t>(ecoute.at("pid").get<std::int64_t>());
        ::kill(pid, iSignal);
        for (int essai = 0; essai < 300 && ::kill(pid, 0) == 0; ++essai)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // Stops one target (SIGTERM, or the signal given) and waits for its process to end.
    void arreterCible(std::size_t iIndice, int iSignal = SIGTERM) const {
        const auto ecoute = Codec::decoder(lireFichier(dossierCible(iIndice) / "cible.json"));
        const auto pid = static_cast<pid_t>(ecoute.at("pid").get<std::int64_t>());
        ::kill(pid, iSignal);
        for (int essai = 0; essai < 300 && ::kill(pid, 0) == 0; ++essai)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // Starts a target stopped by `arreterCible` again, detached as the launcher starts it, so that
    // the grid stops it with the rest; returns once it serves and its WebSocket is up.
    void relancerCible(std::size_t iIndice) const {
        const auto prefixe = dossierCible(iIndice);
        std::filesystem::remove(prefixe / "cible.json");
        const auto lancement = executer({"/bin/bash", "-c", "\"$0\" --silencieux on cible >>\"$1\" 2>&1 & echo $!",
                                         binaireOlvex(), (prefixe / "cible.log").string()},
                                        environnementCible(iIndice));
        const auto pid = static_cast<pid_t>(std::stol(lancement.sortie));
        std::ofstream(mDossier.chemin() / "pids", std::ios::app) << pid << " cible-" << iIndice + 1 << "\n";
        for (int essai = 0; essai < 1200 && ::kill(pid, 0) == 0; ++essai) {
            if (std::filesystem::exists(prefixe / "cible.json")) {
                const auto ecoute = Codec::decoder(lireFichier(prefixe / "cible.json"));
                if (ecoute.value("ws_connecte", false) && !ecoute.value("port_stockage", Json()).is_null()) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("la cible " + std::to_string(iIndice) + " n'a pas redémarré : " +
                                 lireFichier(prefixe / "cible.log"));
    }

private:
    static std::string script() { return (dossierTests() / ".." / "scripts" / "grille").string(); }
    static std::filesystem::path binaires() { return std::filesystem::path(binaireOlvex()).parent_path(); }

    void arreter() { executer({"/bin/bash", script(), "arreter", "--dossier", mDossier.chemin().string()}); }

    // The processes' logs, to explain a start that failed.
    std::string journaux() const {
        std::string oTexte;
        for (const auto& entree : std::filesystem::recursive_directory_iterator(mDossier.chemin()))
            if (entree.path().extension() == ".log" && entree.is_regular_file())
                oTexte += "\n--- " + entree.path().string() + "\n" + lireFichier(entree.path());
        return oTexte;
    }

    DossierTemp mDossier;
    Json mDescription;
};

}  // namespace olvex::test
