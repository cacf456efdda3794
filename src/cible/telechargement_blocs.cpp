/*
 * Fetches a batch of blocks in parallel and reports each outcome separately. telechargerBlocs
 * starts one task per record, and each task runs telechargerBloc, which builds the address with
 * urlCible, downloads the bytes and checks them against the record. A failure at any of these
 * steps is kept as an exception in that block's slot, so the other blocks are unaffected. Such an
 * exception can then be given to echecBlocCompromis, which tells a bad block from other failures.
 */
#include "cible/telechargement_blocs.hpp"

#include <future>

#include "commun/correlation_id.hpp"
#include "commun/traces.hpp"
#include "crypto/condensat.hpp"
#include "reseau/client_http.hpp"
#include "reseau/reseau_utilitaires.hpp"

namespace olvex {
namespace {

// Seconds allowed for the connection and each wait for data of one block.
constexpr double kEcheanceBloc = 60.0;

Octets telechargerBloc(const Json& iEnregistrement, const std::string& iCertAutorite) {
    const auto condensat = iEnregistrement.at("condensat").get<std::string>();
    const auto taille = iEnregistrement.at("taille").get<std::uint64_t>();
    // The certificate is expected to name the target itself, since the URL holds only an address;
    // zero retries leaves a failure to the caller.
    auto oBloc = std::get<Octets>(appelSecurise(
        urlCible(iEnregistrement.at("adresse").get<std::string>(), iEnregistrement.at("port_stockage")),
        AccesServeurStockage::obtenirBloc, TypeReponse::binaire,
        {.jetonSecurite = iEnregistrement.at("autorisation").get<std::string>(),
         .certAC = iCertAutorite,
         .echeance = kEcheanceBloc,
         .nEssais = 0,
         .nomCertDest = iEnregistrement.at("id_cible").get<std::string>()}));
    // The digest is computed again from the bytes received, so nothing the target says about them
    // counts.
    const auto condensatRecu = CondensatDonnees.condensatTxt(oBloc);
    // The error carries restaurationBlocInvalide, one of the codes echecBlocCompromis looks for.
    if (condensatRecu != condensat || oBloc.size() != taille)
        throw ErreurTraitement({.titre = "Le bloc reçu ne correspond pas à celui attendu",
                                .details = "Le condensat ou la taille du bloc téléchargé diffère de son enregistrement.",
                                .publiques = Json{{"condensat", condensat}, {"id_cible", iEnregistrement.at("id_cible")}},
                                .privees = Json{{"condensat_recu", condensatRecu},
                                                {"taille_recue", oBloc.size()},
                                                {"taille_attendue", taille}},
                                .specialisation = CodeErreur::restaurationBlocInvalide});
    return oBloc;
}

}  // namespace

std::string urlCible(const std::string& iAdresse, const Json& iPort) {
    // A null, textual, negative or fractional port is refused here, before any connection is
    // tried.
    if (!iPort.is_number_unsigned())
        throw ErreurEntree({.titre = "Port de stockage absent",
                            .details = "La cible n'annonce aucun port de stockage HTTPS.",
                            .publiques = Json{{"adresse", iAdresse}, {"port_stockage", iPort}}});
    return "https://" + encSiIp6(iAdresse) + ":" + std::to_string(iPort.get<std::uint64_t>());
}

std::vector<ResultatTelechargement> telechargerBlocs(const Json& iBlocs, const std::string& iCertAutorite) {
    std::vector<std::future<Octets>> enCours;
    enCours.reserve(iBlocs.size());
    // The lambda holds references to the record and the certificate, which stay valid because
    // every future is waited for before this function returns. The correlation context is captured
    // in the calling thread, then used inside the task.
    for (const auto& enregistrement : iBlocs)
        enCours.push_back(std::async(std::launch::async, [&enregistrement, &iCertAutorite, contexte = propagerCorrelationId()]() mutable {
            return contexte.executer([&] { return telechargerBloc(enregistrement, iCertAutorite); });
        }));
    std::vector<ResultatTelechargement> oResultats;
    oResultats.reserve(enCours.size());
    for (auto& resultat : enCours) {
        // get() waits for its task and rethrows what it threw; catching inside the loop keeps one
        // slot per record, in order.
        try {
            oResultats.emplace_back(resultat.get());
        } catch (...) {
            oResultats.emplace_back(std::current_exception());
        }
    }
    return oResultats;
}

// The pointer must not be null, as it is rethrown to find its type.
bool echecBlocCompromis(const std::exception_ptr& iErreur) {
    static constexpr CodeErreur kCodes[] = {CodeErreur::restaurationBlocInvalide, CodeErreur::errLectureBloc,
                                            CodeErreur::erreurDechiffrement};
    try {
        std::rethrow_exception(iErreur);
    } catch (const ErreurAppelExterne& e) {
        // Handlers are tried in order, so an ErreurAppelExterne is judged by its external code
        // alone; without a code the answer is false.
        const auto code = e.accCodeExterne();
        return code && std::find(std::begin(kCodes), std::end(kCodes), *code) != std::end(kCodes);
    } catch (const Probleme& e) {
        return std::any_of(std::begin(kCodes), std::end(kCodes), [&e](CodeErreur c) { return e.correspondAuCode(c); });
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace olvex
