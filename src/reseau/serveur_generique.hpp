#pragma once
// The base of the agent's servers: configuration, state database, signing and sender keys,
// worker pool, grammar registry, HTTP services and their listener, and the wait for shutdown.
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commun/base_etat.hpp"
#include "commun/configuration.hpp"
#include "commun/environnement.hpp"
#include "commun/param_olvex.hpp"
#include "commun/role.hpp"
#include "crypto/codec_box_nacl.hpp"
#include "crypto/octets.hpp"
#include "crypto/registre_signatures.hpp"
#include "reseau/registre_grammaires.hpp"
#include "reseau/serveur_ecoute.hpp"
#include "reseau/serveur_http_vorlane.hpp"

namespace CLI {
class App;
}

namespace olvex {

class InterfaceServiceHTTP;

// The parameters every server requires in its configuration; the key is the member's name.
enum class ParametresObligatoiresConfig { tailleMaxRequete, tailleMaxCharge, tailleMaxEntete, nbMaxThreads, terminaisonSIGTERM };
using PConf = ParametresObligatoiresConfig;

std::string_view nom(PConf iParametre);
const Parametre& parametre(PConf iParametre);
const std::vector<PConf>& membresPConf();
// {name: default} of every member, for servers built without a command line.
Json defautsPConf();

// A server command's options for the required parameters (`--<name>`, in its technical group),
// and their values put into its configuration.
class OptionsPConf {
public:
    // The values are bound to the options: the object must outlive the parsing.
    void declarer(CLI::App& ioGroupe);
    void appliquer(Configuration& ioConfiguration) const;

private:
    std::map<std::string, std::string> mValeurs;
};

// The sender key pair of the state database, generated and stored when there is none.
CodecBoxNaCl genererCleExp(BaseEtat& ioBase);

// What the server needs of the task manager the storage target runs on its worker pool.
class GestionnaireTachesServeur {
public:
    virtual ~GestionnaireTachesServeur() = default;
    // Asks every known task to stop.
    virtual void eteindre() = 0;
};

class ServeurGenerique {
public:
    static constexpr std::string_view kCleIdCorrelation = "vorlane.idCorr";
    using FabriqueService = std::function<std::unique_ptr<InterfaceServiceHTTP>(ServeurGenerique&)>;

    template <typename Service>
    static FabriqueService fabrique() {
        return [](ServeurGenerique& ioServeur) { return std::make_unique<Service>(ioServeur); };
    }

    // The state database must outlive the server. The public keys and certificates are read from
    // ioBaseRegistre when given (records shared by several servers, or a connection of their own
    // so that token checks never wait for a writer), the private ones always from the state
    // database.
    ServeurGenerique(std::string iNom, Role iRole, bool iGenerationCleAutorisee,
                     std::filesystem::path iRacineProgramme, std::string_view iVersionMinimale,
                     Configuration iConfig, BaseEtat& ioBaseEtat, BaseSQL* ioBaseRegistre = nullptr);
    virtual ~ServeurGenerique();
    ServeurGenerique(const ServeurGenerique&) = delete;
    ServeurGenerique& operator=(const ServeurGenerique&) = delete;

    // With a number of seconds, the deadline becomes now plus that; with nothing, it is removed.
    void definirStopTimeout(std::optional<double> iQuota);
    // Raises `echeanceServeur` once a set deadline has passed.
    void assertTimeoutOk() const;

    void _initialiserServeurHttp(const std::vector<FabriqueService>& iServices);
    // After `_initialiserServeurHttp`: a route for every path that begins with the prefix.
    void ajouterRoutePrefixe(const std::string& iPrefixe, const std::string& iMethode,
                             ServeurHTTPVorlane::Gestionnaire iGestionnaire);
    // The grammars of every HTTP service, in registration order; subclasses append theirs.
    virtual std::vector<RegistreGrammairesOpt::EntreeGrammaire> genNomsGrammaires() const;
    // Called by the subclass once every service exists.
    void chargerGrammaires();

    // Before `lancerServeurHttp`: how long a request head may take and how many connections of
    // one address may wait for one (see OptionsEcoute).
    void definirAttentesEcoute(std::chrono::milliseconds iDelaiEntete, std::size_t iMaxAttentesParAdresse);
    // Before `lancerServeurHttp`: the requests for one path run on threads of their own
    // (see OptionsEcoute::cheminReserve).
    void reserverThreads(std::string iChemin, std::size_t iNbThreads);
    // PEM texts; TLS is on when both the certificate and the key are given.
    void lancerServeurHttp(const std::string& iHote, std::uint16_t iPort,
                           const std::optional<std::string>& iCertificat = std::nullopt,
                           const std::optional<std::string>& iCle = std::nullopt,
                           const std::optional<std::string>& iChaine = std::nullopt);
    // Stops the listener gracefully and waits for it; a failure of its thread is raised here.
    void arreterServeurHTTP();
    // Blocks until shutdown is requested (flag, SIGTERM, interrupt) or the deadline passes.
    void attendreExtinction();

    const std::string& accNom() const { return mNom; }
    Role accRole() const { return mRole; }
    const std::filesystem::path& accRacineProgramme() const { return mRacineProgramme; }
    const RegistreGrammairesOpt& accRegistreGrammaire() const;
    const RegistreSignatures& accRegistreSignatures() const { return mRegistreSignatures; }
    BaseEtat& accBaseEtat() const { return mBaseEtat; }
    const std::string& accClePrvServeur() const { return mClePrivee; }
    const std::string& accClePubServeur() const { return mClePublique; }
    const CodecBoxNaCl& accCleSignExp() const { return *mCleSignExp; }
    const TupleVersion& accVersionMinimale() const { return mVersionMinimale; }
    const std::vector<std::unique_ptr<InterfaceServiceHTTP>>& accServicesHTTP() const { return mServices; }
    // The configuration at the time of the call; `remplacerConfig` never changes a handed-out one.
    std::shared_ptr<const Configuration> accConfig() const;
    void remplacerConfig(Configuration iConfig);
    // The port the listener is bound to (useful when 0 was asked for).
    std::uint16_t accPort() const;

    boost::asio::thread_pool& accPoolTravail() { return *mPool; }
    void definirGestionnaireTaches(std::unique_ptr<GestionnaireTachesServeur> iGestionnaire);
    GestionnaireTachesServeur* accGestionnaireTaches() const { return mGestionnaireTaches.get(); }
    // Stops the task manager, then waits for the worker pool's threads.
    void arreterPoolTravail();

    // Current request: the bearer token of its "Authorization" header.
    std::string accEnteteSecurite() const;
    // Current request: the content of the file part of that name, absent when missing or empty.
    // The view lives as long as the request.
    std::optional<VueOctets> accChargeBinaire(std::string_view iCle) const;
    VueOctets assertChargeBinaire(std::string_view iCle) const;

    static void attacheIdCorrelation(RequeteEntrante& ioRequete);
    // The current request's correlation id; absent outside a request.
    static std::optional<std::string> accIdCorrelation();

    void eteindreServeur();
    bool extinctionServeurDemandee() const;
    void termSignalHandler();

private:
    mutable std::mutex mMutex;
    std::condition_variable mReveil;
    bool mExtinction = false;
    // Nanoseconds since the epoch (system clock); kSansEcheance when none.
    static constexpr std::int64_t kSansEcheance = INT64_MIN;
    std::atomic<std::int64_t> mEcheance{kSansEcheance};

    BaseEtat& mBaseEtat;
    RegistreSignatures mRegistreSignatures;
    std::string mNom;
    Role mRole;
    std::filesystem::path mRacineProgramme;
    TupleVersion mVersionMinimale;
    mutable std::mutex mMutexConfig;
    std::shared_ptr<const Configuration> mConfig;
    std::optional<RegistreGrammairesOpt> mRegistreGrammaires;
    std::string mClePrivee;
    std::string mClePublique;
    std::optional<CodecBoxNaCl> mCleSignExp;

    std::optional<boost::asio::thread_pool> mPool;
    std::unique_ptr<GestionnaireTachesServeur> mGestionnaireTaches;

    // The listener refers to the application and the services: it is declared after them.
    std::unique_ptr<ServeurHTTPVorlane> mApp;
    std::vector<std::unique_ptr<InterfaceServiceHTTP>> mServices;
    std::unique_ptr<AdaptateurEcouteHttp> mEcoute;
    std::future<void> mFinEcoute;
    std::string mHote;
    std::uint16_t mPort = 0;
    std::chrono::milliseconds mDelaiEntete = kDelaiEnteteDefaut;
    std::size_t mMaxAttentesParAdresse = kMaxAttentesParAdresseDefaut;
    std::string mCheminReserve;
    std::size_t mNbThreadsReserves = 0;
};

}  // namespace olvex
