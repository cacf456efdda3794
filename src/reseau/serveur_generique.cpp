/*
 * Takes an HTTP server from a checked configuration and its keys to an orderly shutdown. The
 * constructor validates the required parameters, loads or creates the keys and starts the worker
 * pool; the services then become routes of the application, the grammars are loaded, and the
 * listener is launched on top of both. A thread blocked in `attendreExtinction` is released by the
 * shutdown flag, an interrupt or the deadline. Handlers reach the current request through
 * `requeteCourante()`, so the request accessors take no request argument. The shutdown flag and
 * the configuration pointer each have their own mutex, while the deadline is a single atomic.
 */
#include "reseau/serveur_generique.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <fmt/chrono.h>

#include "commun/point_entree.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "reseau/entete_autorisation.hpp"
#include "reseau/service_http.hpp"

namespace olvex {
namespace {

using Horloge = std::chrono::system_clock;

struct MembrePConf {
    PConf membre;
    std::string_view nom;
    Parametre parametre;
};

// Rows must stay in the order of the enum's values, because `membre` uses the value as an index:
// `nbMaxThreads` is 3 and so must be the fourth row. A row out of place would silently give one
// parameter the name and default of another. Each row needs a default, since `defautsPConf` and
// `declarer` dereference it without a test.
const std::vector<MembrePConf>& tablePConf() {
    static const std::vector<MembrePConf> kTable{
        {PConf::tailleMaxRequete, "tailleMaxRequete",
         {Json(TAILLE_PRATIQUE_SEGMENTS), "Taille maximale des sections 'Requête'", "", std::nullopt, TypeEntree::entier}},
        {PConf::tailleMaxCharge, "tailleMaxCharge",
         {Json(TAILLE_MAX_SEGMENTS), "Taille maximale corps appel", "", std::nullopt, TypeEntree::entier}},
        {PConf::tailleMaxEntete, "tailleMaxEntete",
         {Json(kMio), "Taille maximal entête appel", "", std::nullopt, TypeEntree::entier}},
        {PConf::nbMaxThreads, "nbMaxThreads",
         {Json(std::int64_t{32}), "Nombre de threads du serveur HTTP et du pool de travail du serveur", "",
          std::nullopt, TypeEntree::entier}},
        {PConf::terminaisonSIGTERM, "terminaisonSIGTERM",
         {Json(valeur(OnOff::on)), "Utilise l'usage de SIGTERM pour terminer le serveur sous linux.", "",
          choixOnOff(), TypeEntree::onOff}},
    };
    return kTable;
}

// A value with no row makes `at` throw std::out_of_range instead of reading past the table.
const MembrePConf& membre(PConf iParametre) { return tablePConf().at(static_cast<std::size_t>(iParametre)); }

// A local ISO 8601 date-time with microseconds.
std::string texteIso(Horloge::time_point iInstant) {
    // floor rounds towards the past, even before the epoch, so the remainder stays between 0 and
    // 999999 microseconds: 12.25 s gives 12 and 250000, printed as ".250000".
    const auto secondes = std::chrono::floor<std::chrono::seconds>(iInstant);
    const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(iInstant - secondes).count();
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}", fmt::localtime(Horloge::to_time_t(secondes)), micro);
}

// Presence is checked for all the parameters before any value is read, so a missing one is
// reported as missing and not as invalid. The configuration comes back unchanged, which lets the
// constructor call this from its initializer list and fail before a key is touched or a thread
// started.
Configuration verifierPConf(Configuration iConfig) {
    for (PConf p : membresPConf()) {
        if (iConfig.contient(nom(p))) continue;
        throw ErreurConfiguration({.titre = "Un paramètre obligatoire n'est pas présent dans la configuration",
                                   .privees = Json{{"parametre_manquant", nom(p)}, {"configuration", iConfig.versTrace()}},
                                   .specialisation = CodeErreur::parametreManquant});
    }
    // `terminaisonSIGTERM` is left out because it is an on/off choice; only its presence is
    // checked.
    for (PConf p : {PConf::tailleMaxRequete, PConf::tailleMaxCharge, PConf::tailleMaxEntete, PConf::nbMaxThreads}) {
        std::int64_t valeur = 0;
        try {
            valeur = iConfig.entier(nom(p));
        } catch (const std::exception&) {
            // A value that cannot be read as an integer becomes 0, which the range test below
            // rejects, so both cases end in the same error.
            valeur = 0;
        }
        // The header limit must also fit in 32 unsigned bits: 4294967295 is accepted, 4294967296
        // is refused.
        const bool horsLimites = valeur <= 0 || (p == PConf::tailleMaxEntete && valeur > UINT32_MAX);
        if (horsLimites)
            throw ErreurConfiguration({.titre = "Paramètre du serveur invalide",
                                       .details = "Les tailles maximales et le nombre de threads du serveur doivent "
                                                  "être des entiers positifs.",
                                       .privees = Json{{"parametre", nom(p)}, {"valeur", iConfig.get(nom(p))}},
                                       .specialisation = CodeErreur::configurationInvalide});
    }
    return iConfig;
}

// The wait of `attendreExtinction` polls it: nothing else may run in a signal handler.
volatile std::sig_atomic_t gInterruption = 0;
extern "C" void surInterruption(int) { gInterruption = 1; }

// Catches interrupts and hands SIGTERM to the server for the scope, then restores both.
class GestionSignaux {
public:
    GestionSignaux(ServeurGenerique& ioServeur, bool iSigterm) : mSigterm(iSigterm) {
        // Cleared before the handler is installed: an interrupt left from an earlier wait is
        // forgotten, while one that arrives just after installation is kept.
        gInterruption = 0;
        struct sigaction action {};
        action.sa_handler = surInterruption;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &mPrecedente);
        // The callback holds a reference to the server, so it must be withdrawn before the server
        // goes away; the destructor does this at the end of the scope, also when an exception
        // leaves it.
        if (mSigterm) definirGestionTerminaison([&ioServeur](int) { ioServeur.termSignalHandler(); });
    }
    ~GestionSignaux() {
        if (mSigterm) definirGestionTerminaison(nullptr);
        sigaction(SIGINT, &mPrecedente, nullptr);
    }
    // A copy would restore the saved SIGINT action a second time, possibly over a handler
    // installed since.
    GestionSignaux(const GestionSignaux&) = delete;
    GestionSignaux& operator=(const GestionSignaux&) = delete;

private:
    bool mSigterm;
    struct sigaction mPrecedente {};
};

}  // namespace

std::string_view nom(PConf iParametre) { return membre(iParametre).nom; }

const Parametre& parametre(PConf iParametre) { return membre(iParametre).parametre; }

// This list decides which parameters are checked, given defaults and offered as options; a new
// enum member needs an entry here as well as a row in `tablePConf`.
const std::vector<PConf>& membresPConf() {
    static const std::vector<PConf> kMembres{PConf::tailleMaxRequete, PConf::tailleMaxCharge, PConf::tailleMaxEntete,
                                             PConf::nbMaxThreads, PConf::terminaisonSIGTERM};
    return kMembres;
}

Json defautsPConf() {
    Json oDefauts = Json::object();
    for (PConf p : membresPConf()) oDefauts[std::string(nom(p))] = *parametre(p).defaut;
    return oDefauts;
}

void OptionsPConf::declarer(CLI::App& ioGroupe) {
    for (PConf p : membresPConf()) {
        const std::string cle(nom(p));
        const auto& entree = parametre(p);
        // The option keeps a reference to this map entry. std::map never moves its entries, so the
        // reference survives the insertions of the next turns; a container that relocates its
        // elements would leave it dangling. The default is written first, so an option left off
        // the command line still has a value to apply.
        mValeurs[cle] = texteValeur(*entree.defaut);
        auto* option = ioGroupe.add_option("--" + cle, mValeurs[cle], entree.titre);
        if (entree.choix) option->check(CLI::IsMember(*entree.choix));
        else option->check(CLI::PositiveNumber);
    }
}

// Every declared parameter is passed on, whether typed or left at its default. Choices stay text,
// and the others become integers, "32" giving 32; a number too large for 64 bits makes stoll
// throw.
void OptionsPConf::appliquer(Configuration& ioConfiguration) const {
    for (const auto& [cle, texte] : mValeurs) {
        // The search cannot come back empty: the keys of `mValeurs` are put there by `declarer`
        // alone, from the same list of names.
        const auto& entree = parametre(*std::ranges::find_if(membresPConf(), [&cle](PConf p) { return nom(p) == cle; }));
        ioConfiguration.insererCleValeur(cle, entree.choix ? Json(texte) : Json(std::stoll(texte)));
    }
}

CodecBoxNaCl genererCleExp(BaseEtat& ioBase) {
    if (auto existante = CodecBoxNaCl::chargerSignExpediteurDepuisBase(ioBase)) return std::move(*existante);
    TRACE_INFO("Aucune clé de signature expéditeur n'a été trouvée, on en génère une nouvelle.");
    auto oCle = CodecBoxNaCl::genCleExpediteur();
    // Stored before it is returned, so that a later start on the same database loads this key
    // instead of generating another.
    oCle.enregistrerSignExpediteurDansBase(ioBase);
    TRACE_INFO("La nouvelle clé de signature expéditeur a été enregistrée dans la base d'état.");
    return oCle;
}

ServeurGenerique::ServeurGenerique(std::string iNom, Role iRole, bool iGenerationCleAutorisee,
                                   std::filesystem::path iRacineProgramme, std::string_view iVersionMinimale,
                                   Configuration iConfig, BaseEtat& ioBaseEtat, BaseSQL* ioBaseRegistre)
    : mBaseEtat(ioBaseEtat),
      mRegistreSignatures(ioBaseRegistre != nullptr ? RegistreSignatures(*ioBaseRegistre, ioBaseEtat)
                                                    : RegistreSignatures(ioBaseEtat)),
      mNom(std::move(iNom)),
      mRole(iRole),
      mRacineProgramme(std::move(iRacineProgramme)),
      mVersionMinimale(decoderVersion(iVersionMinimale)),
      mConfig(std::make_shared<const Configuration>(verifierPConf(std::move(iConfig)))) {
    auto privee = mRegistreSignatures.accClePrivee(mNom, mRole);
    auto publique = mRegistreSignatures.accClePublique(mNom, mRole);
    // Half a pair counts as none: if only one key is found, a fresh pair is generated and
    // registered for both, and the key that was found is not used.
    if (!privee || !publique) {
        if (!iGenerationCleAutorisee)
            throw ErreurConfiguration({.titre = "Couple de clé incomplet et génération interdite",
                                       .privees = Json{{"performateur", mNom},
                                                       {"role", valeur(mRole)},
                                                       {"cle_privee_manquante", !privee},
                                                       {"cle_publique_manquante", !publique}}});
        TRACE_AVERTISSEMENT(
            "Le couple de clés du serveur est incomplet (clé privée manquante : {}, clé publique manquante : {}), "
            "un nouveau couple est généré.",
            !privee, !publique);
        auto couple = genererCleAsymetrique();
        mRegistreSignatures.enregisterCoupleSignature(mNom, mRole, couple.privee, couple.publique);
        privee = std::move(couple.privee);
        publique = std::move(couple.publique);
    } else {
        TRACE_INFO("La clé privée du serveur a été trouvée.");
    }
    mClePrivee = std::move(*privee);
    mClePublique = std::move(*publique);
    mCleSignExp = genererCleExp(mBaseEtat);
    // Created last, so that a failure in the key steps above leaves no pool threads to stop. Its
    // size is fixed here; a later `remplacerConfig` does not change it.
    mPool.emplace(static_cast<std::size_t>(mConfig->entier(nom(PConf::nbMaxThreads))));
}

// The listener ends before the pool, so requests still in progress keep a working pool until they
// are answered. `wait` is used rather than `get` because a failure of the listener thread would be
// rethrown by `get`, and an exception leaving a destructor ends the program. After
// `arreterServeurHTTP` the future is no longer valid and the wait is skipped.
ServeurGenerique::~ServeurGenerique() {
    if (mEcoute) mEcoute->arreter();
    if (mFinEcoute.valid()) mFinEcoute.wait();
    arreterPoolTravail();
}

// Fractions of a second count: 2.5 set at 1000 s after the epoch stores 1002500000000 ns. A quota
// of zero or less makes the next `assertTimeoutOk` throw.
void ServeurGenerique::definirStopTimeout(std::optional<double> iQuota) {
    if (!iQuota) {
        mEcheance = kSansEcheance;
        return;
    }
    const auto echeance = Horloge::now() + std::chrono::duration_cast<Horloge::duration>(
                                               std::chrono::duration<double>(*iQuota));
    mEcheance = std::chrono::duration_cast<std::chrono::nanoseconds>(echeance.time_since_epoch()).count();
}

void ServeurGenerique::assertTimeoutOk() const {
    // Read once, so that the test and the error message use the same deadline even if another
    // thread changes it meanwhile.
    const std::int64_t echeance = mEcheance;
    if (echeance == kSansEcheance) return;
    const auto instant = Horloge::time_point(std::chrono::duration_cast<Horloge::duration>(std::chrono::nanoseconds(echeance)));
    const auto maintenant = Horloge::now();
    if (maintenant < instant) return;
    throw ErreurTraitement({.titre = "L'échéance du serveur a été atteinte.",
                            .privees = Json{{"stop_timeout", texteIso(instant)}, {"now", texteIso(maintenant)}},
                            .specialisation = CodeErreur::echeanceServeur});
}

// Application and services are built in local variables and moved into the members at the end, so
// a factory that throws leaves the server as it was. While the factories run, `accServicesHTTP`
// does not yet show the new services.
void ServeurGenerique::_initialiserServeurHttp(const std::vector<FabriqueService>& iServices) {
    auto app = std::make_unique<ServeurHTTPVorlane>();
    std::vector<std::unique_ptr<InterfaceServiceHTTP>> services;
    for (const auto& fabrique : iServices) {
        auto service = fabrique(*this);
        // The route keeps a plain pointer to the service. Moving the unique_ptr into the vector,
        // then the vector into `mServices`, does not move the service itself, so the pointer holds
        // as long as `mServices` owns it.
        auto* instance = service.get();
        app->ajouterRoute(service->accUri(), service->accVerbe(), [instance] {
            return monitorAppel(instance->accUri(), [instance] { return instance->appelerService(); });
        });
        services.push_back(std::move(service));
    }
    app->avantRequete(&ServeurGenerique::attacheIdCorrelation);
    mApp = std::move(app);
    mServices = std::move(services);
}

void ServeurGenerique::ajouterRoutePrefixe(const std::string& iPrefixe, const std::string& iMethode,
                                           ServeurHTTPVorlane::Gestionnaire iGestionnaire) {
    if (!mApp)
        throw ErreurTraitement({.titre = "Serveur HTTP non initialisé",
                                .details = "Les routes s'ajoutent après l'initialisation des services."});
    mApp->ajouterRoutePrefixe(iPrefixe, iMethode, std::move(iGestionnaire));
}

std::vector<RegistreGrammairesOpt::EntreeGrammaire> ServeurGenerique::genNomsGrammaires() const {
    std::vector<RegistreGrammairesOpt::EntreeGrammaire> oNoms;
    for (const auto& service : mServices)
        for (auto& nomGrammaire : service->accToutesLesGrammaires()) oNoms.push_back(std::move(nomGrammaire));
    return oNoms;
}

// The virtual `genNomsGrammaires` must reach the subclass's version, which a call from this
// class's constructor would not do. Calling again destroys the previous registry, and references
// obtained from `accRegistreGrammaire` with it.
void ServeurGenerique::chargerGrammaires() {
    std::vector<std::filesystem::path> dossiers = dossiersGrammairesCommuns();
    dossiers.push_back(mRacineProgramme / "Grammaires");
    mRegistreGrammaires.emplace(std::move(dossiers), genNomsGrammaires(), true);
}

const RegistreGrammairesOpt& ServeurGenerique::accRegistreGrammaire() const {
    if (!mRegistreGrammaires)
        throw ErreurTraitement({.titre = "Grammaires du serveur non chargées",
                                .details = "Les grammaires doivent être chargées avant de servir des requêtes."});
    return *mRegistreGrammaires;
}

// The lock covers only the copy of the pointer; the caller then reads its snapshot without a lock,
// and shared ownership keeps it alive after a replacement.
std::shared_ptr<const Configuration> ServeurGenerique::accConfig() const {
    std::lock_guard verrou(mMutexConfig);
    return mConfig;
}

void ServeurGenerique::remplacerConfig(Configuration iConfig) {
    // Built before the lock is taken, so readers do not wait for the allocation. A running
    // listener keeps the limits it was given at launch.
    auto nouvelle = std::make_shared<const Configuration>(std::move(iConfig));
    std::lock_guard verrou(mMutexConfig);
    mConfig = std::move(nouvelle);
}

std::uint16_t ServeurGenerique::accPort() const { return mEcoute ? mEcoute->accPort() : mPort; }

void ServeurGenerique::definirGestionnaireTaches(std::unique_ptr<GestionnaireTachesServeur> iGestionnaire) {
    mGestionnaireTaches = std::move(iGestionnaire);
}

// The tasks are asked to stop first because `join` waits for all work already given to the pool;
// in the other order a long task would hold it up until its natural end. The destructor calls this
// again after an explicit call, and joining an already joined pool returns at once.
void ServeurGenerique::arreterPoolTravail() {
    if (mGestionnaireTaches) mGestionnaireTaches->eteindre();
    if (mPool) mPool->join();
}

// The values are only stored here and copied into the options by `lancerServeurHttp`, so a later
// call does not affect a listener already created; the same goes for `reserverThreads`.
void ServeurGenerique::definirAttentesEcoute(std::chrono::milliseconds iDelaiEntete,
                                             std::size_t iMaxAttentesParAdresse) {
    mDelaiEntete = iDelaiEntete;
    mMaxAttentesParAdresse = iMaxAttentesParAdresse;
}

void ServeurGenerique::reserverThreads(std::string iChemin, std::size_t iNbThreads) {
    mCheminReserve = std::move(iChemin);
    mNbThreadsReserves = iNbThreads;
}

void ServeurGenerique::lancerServeurHttp(const std::string& iHote, std::uint16_t iPort,
                                         const std::optional<std::string>& iCertificat,
                                         const std::optional<std::string>& iCle,
                                         const std::optional<std::string>& iChaine) {
    if (!mApp)
        throw ErreurTraitement({.titre = "Serveur HTTP non initialisé",
                                .details = "Les routes doivent être mises en place avant de lancer le serveur HTTP."});
    mHote = iHote;
    mPort = iPort;
    // One snapshot serves all three limits, so a concurrent `remplacerConfig` cannot mix old and
    // new values.
    const auto config = accConfig();
    // Binding happens in this constructor, so a bad address or certificate is raised to the caller
    // here rather than through the future, and the real port is known for the trace below.
    mEcoute = std::make_unique<AdaptateurEcouteHttp>(
        *mApp, OptionsEcoute{.hote = iHote,
                             .port = iPort,
                             .limiteCorps = static_cast<std::size_t>(config->entier(nom(PConf::tailleMaxCharge))),
                             .limiteEntete = static_cast<std::size_t>(config->entier(nom(PConf::tailleMaxEntete))),
                             .nbThreads = static_cast<std::size_t>(config->entier(nom(PConf::nbMaxThreads))),
                             .cheminReserve = mCheminReserve,
                             .nbThreadsReserves = mNbThreadsReserves,
                             .delaiEntete = mDelaiEntete,
                             .maxAttentesParAdresse = mMaxAttentesParAdresse,
                             .certificat = iCertificat,
                             .cle = iCle,
                             .chaine = iChaine});
    // The callback captures nothing, so it keeps no reference to this server; outside a request it
    // returns an empty text.
    Controle::attacherServeur([] { return accIdCorrelation().value_or(""); });
    if (!mEcoute->accTls()) TRACE_INFO("SSL désactivé.");
    TRACE_INFO("Lancement du serveur HTTP sur {}:{}", mHote, mEcoute->accPort());
    mFinEcoute = mEcoute->lancer();
}

void ServeurGenerique::arreterServeurHTTP() {
    if (mEcoute) mEcoute->arreter();
    // `get` rethrows a failure of the listener thread and leaves the future invalid, so a second
    // call does not wait or throw that failure again.
    if (mFinEcoute.valid()) mFinEcoute.get();
}

// Returning does not stop the listener or the pool; that is left to `arreterServeurHTTP`,
// `arreterPoolTravail` or the destructor. If the deadline has passed when shutdown is also
// requested, the deadline error wins because it is tested first.
void ServeurGenerique::attendreExtinction() {
    GestionSignaux signaux(*this, estVrai(accConfig()->get(nom(PConf::terminaisonSIGTERM))));
    for (;;) {
        {
            std::unique_lock verrou(mMutex);
            // The interrupt handler only sets a flag and cannot notify, hence the one-second
            // limit: an interrupt is noticed within about a second, whereas `eteindreServeur`
            // wakes the wait at once. The inner block releases the mutex before the calls below,
            // which lock it themselves and would otherwise deadlock.
            mReveil.wait_for(verrou, std::chrono::seconds(1), [this] { return mExtinction || gInterruption != 0; });
        }
        assertTimeoutOk();
        if (gInterruption != 0) {
            TRACE_INFO("KeyboardInterrupt reçu. Lancement de la terminaison.");
            eteindreServeur();
            return;
        }
        if (extinctionServeurDemandee()) return;
    }
}

// No current request and no such header both reach the parser as an empty text, so the parser
// alone decides the outcome.
std::string ServeurGenerique::accEnteteSecurite() const {
    const auto* requete = requeteCourante();
    const auto entete = requete ? requete->entete("Authorization") : std::nullopt;
    return parserEnteteAuthorisation(entete.value_or(""));
}

std::optional<VueOctets> ServeurGenerique::accChargeBinaire(std::string_view iCle) const {
    auto* requete = requeteCourante();
    if (requete == nullptr) return std::nullopt;
    const auto* partie = requete->partie(iCle);
    // A part without a file name is an ordinary form field and counts as absent, even if it has
    // content.
    if (partie == nullptr || !partie->nomFichier || partie->contenu.empty()) return std::nullopt;
    return vueOctets(partie->contenu);
}

// An empty file raises the same error as a missing part, since `accChargeBinaire` does not tell
// them apart.
VueOctets ServeurGenerique::assertChargeBinaire(std::string_view iCle) const {
    if (auto charge = accChargeBinaire(iCle)) return *charge;
    throw ErreurEntree({.titre = "La partie " + std::string(iCle) + " n'est pas présente dans la requête."});
}

// Registered as the application's hook before each request, so the id exists by the time a handler
// or a trace asks `accIdCorrelation` for it.
void ServeurGenerique::attacheIdCorrelation(RequeteEntrante& ioRequete) {
    ioRequete.accEnvironnement()[std::string(kCleIdCorrelation)] = uuidAleatoire();
}

std::optional<std::string> ServeurGenerique::accIdCorrelation() {
    const auto* requete = requeteCourante();
    if (requete == nullptr) return std::nullopt;
    const auto& environnement = requete->accEnvironnement();
    const auto id = environnement.find(kCleIdCorrelation);
    if (id == environnement.end()) return std::nullopt;
    return id->second;
}

// The flag is set under the mutex the waiter uses; otherwise the change could fall between its
// test and its sleep, and the notification would be lost until the next timeout. Nothing sets the
// flag back, so a later `attendreExtinction` does not block.
void ServeurGenerique::eteindreServeur() {
    {
        std::lock_guard verrou(mMutex);
        TRACE_INFO("La terminaison du serveur a été demandée.");
        mExtinction = true;
    }
    mReveil.notify_all();
}

bool ServeurGenerique::extinctionServeurDemandee() const {
    std::lock_guard verrou(mMutex);
    return mExtinction;
}

void ServeurGenerique::termSignalHandler() {
    TRACE_INFO("termSignalHandler");
    eteindreServeur();
}

}  // namespace olvex
