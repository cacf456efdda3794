/*
 * Runs one front end of the central server from start-up to shutdown. executerServeur opens the
 * store, builds ServeurSC with its HTTP services and target connections, and gives the periodic
 * rounds to a planner. ToursSousBail puts these rounds under leases, because several processes may
 * share the store. FrontalSC holds the public port and relays to two loopback listeners, which
 * therefore start first. A waiting thread handles the signals, while the main thread does the
 * teardown. Construction order matters, as later objects refer to earlier ones.
 */
#include "serveur_sc.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "cible/planificateur.hpp"
#include "reseau/serveur_generique.hpp"
#include "administration_sc.hpp"
#include "allocation_sc.hpp"
#include "cibles_connectees_sc.hpp"
#include "composition_sc.hpp"
#include "demande_nettoyage_sc.hpp"
#include "espace_cibles_sc.hpp"
#include "frontal_sc.hpp"
#include "cle_administration_sc.hpp"
#include "identite_sc.hpp"
#include "livraisons_sc.hpp"
#include "magasin_sc.hpp"
#include "methodes_administration_sc.hpp"
#include "metadonnees_sc.hpp"
#include "pivot_sc.hpp"
#include "relais_frontaux_sc.hpp"
#include "reprise_sc.hpp"
#include "services_liaison_sc.hpp"
#include "services_sc.hpp"

namespace olvex::sc {
namespace {

// The server's own data files (its grammars) under the program root.
constexpr std::string_view kDossierRacineSC = "Serveur_Central";
// Tokens of older agents are refused below this version.
constexpr std::string_view kVersionMinimaleAgent = "7.0.0";

// Starts from the defaults and overrides the payload limit and the clean-up settings. These reach
// the services through the server's configuration, while the clean-up rounds take their period and
// grace straight from the options.
Configuration configurationServeur(const ReglagesNettoyage& iNettoyage) {
    Json valeurs = defautsPConf();
    valeurs[std::string(nom(PConf::tailleMaxCharge))] = kTailleMaxChargePivot;
    valeurs[std::string(kReglagePeriodeNettoyage)] = iNettoyage.periode;
    valeurs[std::string(kReglageBailAllocation)] = iNettoyage.bail;
    valeurs[std::string(kReglageGraceNettoyage)] = iNettoyage.grace;
    return Configuration(valeurs);
}

// Each constant names both the planner's task and the lease given to BailTour. SIGUSR2 finds the
// clean-up task by this name, and processes that share a store must agree on the lease names.
constexpr std::string_view kTacheNettoyage = "nettoyage";
constexpr std::string_view kTacheSuiviEspace = "suivi_espace";
constexpr std::string_view kTacheAudit = "audit";
constexpr std::string_view kTacheReparation = "reparation";

class ServeurSC : public ServeurGenerique {
public:
    ServeurSC(const IdentiteSC& iIdentite, MagasinSC& ioMagasin, const ReglagesNettoyage& iNettoyage,
              RegistreFrontaux& ioFrontaux, RelaisFrontaux& ioRelais)
        : ServeurGenerique(iIdentite.idSC, Role::authoriteStockage, false, cheminVersRacine() / kDossierRacineSC,
                           kVersionMinimaleAgent, configurationServeur(iNettoyage), ioMagasin.basePrivee(),
                           // Every call's token check reads a public key: never behind a writer.
                           &ioMagasin.baseLecture()) {
        auto avecMagasin = [&ioMagasin]<typename Service>() -> FabriqueService {
            return [&ioMagasin](ServeurGenerique& ioServeur) { return std::make_unique<Service>(ioServeur, ioMagasin); };
        };
        _initialiserServeurHttp({avecMagasin.template operator()<ServiceConfigurationClients>(),
                                 avecMagasin.template operator()<ServiceListerVolumes>(),
                                 avecMagasin.template operator()<ServiceMiseAJour>(),
                                 avecMagasin.template operator()<ServiceEnregistrerCleUt>(),
                                 [&ioMagasin, &iIdentite](ServeurGenerique& ioServeur) -> std::unique_ptr<InterfaceServiceHTTP> {
                                     return std::make_unique<ServiceLierAgent>(ioServeur, ioMagasin, iIdentite);
                                 },
                                 avecMagasin.template operator()<ServiceObtenirClesPubliques>(),
                                 avecMagasin.template operator()<ServiceObtenirCible>(),
                                 avecMagasin.template operator()<ServiceEnregistrerMetadonnees>(),
                                 avecMagasin.template operator()<ServiceListerSegmentsLibres>(),
                                 avecMagasin.template operator()<ServiceReserverSegmentsLibres>(),
                                 avecMagasin.template operator()<ServiceObtenirCompositionInstantane>(),
                                 avecMagasin.template operator()<ServiceObtenirCompagnonBase>(),
                                 avecMagasin.template operator()<ServicePivotEnvoiSegment>(),
                                 avecMagasin.template operator()<ServicePivotRecupSegment>(),
                                 [&ioMagasin](ServeurGenerique& ioServeur) -> std::unique_ptr<InterfaceServiceHTTP> {
                                     return std::make_unique<ServiceAdministration>(ioServeur, ioMagasin,
                                                                                    methodesAdministration());
                                 },
                                 [&ioMagasin](ServeurGenerique& ioServeur) -> std::unique_ptr<InterfaceServiceHTTP> {
                                     // The same service class is mounted a second time, with the
                                     // relays' own methods and path, apart from the operators'
                                     // door.
                                     return std::make_unique<ServiceAdministration>(ioServeur, ioMagasin, methodesRelais(),
                                                                                    kCheminRelais);
                                 }});
        // The order counts: genNomsGrammaires walks mServicesWs, so the list is filled before the
        // grammars load, and CiblesConnectees then receives the complete list. Loading in this
        // constructor, not in the base one, lets a virtual call reach the override.
        mServicesWs.push_back(std::make_shared<ServiceWsPivotEnvoiSegment>(*this, ioMagasin));
        chargerGrammaires();
        mCibles = std::make_unique<CiblesConnectees>(ioMagasin, iIdentite, accPoolTravail(), accRegistreSignatures(),
                                                     ioFrontaux, ioRelais, mServicesWs);
    }

    std::vector<RegistreGrammairesOpt::EntreeGrammaire> genNomsGrammaires() const override {
        // The relays' door shares its grammars with the operators' one, and a WebSocket service
        // those of the HTTP service of the same operation.
        std::vector<RegistreGrammairesOpt::EntreeGrammaire> oNoms;
        auto ajouter = [&oNoms](RegistreGrammairesOpt::EntreeGrammaire iNom) {
            if (std::ranges::find(oNoms, iNom) == oNoms.end()) oNoms.push_back(std::move(iNom));
        };
        for (auto& nomGrammaire : ServeurGenerique::genNomsGrammaires()) ajouter(std::move(nomGrammaire));
        for (const auto& service : mServicesWs)
            for (auto& nomGrammaire : service->accToutesLesGrammaires()) ajouter(std::move(nomGrammaire));
        return oNoms;
    }

    CiblesConnectees& accCibles() { return *mCibles; }

    // Before the HTTP services start.
    void brancherSupervision(AuditBlocs& ioAudit, ReparationBlocs& ioReparation) {
        // Plain pointers, not ownership: the audit and repair objects belong to executerServeur
        // and must stay alive while a service may ask for them.
        mAudit = &ioAudit;
        mReparation = &ioReparation;
    }
    AuditBlocs* accAudit() { return mAudit; }
    ReparationBlocs* accReparation() { return mReparation; }

private:
    // The methods agents call on the server over their WebSocket connection.
    std::vector<std::shared_ptr<InterfaceServiceWebSocket>> mServicesWs;
    std::unique_ptr<CiblesConnectees> mCibles;
    AuditBlocs* mAudit = nullptr;
    ReparationBlocs* mReparation = nullptr;
};

template <typename T>
T& supervision(T* iRounds) {
    if (iRounds == nullptr)
        throw ErreurTraitement({.titre = "Les audits du stockage ne sont pas en service sur ce serveur"});
    return *iRounds;
}

// SIGTERM and SIGUSR1 are blocked before any thread starts, so that every thread inherits the
// mask and only the waiting thread below receives them.
void bloquerSignaux(sigset_t& oSignaux) {
    sigemptyset(&oSignaux);
    sigaddset(&oSignaux, SIGTERM);
    sigaddset(&oSignaux, SIGUSR1);
    // SIGUSR2 asks for a clean-up. Left unblocked, its default action would end the process.
    sigaddset(&oSignaux, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &oSignaux, nullptr);
}

// Takes SIGTERM with sigwait: stopping the server then runs outside a signal handler. Built
// after the server and destroyed before it.
class AttenteTerminaison {
public:
    // SIGUSR2 calls `iDemandeNettoyage` and waits again.
    AttenteTerminaison(const sigset_t& iSignaux, ServeurGenerique& ioServeur, std::function<void()> iDemandeNettoyage)
        : mThread([iSignaux, &ioServeur, demande = std::move(iDemandeNettoyage)] {
              // The signal set is copied into the thread, while the server is held by reference.
              // Each SIGUSR2 requests a clean-up and keeps the loop going; another signal, or a
              // failed sigwait, leaves it.
              int signal = 0;
              while (sigwait(&iSignaux, &signal) == 0 && signal == SIGUSR2) demande();
              if (signal == SIGTERM) {
                  TRACE_INFO("Signal de terminaison reçu.");
                  ioServeur.eteindreServeur();
              }
          }) {}
    ~AttenteTerminaison() {
        // SIGUSR1 wakes the thread when the server stopped for another reason.
        pthread_kill(mThread.native_handle(), SIGUSR1);
        // The thread refers to the server and, through its callback, to the planner, so it must
        // have ended before either is destroyed. The wake-up comes first, or this join could wait
        // for a signal that never arrives.
        mThread.join();
    }
    AttenteTerminaison(const AttenteTerminaison&) = delete;
    AttenteTerminaison& operator=(const AttenteTerminaison&) = delete;

private:
    std::thread mThread;
};

// Written beside, then renamed: a reader never sees half a document.
void publierEcoute(const std::filesystem::path& iDossier, const std::string& iFichier, const Json& iEcoute) {
    const auto temporaire = iDossier / (iFichier + ".tmp");
    {
        std::ofstream fichier(temporaire, std::ios::trunc);
        fichier << Codec::encoder(iEcoute);
        // A failed write throws before the rename, which leaves an earlier listening file as it
        // was.
        if (!fichier.flush())
            throw ErreurConfiguration({.titre = "Impossible d'écrire le fichier d'écoute du serveur",
                                       .privees = Json{{"chemin", temporaire.string()}},
                                       .specialisation = CodeErreur::ecritureDossier});
    }
    std::filesystem::rename(temporaire, iDossier / iFichier);
}

// Long enough for a round and the next tick of its holder; a holder that stops cleanly gives it
// back at once.
std::int64_t dureeBail(double iPeriode) { return static_cast<std::int64_t>(std::ceil(2 * iPeriode)) + 30; }

// A round that only the lease's holder among the store's processes runs.
class ToursSousBail {
public:
    ToursSousBail(MagasinSC& ioMagasin, std::string iTitulaire) : mMagasin(ioMagasin), mTitulaire(std::move(iTitulaire)) {}
    ~ToursSousBail() {
        // A lease that cannot be given back is only logged: an exception must not leave a
        // destructor, and the remaining leases still get their turn.
        for (auto& bail : mBaux) {
            try {
                bail->rendre();
            } catch (const std::exception& e) {
                TRACE_AVERTISSEMENT("Bail d'un tour non rendu : {}", e.what());
            }
        }
    }
    ToursSousBail(const ToursSousBail&) = delete;
    ToursSousBail& operator=(const ToursSousBail&) = delete;

    std::function<void()> tour(std::string_view iNom, double iPeriode, std::function<void()> iTour) {
        // A period of 3600 seconds gives a lease of 7230, one of 0.5 gives 31. The lease is shared
        // between mBaux, for the destructor, and the returned function, so it lives as long as
        // either.
        auto bail = std::make_shared<BailTour>(mMagasin, std::string(iNom), mTitulaire, dureeBail(iPeriode));
        mBaux.push_back(bail);
        return [bail, tour = std::move(iTour), nom = std::string(iNom)] {
            // Tried at each tick: a process that does not get the lease skips this round and asks
            // again at the next, which is how another front end can take over.
            if (!bail->prendre()) {
                TRACE_DEBUG("Tour {} laissé au frontal qui en tient le bail.", nom);
                return;
            }
            tour();
            // Reached only when the round returns: one that throws is not counted, and its
            // exception goes on to the caller.
            bail->compterTour();
        };
    }

private:
    MagasinSC& mMagasin;
    const std::string mTitulaire;
    std::vector<std::shared_ptr<BailTour>> mBaux;
};

}  // namespace

std::string fichierEcoute(const std::optional<std::string>& iFrontal) {
    // A front end named nord gets serveur-nord.json, so several can publish in one data folder;
    // the unnamed one uses kFichierEcoute.
    return iFrontal ? "serveur-" + *iFrontal + ".json" : std::string(kFichierEcoute);
}

void assertNomFrontal(const std::string& iNom) {
    // The name becomes part of file names, so separators and dots are refused. A length of 64
    // passes and 65 does not; the empty name needs its own test because all_of accepts it. The
    // unsigned char parameter matters: isalnum is undefined for most negative values.
    const bool valide = !iNom.empty() && iNom.size() <= 64 && std::ranges::all_of(iNom, [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '_';
    });
    if (!valide)
        throw ErreurEntree({.titre = "Nom de frontal invalide",
                            .details = "Un nom de frontal compte 1 à 64 lettres, chiffres, « - » ou « _ ».",
                            .publiques = Json{{"frontal", iNom}},
                            .specialisation = CodeErreur::argumentInvalide});
}

// Services are given a ServeurGenerique; this cast gets back to the central server and throws
// std::bad_cast for another kind of server.
CiblesConnectees& ciblesDuServeur(ServeurGenerique& ioServeur) { return dynamic_cast<ServeurSC&>(ioServeur).accCibles(); }

// Raises an error as long as brancherSupervision has not been called, since the pointer is still
// null.
AuditBlocs& auditDuServeur(ServeurGenerique& ioServeur) {
    return supervision(dynamic_cast<ServeurSC&>(ioServeur).accAudit());
}

ReparationBlocs& reparationDuServeur(ServeurGenerique& ioServeur) {
    return supervision(dynamic_cast<ServeurSC&>(ioServeur).accReparation());
}

void executerServeur(const OptionsServeur& iOptions) {
    sigset_t signaux;
    bloquerSignaux(signaux);
    if (iOptions.frontal) assertNomFrontal(*iOptions.frontal);
    Controle::initialiseTraces(iOptions.frontal ? "olvex-sc-" + *iOptions.frontal : std::string("olvex-sc"),
                               iOptions.dossier / "traces", true);
    MagasinSC magasin(iOptions.dossier);
    const auto identite = chargerIdentite(magasin, iOptions.dossier);
    // Must come before chargerCleAdministration below, which loads the administration key from the
    // same folder.
    assurerCleAdministration(magasin, iOptions.dossier);
    assurerCleLivraison(iOptions.dossier);
    const auto nomEcoute = fichierEcoute(iOptions.frontal);
    // The registry needs the list of connected targets, and the server needs the registry. This
    // pointer breaks the circle: the callback captures it by reference and answers with an empty
    // list until it is set, once the server is built.
    CiblesConnectees* cibles = nullptr;
    RegistreFrontaux frontaux(
        magasin, iOptions.frontal.value_or(std::string(kFrontalParDefaut)),
        [&cibles] { return cibles != nullptr ? cibles->connecteesIci() : std::vector<std::string>{}; }, iOptions.frontaux);
    RelaisFrontaux relais(identite, chargerCleAdministration(iOptions.dossier));
    ServeurSC serveur(identite, magasin, iOptions.nettoyage, frontaux, relais);
    cibles = &serveur.accCibles();
    // On every way out, the heartbeat stops before the connections it reads from go.
    struct FinBattement {
        RegistreFrontaux& frontaux;
        // Declared after the server, the guard is destroyed before it, also when a later step
        // throws.
        ~FinBattement() { frontaux.arreterBattement(); }
    } finBattement{frontaux};
    ToursSousBail sousBail(magasin, frontaux.accId());
    NettoyageBlocs nettoyage(magasin, serveur.accCibles(), iOptions.nettoyage.grace);
    Planificateur planificateur;
    planificateur.ajouterTache(std::string(kTacheNettoyage), iOptions.nettoyage.periode,
                               sousBail.tour(kTacheNettoyage, iOptions.nettoyage.periode, [&nettoyage, &iOptions] {
        // Requests that arrive during the round wait for the next one.
        const auto demandes = demandesNettoyage(iOptions.dossier);
        try {
            repondreDemandesNettoyage(demandes, nettoyage.executerTour());
        } catch (const std::exception& e) {
            const auto* probleme = dynamic_cast<const Probleme*>(&e);
            // Waiting requests get the error as their answer, then the exception goes on, so that
            // the round is not counted under its lease.
            repondreDemandesNettoyage(demandes, Json{{"erreur", probleme ? probleme->versTexte() : std::string(e.what())}});
            throw;
        }
    }));
    // Built after the server and the planner because its thread refers to both. SIGUSR2 only
    // brings the planner's task forward: the lease is still asked for, so the round does not run
    // here while another front end holds it.
    AttenteTerminaison terminaison(signaux, serveur, [&planificateur] { planificateur.avancer(kTacheNettoyage); });
    // The services and the WebSocket endpoint listen on the loopback interface; agents reach both
    // through the one public port.
    // Every relayed connection comes from the loopback address: the public port caps them per client.
    serveur.definirAttentesEcoute(kDelaiEnteteDefaut, 0);
    serveur.reserverThreads(std::string(kCheminRelais), kThreadsRelais);
    AuditBlocs audit(serveur, magasin, serveur.accCibles(), iOptions.audit);
    planificateur.ajouterTache(std::string(kTacheAudit), iOptions.audit.periode,
                               sousBail.tour(kTacheAudit, iOptions.audit.periode, [&audit] { audit.executerTour(); }));
    // Repairs take the audit's disconnection grace, so one setting governs both.
    ReparationBlocs reparation(serveur, magasin, serveur.accCibles(), iOptions.reparation,
                               iOptions.audit.graceDeconnexion);
    planificateur.ajouterTache(
        std::string(kTacheReparation), iOptions.reparation.periode,
        sousBail.tour(kTacheReparation, iOptions.reparation.periode, [&reparation] { reparation.executerTour(); }));
    serveur.brancherSupervision(audit, reparation);
    // Port 0 lets the system choose a free port; accPort then gives it to the public port as the
    // place to relay to.
    serveur.lancerServeurHttp("127.0.0.1", 0);
    serveur.accCibles().demarrer();
    SuiviEspaceCibles suiviEspace(magasin, serveur.accCibles());
    planificateur.ajouterTache(
        std::string(kTacheSuiviEspace), iOptions.periodeSuiviEspace,
        sousBail.tour(kTacheSuiviEspace, iOptions.periodeSuiviEspace, [&suiviEspace] { suiviEspace.actualiser(); }));
    // Both loopback listeners are started by now, as their actual ports are passed here. A port in
    // the options wins over the one kept with the identity.
    FrontalSC frontal({.adresse = iOptions.adresse,
                       .port = iOptions.port.value_or(identite.port),
                       .certificat = identite.certHttps,
                       .cle = identite.cleHttps,
                       .chaine = identite.certAC,
                       .portHttp = serveur.accPort(),
                       .portWebsocket = serveur.accCibles().accPort(),
                       .certAC = identite.certAC,
                       .hoteCertificat = identite.hote,
                       .limiteEntete = static_cast<std::size_t>(serveur.accConfig()->entier(nom(PConf::tailleMaxEntete)))});
    const auto port = frontal.accPort();
    // Announced only once the public port exists, with the port number read back from it; the
    // listening file carries the same number.
    frontaux.annoncer(iOptions.adresse, port);
    publierEcoute(iOptions.dossier, nomEcoute,
                  Json{{"url", "https://" + identite.hote + ":" + std::to_string(port)},
                       {"adresse", iOptions.adresse},
                       {"port", port},
                       {"pid", ::getpid()},
                       {"frontal", frontaux.accId()}});
    TRACE_INFO("Serveur central {} (frontal {}) à l'écoute sur {}:{}.", identite.idSC, frontaux.accId(), iOptions.adresse,
               port);
    // Holds the main thread until the server is told to stop, for instance by the signal thread;
    // the teardown below then runs in this thread.
    serveur.attendreExtinction();
    std::filesystem::remove(iOptions.dossier / nomEcoute);
    // The targets' connections are closed while the public port still relays: their close
    // answers come back at once, where the listener would otherwise wait for each in vain.
    serveur.accCibles().arreter();
    // The tasks refer to audit, reparation and suiviEspace, which are declared after the planner
    // and so destroyed before it: it has to be stopped here, not left to its destructor.
    planificateur.arreter();
    // Its targets are free for the other front ends at once, not once its heartbeat expires.
    frontaux.retirer();
    frontal.arreter();
    // Comes after the public port has stopped, since that port relays to this server.
    serveur.arreterServeurHTTP();
    TRACE_INFO("Serveur central arrêté.");
}

}  // namespace olvex::sc
