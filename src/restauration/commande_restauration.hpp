#pragma once
// `restauration`: restores a version of one of the account's backups onto this computer.
#include <functional>
#include <string>
#include <string_view>

#include "commun/affichage.hpp"
#include "commun/commande.hpp"
#include "crypto/trousseau.hpp"
#include "restauration/resume_restauration.hpp"

namespace olvex {

// How the master keyring is obtained for "cle_master_interactive": (state database, seconds to
// wait, open the browser). The local recovery page lives above this subsystem.
using LectureTrousseauMaster = std::function<Trousseau(BaseEtat&, double, bool)>;

class CommandeRestauration : public Commande {
public:
    explicit CommandeRestauration(LectureTrousseauMaster iLectureMaster = {}) : mLectureMaster(std::move(iLectureMaster)) {}

    std::string_view COMMANDE() const override { return "restauration"; }
    std::string_view NOM_GUI() const override { return "Restaurer"; }
    std::string_view description() const override { return "Restauration d'un fichier depuis Vorlane."; }

    void executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase, bool iRedirectionTraces) override;

    // The restore itself, reporting progress on the channel; returns the report (empty when all
    // went well). Also the entry of remote restores. The summary, when asked for, is filled in
    // on success and before the failure of a partial restore. Without a master keyring reader,
    // "cle_master_interactive" is refused.
    static Json restaurer(const Configuration& iConfiguration, BaseEtat& ioBase, bool iRedirectionTraces, Canal& ioCanal,
                          ResumeRestauration* oResume = nullptr, const LectureTrousseauMaster& iLectureMaster = {});

protected:
    void declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat& ioBase) override;

private:
    LectureTrousseauMaster mLectureMaster;
};

// "2024-03-05T14:07:09.123+01:00" → "05-03-2024-14-07-09", in the offset the date carries.
std::string dateDossierRestauration(std::string_view iHorodatage);

// The report's text form.
void afficherRapportRestauration(Canal& ioCanal, const Json& iRapport);

}  // namespace olvex
