/*
 * Calls one administration method over HTTPS on the server running on a data folder, and returns
 * its result. A call finds the listening address, signs a token with the folder's key, and turns a
 * problem document sent back by the server into a local exception of the matching type. The chosen
 * front end is shared by the whole process, so choisirFrontal has to come before the calls it must
 * steer.
 */
#include "client_administration_sc.hpp"

#include <algorithm>

#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "crypto/jeton.hpp"
#include "reseau/client_http.hpp"
#include "administration_sc.hpp"
#include "cle_administration_sc.hpp"
#include "frontaux_sc.hpp"
#include "identite_sc.hpp"
#include "magasin_sc.hpp"
#include "methodes_administration_sc.hpp"
#include "serveur_sc.hpp"

namespace olvex::sc {
namespace {

// Long enough for a slow clock between the two ends, short enough that a token read from a
// terminal's history is of no use.
constexpr std::int64_t kValiditeJetonAdministration = 300;

// Empty means that no front end was named. Nothing locks this value, so it should be set before
// other threads make calls.
std::optional<std::string>& frontalChoisi() {
    static std::optional<std::string> sFrontal;
    return sFrontal;
}

// The front end appears in the error only if one was chosen, which tells an unknown name from a
// stopped server.
[[noreturn]] void leverNonLance(const std::filesystem::path& iDossier) {
    Json publiques{{"dossier", iDossier.string()}};
    if (frontalChoisi()) publiques["frontal"] = *frontalChoisi();
    throw ErreurConfiguration({.titre = "Le serveur central n'est pas lancé",
                               .details = "Lancez « olvex-sc serveur » sur ce dossier de données.",
                               .publiques = std::move(publiques),
                               .specialisation = CodeErreur::fichierInexistant});
}

// The server's own refusal or failure, as the operator should read it: its title, detail,
// public data and code, under its root type.
[[noreturn]] void leverRefusServeur(const ErreurAppelExterne& iErreur) {
    // Stays null when the call failed without an answer, and the test on the title below then
    // rethrows the original error.
    Json document;
    if (const auto& reponse = iErreur.accReponse()) {
        try {
            document = Codec::decoder(reponse->corps);
        } catch (const std::exception&) {
            throw iErreur;
        }
    }
    if (!document.is_object() || !document.contains("title")) throw iErreur;
    const auto type = document.value("type", std::string());
    Json publiques = Json::object();
    // Members outside kChampsRfc7807 are the server's own public data and are carried over under
    // the same names.
    for (const auto& [cle, valeur] : document.items())
        if (std::ranges::find(kChampsRfc7807, cle) == std::end(kChampsRfc7807)) publiques[cle] = valeur;
    const auto code = codeDuType(type);
    const InfosProbleme infos{.titre = document.value("title", std::string()),
                              .details = document.value("detail", std::string()),
                              .publiques = std::move(publiques),
                              .specialisation = code ? Specialisation(*code) : Specialisation()};
    // A type that cannot be inferred counts as erreurTraitement; the default branch also receives
    // the root types that have no case here.
    switch (infererType(type).value_or(TypeErreur::erreurTraitement)) {
        case TypeErreur::erreurEntree: throw ErreurEntree(infos);
        case TypeErreur::erreurSecurite: throw ErreurSecurite(infos);
        case TypeErreur::erreurConfiguration: throw ErreurConfiguration(infos);
        default: throw ErreurTraitement(infos);
    }
}

}  // namespace

void choisirFrontal(std::string iFrontal) { frontalChoisi() = std::move(iFrontal); }

Json ecouteServeur(const std::filesystem::path& iDossier) {
    const auto& choisi = frontalChoisi();
    const auto chemin = iDossier / kFichierEcoute;
    // The listening file answers only when no front end was named; a chosen name has to be looked
    // up in the store.
    if (!choisi && std::filesystem::is_regular_file(chemin)) return Codec::decoder(lire(chemin));
    // Tested before the store is opened, so a folder without one gives the "not running" error.
    if (!std::filesystem::exists(iDossier / kNomFichierMagasin)) leverNonLance(iDossier);
    MagasinSC magasin(iDossier);
    // Without a chosen name the first front end in service is taken.
    for (const auto& frontal : frontauxEnService(magasin))
        if (!choisi || frontal.id == *choisi)
            return Json{{"adresse", frontal.adresse}, {"port", frontal.port}, {"pid", frontal.pid}, {"frontal", frontal.id}};
    leverNonLance(iDossier);
}

Json appelerAdministration(const std::filesystem::path& iDossier, std::string_view iMethode, const Json& iParams,
                           double iDelai) {
    const auto ecoute = ecouteServeur(iDossier);
    MagasinSC magasin(iDossier);
    const auto identite = chargerIdentite(magasin, iDossier);
    const auto adresse = ecoute.at("adresse").get<std::string>();
    const auto hote = adresse.find(':') == std::string::npos ? adresse : "[" + adresse + "]";
    const auto url = "https://" + hote + ":" + std::to_string(ecoute.at("port").get<int>());
    // Each call signs its own token, limited to this server and to the administration path.
    const auto jeton = construireJeton(chargerCleAdministration(iDossier), TexteJeton(PerformateursSM::AD),
                                       TexteJeton(Role::administrateur), DestinataireJeton(TexteJeton(identite.idSC)),
                                       {TexteJeton(std::string(kCheminAdministration))}, kValiditeJetonAdministration);
    try {
        const auto reponse = std::get<Json>(appelSecurise(url, std::string(kCheminAdministration), TypeReponse::dictionnaire,
                                                          {.requete = Json{{"methode", iMethode}, {"params", iParams}},
                                                           .jetonSecurite = jeton,
                                                           .certAC = identite.certAC,
                                                           .echeance = iDelai,
                                                           .nEssais = 2,
                                                           .nomCertDest = identite.hote}));
        // An answer without "resultat" raises a Json exception, which the catch below does not
        // convert.
        return reponse.at("resultat");
    } catch (const ErreurAppelExterne& e) {
        leverRefusServeur(e);
    }
}

}  // namespace olvex::sc
