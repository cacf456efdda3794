/*
 * Obtains the master keyring from a page served on this computer and hands it to the caller.
 * lireInteractivementTrousseauMaster blocks while the server runs; the key service parses the
 * posted text, parks the keyring under a mutex and asks for shutdown, and the blocked function
 * collects it once the server has returned. When a browser is wanted, the page's address is also
 * kept in the state database during the wait, so that another run can find it, check that it is
 * local and still answered, and open it again.
 */
#include "liaison/recuperation_master.hpp"

#include <ctime>
#include <regex>

#include "commun/affichage.hpp"
#include "commun/codec.hpp"
#include "commun/dossiers_plateforme.hpp"
#include "commun/horodatage.hpp"
#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "liaison/navigateur.hpp"
#include "liaison/services_liaison.hpp"
#include "reseau/reseau_utilitaires.hpp"

namespace olvex {
namespace {

const std::regex& formeUrlLocale() {
    static const std::regex kForme(R"(^http://(localhost|127\.0\.0\.1)(:([0-9]{1,5}))?(/.*)?$)");
    return kForme;
}

}  // namespace

ServiceRecupererClePrv::ServiceRecupererClePrv(ServeurGenerique& ioServeur)
    : ServiceLocalLiaison(ioServeur, AccesServeurLiaison::fournirCleMaster, std::string("schema_req_fournir_cle_prv.json"),
                          std::monostate{}) {}

// Moves the pointer out, so a second call gives null. The lock pairs with the one _executer takes
// to store the keyring.
std::unique_ptr<Trousseau> ServiceRecupererClePrv::prendreClePrivee() {
    std::lock_guard verrou(mMutex);
    return std::move(mClePrivee);
}

ResultatService ServiceRecupererClePrv::_executer(const Json& iRequete, const std::string&, const std::string&,
                                                  const Json&, const Configuration&) {
    std::string texte = iRequete.at("cle_prv").get<std::string>();
    const auto debut = texte.find_first_not_of(" \t\r\n");
    const auto fin = texte.find_last_not_of(" \t\r\n");
    // Blank text has no first character to keep, and substr from npos would throw, hence the
    // separate case. For "  abc\n", debut is 2 and fin is 4, so three characters are kept.
    texte = debut == std::string::npos ? std::string() : texte.substr(debut, fin - debut + 1);
    // Parsed and checked in a local first: if either step throws, nothing is stored and no
    // shutdown is asked for, so the page can send the key again.
    auto trousseau = std::make_unique<Trousseau>();
    trousseau->remplirDepuisSerialisation(texte);
    trousseau->assertCleBinaire();
    {
        std::lock_guard verrou(mMutex);
        mClePrivee = std::move(trousseau);
    }
    TRACE_INFO("La clé privée a été reçue, on demande l'extinction du serveur.");
    // Must follow the storing: the thread waiting in lancer looks for the keyring as soon as the
    // server has stopped.
    serveurLiaison().eteindreServeur();
    return std::monostate{};
}

ServiceEcheanceServeur::ServiceEcheanceServeur(ServeurGenerique& ioServeur)
    : ServiceLocalLiaison(ioServeur, AccesServeurLiaison::serviceEcheanceServeur,
                          std::string("schema_req_echeance_serveur.json"), std::monostate{}) {}

// Uses the same setter as the initial delay in lireInteractivementTrousseauMaster, so the page's
// value takes the place of the caller's.
ResultatService ServiceEcheanceServeur::_executer(const Json& iRequete, const std::string&, const std::string&,
                                                  const Json&, const Configuration&) {
    serveurLiaison().definirStopTimeout(iRequete.at("budget_temps").get<double>());
    return std::monostate{};
}

Trousseau lireInteractivementTrousseauMaster(BaseEtat& ioBase, double iDelai, bool iOuvrirNavigateur) {
    Json valeurs = configurationServeurLiaisonDefaut();
    // On Windows the server does not open the browser even when one is wanted; the address is
    // still recorded below, and a run without a command can open it.
    valeurs[std::string(nom(P::guiLiaison))] = iOuvrirNavigateur && !estWindows() ? "on" : "off";
    // Lowers the thread count but does not raise it: a default of 16 would become 4, a default of
    // 2 would stay 2.
    valeurs[std::string(nom(PConf::nbMaxThreads))] =
        std::min<std::int64_t>(valeurs[std::string(nom(PConf::nbMaxThreads))].get<std::int64_t>(),
                               kNbMaxThreadsRecuperation);
    valeurs[std::string(nom(PConf::terminaisonSIGTERM))] = "off";

    ServeurLiaison serveur(Configuration(std::move(valeurs)), ioBase,
                           {ServeurGenerique::fabrique<ServiceRecupererClePrv>(),
                            ServeurGenerique::fabrique<ServiceEcheanceServeur>()},
                           std::nullopt);
    serveur.definirStopTimeout(iDelai);
    TRACE_INFO("Démarrage d'un serveur local pour récupérer le trousseau master.");

    // Set only once the record is written, so a run without a browser, or one whose write failed,
    // does not delete a record it did not make.
    bool enregistre = false;
    const auto effacerEnregistrement = [&] {
        if (!enregistre) return;
        // A failed deletion is only traced: thrown from here, it would replace the error being
        // rethrown, or lose a keyring already received.
        try {
            ioBase.supprimerCV(EntreesCV::urlLocaleRestMaster);
        } catch (const std::exception& e) {
            TRACE_AVERTISSEMENT("L'url de restauration master n'a pas pu être effacée : {}", e.what());
        }
    };
    try {
        std::uint16_t port = 0;
        if (iOuvrirNavigateur) {
            const std::string hote = determinerHote();
            // Chosen here rather than by lancer because the record must name the port before the
            // blocking call. Without a browser the port stays 0 and lancer picks one.
            port = trouverPortSurInterface(kAdresseEcouteLiaison);
            ioBase.enregistrerCV(EntreesCV::urlLocaleRestMaster,
                                 Codec::encoder(Json{{"url", serveur.adressePage(kRouteRestaurationMaster, port)},
                                                     {"hote", hote},
                                                     {"port", port},
                                                     {"date_creation", dateIsoUtc()}}));
            enregistre = true;
            Afficher().msg("La restauration attend le trousseau master dans la page locale de votre navigateur. "
                           "Si elle ne s'est pas ouverte, lancez olvex sans commande pour l'ouvrir.");
        }
        serveur.lancer(port, kRouteRestaurationMaster);
        TRACE_INFO("Le serveur de lecture du Trousseau a rendu la main.");
    } catch (...) {
        effacerEnregistrement();
        throw;
    }
    effacerEnregistrement();
    auto* service = serveur.service<ServiceRecupererClePrv>();
    // Null when the server stopped before a valid key arrived, for instance at the deadline; that
    // becomes the error below.
    auto trousseau = service != nullptr ? service->prendreClePrivee() : nullptr;
    if (!trousseau)
        throw ErreurTraitement({.titre = "Le trousseau master n'a pas été reçu.",
                                .details = "Le serveur local s'est arrêté avant que la page ne fournisse le trousseau."});
    return std::move(*trousseau);
}

void verifierUrlRestauration(std::string_view iUrl) {
    const std::string url(iUrl);
    if (!std::regex_match(url, formeUrlLocale()))
        throw ErreurTraitement({.titre = "L'url de restauration n'a pas le bon hôte.",
                                .privees = Json{{"url", adresseTracable(url)}}});
}

bool ouvrirUrlRestauration(BaseEtat& ioBase) {
    const auto texte = ioBase.lireCV(EntreesCV::urlLocaleRestMaster);
    if (!texte) {
        TRACE_INFO("Aucune url de restauration master n'est enregistrée.");
        return false;
    }
    // From here on, a damaged record, a foreign address or a mismatched port ends in the handler
    // below, which drops the record and returns false instead of raising.
    try {
        const Json enregistrement = Codec::decoder(*texte);
        const std::string url = enregistrement.at("url").get<std::string>();
        const auto port = enregistrement.at("port").get<std::uint16_t>();
        // Only the recorded port of a loopback address is probed, and only that is opened.
        verifierUrlRestauration(url);
        std::smatch parties;
        std::regex_match(url, parties, formeUrlLocale());
        // The pattern allows an address without a port, but here it is refused. With at most five
        // digits stoul cannot overflow, and "99999" cannot equal a 16-bit port.
        if (!parties[3].matched || std::stoul(parties[3].str()) != port)
            throw ErreurTraitement({.titre = "L'url de restauration n'a pas le bon hôte.",
                                    .privees = Json{{"url", adresseTracable(url)}, {"port", port}}});
        // Catches a record left by a run that ended without its clean-up. The probe uses the host
        // as written in the address.
        if (!portEstOuvert(port, kDelaiSondeRestauration, parties[1].str())) {
            TRACE_INFO("Le serveur de restauration master ({}) ne répond plus : l'enregistrement est effacé.",
                       adresseTracable(url));
            ioBase.supprimerCV(EntreesCV::urlLocaleRestMaster);
            return false;
        }
        return ouvrirNavigateur(url);
    } catch (const std::exception& e) {
        TRACE_AVERTISSEMENT("Une exception imprévue a eu lieu en tentant d'ouvrir l'url de restauration. Opération "
                            "abandonnée. {}",
                            e.what());
        // Guarded in its own right, since an exception leaving this handler would reach the
        // caller, who expects false.
        try {
            ioBase.supprimerCV(EntreesCV::urlLocaleRestMaster);
        } catch (const std::exception& autre) {
            TRACE_AVERTISSEMENT("L'url de restauration master n'a pas pu être effacée : {}", autre.what());
        }
        return false;
    }
}

void actionDefautAgentLie(BaseEtat& ioBase) {
    if (ouvrirUrlRestauration(ioBase)) return;
    Configuration config;
    config.chargerListeParam(ioBase, kParametresSC);
    ouvrirNavigateur(genererLienInterfaceUt(config.texte(P::serveurCentral)));
}

}  // namespace olvex
