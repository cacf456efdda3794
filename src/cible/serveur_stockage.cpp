/*
 * Runs a storage target from start to stop. The constructor wires the WebSocket services, the task
 * manager and the client; the launch then sets up the HTTP services, resumes sharing if the state
 * database says so, connects the client, publishes the listening file and blocks until shutdown.
 * Sharing builds the block store first, then the HTTPS listener, then the central refresh.
 * Separate mutexes guard the announced address and port, the start of sharing, and the local
 * configuration with the central values laid over it.
 */
#include "cible/serveur_stockage.hpp"

#include <unistd.h>

#include <fstream>

#include "cible/choix_persistance.hpp"
#include "cible/gestionnaire_taches.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "commun/traces_threads.hpp"
#include "reseau/configuration_centrale.hpp"
#include "reseau/reseau_utilitaires.hpp"
#include "reseau/service_http.hpp"

#if defined(__APPLE__)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace olvex {
namespace {

namespace fs = std::filesystem;

// Called while the base class arguments are built, so a missing or empty "idCible" stops
// construction before any server state exists.
std::string nomServeur(const Configuration& iConfig) {
    auto oNom = iConfig.contient(P::idCible) ? iConfig.texte(P::idCible) : std::string();
    if (oNom.empty()) throw ErreurFatale({.titre = "Aucun nom fourni au serveur de stockage."});
    return oNom;
}

const Configuration& verifierUrlWS(const Configuration& iConfig) {
    if (!iConfig.contient(P::urlWS) || iConfig.texte(P::urlWS).empty())
        throw ErreurConfiguration({.titre = "Le paramètre urlWS doit être une url valide vers le serveur WS",
                                   .publiques = Json{{"urlWS", iConfig.get(P::urlWS)}},
                                   .specialisation = CodeErreur::parametreManquant});
    return iConfig;
}

// The IPv4 and IPv6 wildcards: they can be bound, but a peer cannot dial them.
bool adresseJoker(const std::string& iIp) { return iIp == "0.0.0.0" || iIp == "::"; }

#if defined(__APPLE__)
// Keeps the machine awake while the target serves ("caffeinate -ui").
class PreventionVeille {
public:
    // A failed spawn is only a warning, since the target can serve without it. mPid goes back to
    // -1 because posix_spawnp leaves it unspecified on failure.
    PreventionVeille() {
        std::string programme = "caffeinate", option = "-ui";
        char* argv[] = {programme.data(), option.data(), nullptr};
        if (posix_spawnp(&mPid, "caffeinate", nullptr, nullptr, argv, environ) != 0) {
            TRACE_AVERTISSEMENT("Impossible de lancer caffeinate : la mise en veille reste possible.");
            mPid = -1;
        }
    }
    ~PreventionVeille() {
        // Signalling pid -1 would reach every process this user may signal, so a child that never
        // started must end here.
        if (mPid <= 0) return;
        kill(mPid, SIGTERM);
        // Polls 20 times at 100 ms, so caffeinate has about 2 seconds to exit before SIGKILL. The
        // waitpid calls also reap the child, which would otherwise stay a zombie.
        for (int essai = 0; essai < 20; ++essai) {
            if (waitpid(mPid, nullptr, WNOHANG) == mPid) return;
            usleep(100000);
        }
        TRACE_AVERTISSEMENT("Caffeinate n'a pas pu se terminer normalement. On kill et on continue.");
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    // A copy would signal and wait for the same child a second time.
    PreventionVeille(const PreventionVeille&) = delete;
    PreventionVeille& operator=(const PreventionVeille&) = delete;

private:
    pid_t mPid = -1;
};
#else
class PreventionVeille {};
#endif

}  // namespace

// The configuration is copied into the base, not moved, because the name and the minimum version
// are read from it in the same argument list. mConfigLocale then starts as a copy of what the base
// holds.
ServeurStockage::ServeurStockage(std::vector<FabriqueService> iServicesHttp, std::vector<FabriqueServiceWs> iServicesWs,
                                 fs::path iRacineProgramme, Configuration iConfig, BaseEtat& ioBaseEtat)
    : ServeurAvecStockage(nomServeur(iConfig), Role::cibleStockage, false, std::move(iRacineProgramme),
                          iConfig.texte(P::versionMinimale), iConfig, ioBaseEtat),
      mFabriquesHttp(std::move(iServicesHttp)),
      mConfigLocale(*accConfig()) {
    const auto config = accConfig();
    verifierUrlWS(*config);
    std::vector<std::shared_ptr<InterfaceServiceWebSocket>> services;
    // Factories receive a server still under construction: mClient is null at this point, so a
    // service constructor must not call accClientWebsocket.
    for (const auto& fabrique : iServicesWs) services.push_back(fabrique(*this));
    mServicesWs = registreServicesWs(services);
    definirGestionnaireTaches(std::make_unique<GestionnaireTaches>(accPoolTravail()));
    mClient = std::make_unique<ClientWebsocket>(accPoolTravail(), parametresClientWebsocket(*config, accClePrvServeur()),
                                                services);
}

// After a normal run the shutdown sequence has already stopped both, so their stop calls must
// accept being repeated. This covers a server destroyed without having been launched.
ServeurStockage::~ServeurStockage() {
    if (mClient) mClient->arreter();
    mPlanificateur.arreter();
}

std::vector<RegistreGrammairesOpt::EntreeGrammaire> ServeurStockage::genNomsGrammaires() const {
    auto oNoms = ServeurGenerique::genNomsGrammaires();
    for (const auto& [nomService, service] : mServicesWs)
        for (auto& nomGrammaire : service->accToutesLesGrammaires()) oNoms.push_back(std::move(nomGrammaire));
    return oNoms;
}

// Runs at each launch and can be repeated: once the user's key rows are gone it matches nothing.
// With no account stored, the subquery gives NULL, which equals no owner, so nothing is deleted.
void ServeurStockage::migrationBase061400() {
    accBaseEtat().executeEtCharge(
        "DELETE FROM Signature_Privee WHERE role = ? AND proprietaire = (SELECT valeur FROM CleValeurTxt WHERE cle = ?)",
        {std::string(valeur(Role::utilisateur)), std::string(nom(P::compte))});
}

void ServeurStockage::lancer() {
    TRACE_INFO("Début de la procédure de lancement du serveur de stockage.");
    // Declared outside the try so that the machine stays awake through the shutdown sequence on
    // both the normal and the failure path.
    std::optional<PreventionVeille> preventionVeille;
    try {
        migrationBase061400();
        _initialiserServeurHttp(mFabriquesHttp);
        chargerGrammaires();
        preventionVeille.emplace();
        if (accBaseEtat().fanionActif(Fanion::partageCible)) {
            // The persisted target settings must be in the configuration before sharing starts,
            // because the store and the listening address are both derived from it.
            modifierConfigLocale([this](Configuration& ioConfig) { ioConfig.chargerListeParam(accBaseEtat(), kParametresCible); });
            _lancerPartage();
        }
        auto options = optionsConnexionWs(*accConfig());
        options.intervallePing = 20;
        options.delaiPing = 180;
        // Waits for the outcome of the connection attempt. A false result is not an error here:
        // the target goes on and reports it as "ws_connecte".
        const bool connecte = mClient->demarrer(options).get();
        TRACE_INFO("Client websocket démarré : {}", connecte);
        publierEcoute(connecte);
        attendreExtinction();
    } catch (...) {
        // Kept before shutdown so that the launch error is the one the caller gets; a failure
        // while stopping is only traced.
        const auto erreur = std::current_exception();
        if (const auto autre = sequenceExtinction()) {
            try {
                std::rethrow_exception(autre);
            } catch (const std::exception& e) {
                TRACE_ERREUR("Échec pendant l'extinction qui suit une erreur de lancement : {}", e.what());
            }
        }
        preventionVeille.reset();
        std::rethrow_exception(erreur);
    }
    const auto erreur = sequenceExtinction();
    preventionVeille.reset();
    TRACE_INFO("Procedure d'extinction : terminée.");
    if (erreur) std::rethrow_exception(erreur);
}

// The client stops first, so no more orders come in over the WebSocket; the work pool stops last
// because the client and the task manager were built on it.
std::exception_ptr ServeurStockage::sequenceExtinction() {
    std::exception_ptr oPremiere;
    const auto etape = [&oPremiere](auto&& iEtape) {
        try {
            iEtape();
        } catch (...) {
            // Later failures are dropped: if the second and fourth steps both throw, the caller
            // gets the second one's exception.
            if (!oPremiere) oPremiere = std::current_exception();
        }
    };
    etape([this] { mClient->arreter(); });
    etape([this] { arreterServeurHTTP(); });
    etape([this] { mPlanificateur.arreter(); });
    etape([] { loggerEtatThreads(); });
    etape([this] { arreterPoolTravail(); });
    // The file is absent when the launch failed before publishing; the error code keeps its
    // removal from throwing.
    std::error_code ignore;
    fs::remove(accBaseEtat().chemin().parent_path() / kFichierEcoute, ignore);
    return oPremiere;
}

// The mutex is held throughout, so a concurrent second call waits and then gets the "already
// active" error. The flag is set only at the end: after a failure, another call runs the whole
// sequence again.
void ServeurStockage::_lancerPartage() {
    std::lock_guard verrou(mMutexPartage);
    if (mPartageLance)
        throw ErreurTraitement({.titre = "Le partage est déjà actif sur cet agent.",
                                .details = "Le partage ne peut être lancé qu'une fois par exécution de la cible."});
    const auto config = accConfig();
    definirInterfaceStockage(initialiserPartage(*config, accBaseEtat(), &accCleSignExp()));
    _configurationHotePort();
    std::optional<std::string> hote;
    {
        // Only the copy is made under the lock, so address readers are not blocked while
        // certificates are read and the listener starts.
        std::lock_guard verrouAdresse(mMutexAdresse);
        hote = mHoteEcoute;
    }
    if (hote) {
        const auto& registre = accRegistreSignatures();
        const auto certificat = registre.accCert(accNom(), Role::cibleStockage);
        const auto chaine = registre.accCert(PSM::AC, Role::authoriteStockage);
        if (!certificat || !chaine)
            throw ErreurConfiguration({.titre = "Certificat de la cible introuvable",
                                       .details = "Le certificat de la cible et celui de l'autorité de stockage doivent "
                                                  "être enregistrés pour servir les blocs en HTTPS.",
                                       .privees = Json{{"certificat_cible", certificat.has_value()},
                                                       {"certificat_autorite", chaine.has_value()}},
                                       .specialisation = CodeErreur::parametreManquant});
        std::uint16_t port = 0;
        {
            std::lock_guard verrouAdresse(mMutexAdresse);
            port = mPortEcoute.value_or(0);
        }
        TRACE_INFO("Le serveur de stockage écoutera sur {}:{} (0 : port libre choisi par le système).", *hote, port);
        lancerServeurHttp(*hote, port, certificat, registre.assertClePrive(accNom(), Role::cibleStockage), chaine);
        std::lock_guard verrouAdresse(mMutexAdresse);
        // Replaces a requested port 0 with the port really bound: if the system picks 51234, that
        // is what gets announced.
        mPortEcoute = accPort();
    } else {
        TRACE_INFO("On ne démarre pas le serveur http de la cible.");
    }
    if (config->vrai(P::confCentrale)) {
        // The job must exist before the first refresh, which ends by rescheduling it under this
        // name.
        mPlanificateur.ajouterTache(std::string(kTacheRafConf), config->decimal(P::rafConf),
                                    [this] { _miseAJourConfiguration(); });
        _miseAJourConfiguration();
    } else {
        TRACE_INFO("Chargement de la configuration depuis le SC désactivé.");
    }
    mPartageLance = true;
}

// An empty "forceHote" leaves all four values absent: no listener is started and no address is
// announced.
void ServeurStockage::_configurationHotePort() {
    const auto forceHote = accConfig()->texte(P::forceHote);
    std::lock_guard verrou(mMutexAdresse);
    mHoteEcoute.reset();
    mPortEcoute.reset();
    mAdresseExterne.reset();
    mPortExterne.reset();
    if (forceHote.empty()) return;
    if (forceHote == "upnp") configurerUpnp("Vorlane-" + accNom(), 0);
    const auto ipPort = urlVersIpPort(forceHote);
    mAdresseExterne = adresseJoker(ipPort.ip) ? trouverIpPublique() : ipPort.ip;
    mHoteEcoute = ipPort.ip;
    // Port 0: the listener binds a free port and keeps the one the system gives.
    mPortEcoute = ipPort.port.value_or(0);
}

std::optional<std::string> ServeurStockage::_obtenirAdressePublique() const {
    std::lock_guard verrou(mMutexAdresse);
    return mAdresseExterne ? mAdresseExterne : mHoteEcoute;
}

std::optional<std::uint16_t> ServeurStockage::_obtenirPortPublic() const {
    std::lock_guard verrou(mMutexAdresse);
    return mPortExterne ? mPortExterne : mPortEcoute;
}

// The fetch runs before the lock is taken, so a slow central server does not block local changes,
// and a failed fetch leaves the current values in force.
void ServeurStockage::_miseAJourConfiguration() {
    Trace trace("Mise à jour de la configuration depuis le serveur central.");
    auto centrales = valeursCentrales(*accConfig(), Role::cibleStockage, accNom(), accClePrvServeur());
    double intervalle = 0;
    std::int64_t limite = 0;
    {
        std::lock_guard verrou(mMutexConfigLocale);
        mValeursCentrales = std::move(centrales);
        auto nouvelle = mConfigLocale.fusionner(mValeursCentrales);
        // Both values are read before the merged configuration is moved away, then used once the
        // lock is released.
        intervalle = nouvelle.decimal(P::rafConf);
        limite = nouvelle.entier(P::limiteUtilisateur);
        remplacerConfig(std::move(nouvelle));
    }
    appliquerLimite(limite);
    mPlanificateur.replanifier(kTacheRafConf, intervalle);
}

// iModification runs with the mutex held, so it must not call this method or the central refresh,
// which take the same mutex. It does not resize the store: a new quota also needs appliquerLimite.
void ServeurStockage::modifierConfigLocale(const std::function<void(Configuration&)>& iModification) {
    std::lock_guard verrou(mMutexConfigLocale);
    // On a copy: a change that fails half-way leaves nothing behind.
    Configuration locale = mConfigLocale;
    iModification(locale);
    mConfigLocale = std::move(locale);
    // With a central refresh interval of 300, changing the local one from 600 to 900 still leaves
    // 300 in force.
    remplacerConfig(mConfigLocale.fusionner(mValeursCentrales));
}

// Does nothing while sharing is off, or when the store already has this limit, which spares a
// resize at each periodic refresh.
void ServeurStockage::appliquerLimite(std::int64_t iLimite) {
    const auto stockage = accInterfaceStockage();
    if (!stockage || stockage->accLimiteUtilisateur() == iLimite) return;
    TRACE_INFO("Limite de stockage de la cible : {} octets, auparavant {}.", iLimite, stockage->accLimiteUtilisateur());
    stockage->redimensionner(iLimite);
}

void ServeurStockage::publierEcoute(bool iWsConnecte) const {
    const auto adresse = _obtenirAdressePublique();
    const auto port = _obtenirPortPublic();
    const Json document{{"idCible", accNom()},
                        {"pid", static_cast<std::int64_t>(::getpid())},
                        {"adresse", adresse ? Json(*adresse) : Json(nullptr)},
                        {"port_stockage", port ? Json(*port) : Json(nullptr)},
                        {"partage", accInterfaceStockage() != nullptr},
                        {"ws_connecte", iWsConnecte}};
    const auto texte = Codec::encoder(document);
    TRACE_INFO("Cible à l'écoute : {}", texte);
    const auto chemin = accBaseEtat().chemin().parent_path() / kFichierEcoute;
    // Written under a temporary name in the same folder and then renamed, so a launcher never
    // reads a half-written file.
    const auto temporaire = fs::path(chemin).concat(".tmp");
    {
        std::ofstream fichier(temporaire, std::ios::binary | std::ios::trunc);
        fichier << texte;
        // Stream writes do not throw by default, so a full disk shows up here, before the rename
        // can replace the previous file.
        if (!fichier.flush())
            throw ErreurTraitement({.titre = "Impossible d'écrire le fichier d'écoute de la cible",
                                    .privees = Json{{"chemin", temporaire.string()}}});
    }
    fs::rename(temporaire, chemin);
}

std::shared_ptr<BasePersistance> initialiserPartage(const Configuration& iConfig, BaseEtat& ioBase,
                                                    const CodecBoxNaCl* iCleExpediteur) {
    auto trousseau = std::make_shared<Trousseau>();
    if (const auto texte = Trousseau::extraireTxtBase(ioBase)) {
        trousseau->remplirDepuisBase(*texte);
    } else {
        trousseau->ajouterCleAleatoire();
        // The new key is stored before a block store is built with it; otherwise the next run
        // would find no keyring and create a different one.
        trousseau->enregistrerDansBase(ioBase);
    }
    if (iCleExpediteur == nullptr || !iCleExpediteur->clePrv())
        throw ErreurConfiguration({.titre = "Un codec de signature d'expediteur est nécessaire."});
    return choisirCouchePersistance(iConfig, std::move(trousseau));
}

Json genererInfosPartage(const std::optional<std::string>& iAdresse, std::optional<std::uint16_t> iPort,
                         BasePersistance& ioStockage) {
    // A missing address or port is written as JSON null, so the keys are present in either case.
    return Json{{"adresse", iAdresse ? Json(*iAdresse) : Json(nullptr)},
                {"port_stockage", iPort ? Json(*iPort) : Json(nullptr)},
                {"espace_libre", ioStockage.calculerEspaceAccepte()},
                {"espace_utilise", ioStockage.calculerTailleExacte()},
                {"espace_prealloue", ioStockage.calculerTaillePreallouee()}};
}

}  // namespace olvex
