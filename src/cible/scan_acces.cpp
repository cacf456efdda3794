#include "cible/scan_acces.hpp"

#include <fstream>
#include <stack>

#include "commun/dossiers_fichiers.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

std::string texteChemin(const fs::path& iChemin) { return iChemin.generic_string(); }

Json premiers(const std::vector<std::string>& iListe) {
    Json oListe = Json::array();
    for (std::size_t i = 0; i < iListe.size() && i < kMaxEntreesListeScan; ++i) oListe.push_back(iListe[i]);
    return oListe;
}

class Parcours {
public:
    Parcours(Canal& ioCanal, const std::vector<std::string>& iNomsExclus, const std::vector<std::string>& iExtensionsExclues)
        : mCanal(ioCanal), mNomsExclus(iNomsExclus), mExtensionsExclues(iExtensionsExclues) {}

    void compterEntree() {
        if (++mTraitees % kPasProgresScan == 0) mCanal.progresAbsolu(mTraitees, std::nullopt);
    }

    void fichier(const fs::path& iChemin, const fs::directory_entry& iEntree) {
        compterEntree();
        const auto chemin = texteChemin(iChemin);
        try {
            const auto statut = iEntree.symlink_status();
            if (fs::is_symlink(statut) || estJonction(iChemin) || !fs::is_regular_file(statut)) {
                mStats.liste_fichiers_non_supportes.push_back(chemin);
                return;
            }
            if (fichierEstExclu(iChemin, mNomsExclus, mExtensionsExclues)) {
                mStats.liste_fichiers_exclus.push_back(chemin);
                return;
            }
            const auto cheminLong = cheminVersCheminLong(iChemin);
            std::ifstream lecture(cheminLong, std::ios::binary);
            if (!lecture) throw std::runtime_error("ouverture impossible");
            lecture.close();
            const auto taille = fs::file_size(cheminLong);
            ++mStats.nb_fichiers_accessibles;
            mStats.taille_fichiers_accessibles += static_cast<std::int64_t>(taille);
        } catch (const std::exception& e) {
            TRACE_INFO("Fichier inaccessible '{}' : {}", chemin, e.what());
            mStats.liste_fichiers_inaccessibles.push_back(chemin);
        }
    }

    StatsScanArborescence parcourir(const fs::path& iRacine, const std::function<void()>& iVerifierArret) {
        mCanal.progresAbsolu(0, std::nullopt);
        std::stack<fs::path> aVisiter;
        aVisiter.push(iRacine);
        while (!aVisiter.empty()) {
            if (iVerifierArret) iVerifierArret();
            const auto dossier = aVisiter.top();
            aVisiter.pop();
            std::vector<fs::path> sousDossiers;
            std::error_code erreur;
            fs::directory_iterator iterateur(cheminVersCheminLong(dossier), erreur);
            if (erreur) {
                TRACE_INFO("Dossier inaccessible '{}' : {}", texteChemin(dossier), erreur.message());
                mStats.liste_dossiers_inaccessibles.push_back(texteChemin(dossier));
                continue;
            }
            ++mStats.nb_dossiers_accessibles;
            std::vector<fs::directory_entry> entrees;
            for (; iterateur != fs::directory_iterator(); iterateur.increment(erreur)) {
                if (erreur) break;
                entrees.push_back(*iterateur);
            }
            if (erreur) {
                TRACE_INFO("Lecture interrompue du dossier '{}' : {}", texteChemin(dossier), erreur.message());
                mStats.liste_dossiers_inaccessibles.push_back(texteChemin(dossier));
            }
            for (const auto& entree : entrees) {
                const auto chemin = dossier / entree.path().filename();
                std::error_code erreurStatut;
                const auto statut = entree.symlink_status(erreurStatut);
                if (!erreurStatut && fs::is_directory(statut)) {
                    if (estJonction(chemin)) {
                        compterEntree();
                        mStats.liste_fichiers_non_supportes.push_back(texteChemin(chemin));
                    } else {
                        sousDossiers.push_back(chemin);
                    }
                    continue;
                }
                fichier(chemin, entree);
            }
            // Pushed in reverse so that folders are visited in listing order.
            for (auto it = sousDossiers.rbegin(); it != sousDossiers.rend(); ++it) aVisiter.push(*it);
        }
        mCanal.progresAbsolu(mTraitees, std::nullopt);
        return std::move(mStats);
    }

private:
    Canal& mCanal;
    const std::vector<std::string>& mNomsExclus;
    const std::vector<std::string>& mExtensionsExclues;
    StatsScanArborescence mStats;
    std::int64_t mTraitees = 0;
};

}  // namespace

Json StatsScanArborescence::versReponse() const {
    Json oReponse = Json::object();
    oReponse["nb_dossiers_accessibles"] = nb_dossiers_accessibles;
    oReponse["nb_fichiers_accessibles"] = nb_fichiers_accessibles;
    oReponse["taille_fichiers_accessibles"] = taille_fichiers_accessibles;
    oReponse["liste_fichiers_non_supportes"] = premiers(liste_fichiers_non_supportes);
    oReponse["liste_fichiers_exclus"] = premiers(liste_fichiers_exclus);
    oReponse["liste_fichiers_inaccessibles"] = premiers(liste_fichiers_inaccessibles);
    oReponse["liste_dossiers_inaccessibles"] = premiers(liste_dossiers_inaccessibles);
    return oReponse;
}

StatsScanArborescence scannerAccesArborescence(const std::filesystem::path& iRacine, Canal& ioCanal,
                                               const std::vector<std::string>& iNomsExclus,
                                               const std::vector<std::string>& iExtensionsExclues,
                                               const std::function<void()>& iVerifierArret) {
    return Parcours(ioCanal, iNomsExclus, iExtensionsExclues).parcourir(iRacine, iVerifierArret);
}

}  // namespace olvex
