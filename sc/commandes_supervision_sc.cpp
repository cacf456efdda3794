/*
 * Runs one audit or repair round on the live server and prints its report, as French text or JSON.
 * Both sub-commands share one flag and one delay; executer picks the method from the sub-command
 * parsed and sends it with an empty JSON object. The report is printed before it is judged, so a
 * failing repair round still shows its figures.
 */
#include "commandes_supervision_sc.hpp"

#include <iostream>

#include "commun/codec.hpp"
#include "commun/probleme.hpp"
#include "client_administration_sc.hpp"
#include "methodes_administration_sc.hpp"

namespace olvex::sc {
namespace {

// A counter missing from the report reads as 0 instead of raising.
std::int64_t nombre(const Json& iRapport, const char* iCle) { return iRapport.value(iCle, std::int64_t{0}); }

void afficherAudit(const Json& iRapport) {
    std::cout << "Blocs audités : " << nombre(iRapport, "blocs_audites") << " (" << nombre(iRapport, "succes")
              << " intacts, " << nombre(iRapport, "compromis") << " compromis, " << nombre(iRapport, "autres_erreurs")
              << " injoignables ou refusés)\n"
              << "Challenges sans réponse valide : " << nombre(iRapport, "challenges_echoues") << '\n'
              << "Blocs perdus : " << nombre(iRapport, "pertes") << std::endl;
}

void afficherReparation(const Json& iRapport) {
    std::cout << "Segments dégradés : " << nombre(iRapport, "segments_degrades") << '\n'
              << "Blocs reconstruits : " << nombre(iRapport, "reparations_reussies") << ", échecs : "
              << nombre(iRapport, "reparations_echouees") << '\n';
    for (const auto& echec : iRapport.value("echecs", Json::array()))
        std::cout << "  échec segment " << echec.value("id_segment", "") << " bloc " << echec.value("rang", 0) << '\n';
    for (const auto& segment : iRapport.value("irrecuperables", Json::array()))
        std::cout << "  irrécupérable : segment " << segment.value("id_segment", "") << ", "
                  << segment.value("joignables", 0) << " blocs sains joignables pour " << segment.value("necessaires", 0)
                  << " nécessaires\n";
    std::cout << "Copies remplacées supprimées : " << nombre(iRapport, "copies_supprimees") << ", en attente : "
              << nombre(iRapport, "copies_en_attente") << std::endl;
}

}  // namespace

CommandesSupervision::CommandesSupervision(CLI::App& ioApp) {
    mAuditer = ioApp.add_subcommand(
        "auditer", "Fait exécuter tout de suite un tour d'audit du stockage par le serveur lancé et affiche son bilan.");
    mReparer = ioApp.add_subcommand(
        "reparer", "Fait exécuter tout de suite un tour de réparation des blocs perdus par le serveur lancé et affiche "
                   "son bilan.");
    // CLI11 writes the parsed values into mJson and mDelai through references, so this object must
    // stay at the same address until parsing is done.
    for (auto* commande : {mAuditer, mReparer}) {
        commande->add_flag("--json", mJson, "Sortie JSON.");
        // The member's initialiser has already run, so the help shows 3600 as the default.
        commande->add_option("--delai", mDelai, "Attente maximale du bilan, en secondes.")->capture_default_str();
    }
}

bool CommandesSupervision::choisie() const { return mAuditer->parsed() || mReparer->parsed(); }

void CommandesSupervision::executer(const std::filesystem::path& iDossier) const {
    // Anything but a parsed auditer counts as a repair, so call this only once choisie() is true;
    // if both were parsed, the audit alone runs.
    const bool audit = mAuditer->parsed();
    const auto rapport = appelerAdministration(iDossier, audit ? kMethodeAuditer : kMethodeReparer, Json::object(), mDelai);
    if (mJson)
        std::cout << Codec::encoder(rapport) << std::endl;
    else
        audit ? afficherAudit(rapport) : afficherReparation(rapport);
    // What an audit finds does not fail the command: compromised or lost blocks appear in the
    // printed report only.
    if (audit) return;
    // A round that left lost blocks unrebuilt did not do its job: the operator's scripts must see it.
    const auto echouees = nombre(rapport, "reparations_echouees");
    // Either count is enough to fail: 0 failed rebuilds with 1 irrecoverable segment still raises.
    // A missing list counts as 0.
    const auto irrecuperables = rapport.value("irrecuperables", Json::array()).size();
    if (echouees > 0 || irrecuperables > 0)
        throw ErreurTraitement({.titre = "Le tour de réparation n'a pas reconstruit tous les blocs perdus",
                                .details = "Voir le bilan : échecs et segments irrécupérables.",
                                .publiques = Json{{"reparations_echouees", echouees},
                                                  {"irrecuperables", irrecuperables}}});
}

}  // namespace olvex::sc
