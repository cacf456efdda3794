#pragma once
// A throw-away PostgreSQL cluster for tests (scripts/postgres-jetable), stopped and removed with
// the object; tests skip with its reason when the server binaries are absent.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "outils/outils_test.hpp"

namespace olvex::test {

class ClusterPostgresTest {
public:
    ClusterPostgresTest() : mDossier("olvex-pg") {
        const auto resultat = executer({"/bin/bash", script(), "demarrer", (mDossier.chemin() / "pg").string()});
        if (resultat.statut == 3) {
            mAbsence = "serveur PostgreSQL absent (paquet postgresql) : " + resultat.erreur;
            return;
        }
        if (resultat.statut != 0) throw std::runtime_error("le cluster PostgreSQL n'a pas démarré : " + resultat.erreur);
        mAdresse = resultat.sortie.substr(0, resultat.sortie.find('\n'));
    }
    ~ClusterPostgresTest() {
        if (mAbsence.empty()) executer({"/bin/bash", script(), "arreter", (mDossier.chemin() / "pg").string()});
    }
    ClusterPostgresTest(const ClusterPostgresTest&) = delete;
    ClusterPostgresTest& operator=(const ClusterPostgresTest&) = delete;

    bool disponible() const { return mAbsence.empty(); }
    const std::string& absence() const { return mAbsence; }
    // The address of the cluster's database "olvex".
    const std::string& adresse() const { return mAdresse; }
    // The same address with another database of the cluster.
    std::string adresseBase(const std::string& iBase) const {
        auto oAdresse = mAdresse;
        const auto debut = oAdresse.find("/olvex?");
        return oAdresse.replace(debut, 7, "/" + iBase + "?");
    }

private:
    static std::string script() { return (dossierTests() / ".." / "scripts" / "postgres-jetable").string(); }

    DossierTemp mDossier;
    std::string mAbsence;
    std::string mAdresse;
};

}  // namespace olvex::test
