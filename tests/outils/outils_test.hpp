#pragma once
// Shared helpers of the test suites.
#include <filesystem>
#include <map>
#include <string>
#include <stdexcept>
#include <vector>

#include "commun/probleme.hpp"

namespace olvex::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class DossierTemp {
public:
    explicit DossierTemp(const std::string& iPrefixe = "olvex-test");
    ~DossierTemp();
    DossierTemp(const DossierTemp&) = delete;
    DossierTemp& operator=(const DossierTemp&) = delete;
    const std::filesystem::path& chemin() const { return mChemin; }
    std::filesystem::path operator/(const std::string& iNom) const { return mChemin / iNom; }

private:
    std::filesystem::path mChemin;
};

struct ResultatProcessus {
    int statut = -1;
    std::string sortie;
    std::string erreur;
};

// Runs a program with extra environment variables, feeding `iEntree` to its standard input.
ResultatProcessus executer(const std::vector<std::string>& iArguments,
                           const std::map<std::string, std::string>& iEnvironnement = {},
                           const std::string& iEntree = "");

// Runs /usr/bin/python3 (the Debian interpreter, with its modules) on a script.
ResultatProcessus python(const std::string& iScript, const std::vector<std::string>& iArguments = {},
                         const std::string& iEntree = "");

std::string lireFichier(const std::filesystem::path& iChemin);
void ecrireFichier(const std::filesystem::path& iChemin, const std::string& iContenu);

// Points VORLANE_PREFIX at a fresh folder of this test process and initialises the folder
// service, as the entry point does (idempotent).
std::filesystem::path initialiserDossiers();

// The olvex executable built with the tests.
std::string binaireOlvex();

// The error of type `Erreur` the call raises; the test fails when it raises none.
template <typename Erreur, typename Appel>
Erreur capturer(Appel&& iAppel) {
    try {
        iAppel();
    } catch (const Erreur& e) {
        return e;
    }
    throw std::runtime_error("aucune erreur levée");
}

// The title of the problem the call raises, "" when it raises none.
template <typename Appel>
std::string titreErreur(Appel&& iAppel) {
    try {
        iAppel();
    } catch (const Probleme& e) {
        return e.accTitre();
    }
    return "";
}

}  // namespace olvex::test
